#!/usr/bin/env bash
# check-msi.sh vornik.msi
# Reads the MSI's tables back (msiinfo) and checks what it installs: vornik.dll for x64 in
# System32, the class and provider registration, the filter and the type paths only under
# their conditions, the settings from the properties as REG_BINARY, and the properties'
# defaults. Windows Installer removes every component on uninstall (nothing is marked
# permanent, checked too).
set -euo pipefail
msi=$1
clsid='{75A22DF0-B81D-46ED-B119-CD30507BD615}'
auth='SOFTWARE\Microsoft\Windows\CurrentVersion\Authentication'
fails=0
# grep -c, not -q: the whole input is read, so no writer dies of SIGPIPE under pipefail.
table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }
want() {  # want TABLE TAB-SEPARATED-ROW WHAT
  if table "$1" | grep -cxF "$2" >/dev/null; then echo "ok $3"; else echo "FAILED $3"; fails=$((fails + 1)); fi
}
T=$'\t'
if table File | grep -c "^vornik.dll${T}VornikDll${T}vornik.dll${T}" >/dev/null; then echo "ok File: vornik.dll"; else echo "FAILED File: vornik.dll"; fails=$((fails + 1)); fi
want Component "VornikDll${T}{8A7E2C41-5B93-4D0F-A6E2-1C9B3F7D5E20}${T}System64Folder${T}256${T}${T}vornik.dll" "Component: vornik.dll, 64-bit, in System64Folder"
for p in SICRYPT:SICRYPT PROTOS:PROTOS IDCOS:idCOS MIFARE:MIFARE DESFIRE:DESfire JCOP:JCOP; do
  prop=${p%%:*} name=${p#*:}
  if table Component | grep -c "^Path_$prop${T}.*${T}260${T}$prop${T}" >/dev/null; then echo "ok Component: $name only with $prop"; else echo "FAILED $name condition"; fails=$((fails + 1)); fi
  if table Registry | grep -c "${T}2${T}SOFTWARE\\\\Quorvane\\\\Logon${T}$name${T}#x\[$prop\]${T}Path_$prop$" >/dev/null; then echo "ok Registry: $name = #x[$prop]"; else echo "FAILED Registry $name"; fails=$((fails + 1)); fi
done
if table Component | grep -c "^Filter${T}.*${T}FILTER = \"1\"${T}" >/dev/null; then echo "ok Component: the filter only with FILTER=1"; else echo "FAILED filter condition"; fails=$((fails + 1)); fi
reg() {  # reg KEY NAME VALUE COMPONENT
  if table Registry | grep -cF "${T}2${T}$1${T}$2${T}$3${T}$4" >/dev/null; then echo "ok Registry: HKLM\\$1 $2 = $3"; else echo "FAILED Registry HKLM\\$1 $2"; fails=$((fails + 1)); fi
}
reg "SOFTWARE\\Classes\\CLSID\\$clsid" "" vornik VornikDll
reg "SOFTWARE\\Classes\\CLSID\\$clsid\\InprocServer32" "" vornik.dll VornikDll
reg "SOFTWARE\\Classes\\CLSID\\$clsid\\InprocServer32" ThreadingModel Apartment VornikDll
reg "$auth\\Credential Providers\\$clsid" "" vornik VornikDll
reg "$auth\\Credential Provider Filters\\$clsid" "" vornik Filter
reg "SOFTWARE\\Quorvane\\Logon" Debug "#x[DEBUG]" VornikDll
reg "SOFTWARE\\Quorvane\\Logon" OfferReset "#x[OFFERRESET]" VornikDll
want Property "DEBUG${T}00" "Property: DEBUG default 00"
want Property "OFFERRESET${T}00" "Property: OFFERRESET default 00"
if msiinfo suminfo "$msi" | grep -c '^Template: x64;' >/dev/null; then echo "ok Summary: x64"; else echo "FAILED Summary platform"; fails=$((fails + 1)); fi
# Attributes 16 (msidbComponentAttributesPermanent) would leave a component behind.
if table Component | awk -F'\t' '{ if (int($4 / 16) % 2) exit 1 }'; then echo "ok no permanent component"; else echo "FAILED a permanent component"; fails=$((fails + 1)); fi
echo "msi: $fails failed"
((fails == 0))
