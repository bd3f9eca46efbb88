#!/usr/bin/env bash
# logon_wine.sh DIR VICC [FAMILY...]
# DIR: logon_wine.exe, vornik.dll, the forwarding winscard.dll and the Winelib PC/SC bridge
# vpcscbridge.dll.so (build/mingw/logon-wine); VICC: a Linux vornik-vicc.
# The Windows logon test: for each family (default all four) an enrolled emulated card is
# served by vornik-vicc to a private pcscd, and logon_wine.exe drives vornik.dll under Wine
# through it (logon with a wrong PIN first, unlock, a card removed at the PIN tile). The
# configuration store lives in Wine's registry: the type paths and "Debug" are written
# here, "User", "Domain" and the PIN value are read back by the test program.
#
# One Wine prefix for the run (WINEPREFIX, default DIR/../wineprefix), its server kept
# alive (wineserver -p). A Wine crash dump goes to a file; its first lines are printed.
set -euo pipefail
dir=$(cd "$1" && pwd)
vicc=$(realpath "$2")
shift 2
families=("$@")
((${#families[@]})) || families=(sicrypt mifare desfire qvba)
root=$(cd "$(dirname "$0")/../.." && pwd)
[[ -e $dir/vpcscbridge.dll.so ]] || { echo "logon-wine: no PC/SC bridge (winegcc: wine64-tools, libwine-dev)"; exit 1; }

export WINEPREFIX=${WINEPREFIX:-$(dirname "$dir")/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winscard=n;vpcscbridge=b"
export WINEDLLPATH=$dir
tmp=$(mktemp -d)
port=$((36100 + RANDOM % 2000))
vicc_pid=
cleanup() {
  [[ -n $vicc_pid ]] && kill "$vicc_pid" 2>/dev/null && wait "$vicc_pid" 2>/dev/null
  "$root/scripts/pcscd-private.sh" stop "$tmp/pcscd" || true
  wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

eval "$("$root/scripts/pcscd-private.sh" start "$tmp/pcscd" "$port")"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wineserver -p
wineboot -i >/dev/null 2>&1 || true

# The smart-card database as Windows keeps it (one key per card name; a name listed with
# a second ATR gets " (2)"), and the provider's settings: the log on, the emulators' paths.
python3 - "$root/data/carddb.txt" >"$tmp/setup.reg" <<'EOF'
import sys
print("Windows Registry Editor Version 5.00\n")
seen = {}
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("#") or "|" not in line:
        continue
    name, atr, mask = (part.strip() for part in line.split("|"))
    seen[name] = seen.get(name, 0) + 1
    if seen[name] > 1:
        name += " (%d)" % seen[name]
    hexes = lambda t: ",".join(t.lower().split())
    print("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\%s]" % name)
    print('"ATR"=hex:%s' % hexes(atr))
    print('"ATRMask"=hex:%s\n' % hexes(mask))
print("[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Logon]\n")
print("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Logon]")
print('"Debug"=hex:01')
print('"SICRYPT"=hex:50,00,50,01')
print('"MIFARE"=hex:00,04')
print('"DESfire"=hex:4c,4f,47')
print('"JCOP"=hex:')
EOF
wine regedit /S "$(winepath -w "$tmp/setup.reg")" >/dev/null 2>&1
rm -f "$WINEPREFIX/drive_c/outfile.txt"

declare -A pins=([sicrypt]=12345678 [mifare]=123456 [desfire]=12345678 [qvba]=12345678)
failed=0
cd "$dir"
for family in "${families[@]}"; do
  rm -f request
  # The test program asks for the card ("insert") and its removal ("remove") through the
  # file "request"; it is deleted once done.
  wine logon_wine.exe "$family" VORNIK demo "Demo-Passw0rd" "${pins[$family]}" \
    >"$tmp/$family.out" 2>"$tmp/$family.err" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [[ -e request ]]; then
      case $(cat request) in
        insert)
          "$vicc" --port "$port" --card "$family" --user demo --domain VORNIK \
            --password "Demo-Passw0rd" >"$tmp/vicc-$family.log" 2>&1 &
          vicc_pid=$!
          ;;
        remove)
          kill "$vicc_pid" 2>/dev/null && wait "$vicc_pid" 2>/dev/null || true
          vicc_pid=
          ;;
      esac
      rm -f request
    fi
    sleep 0.05
  done
  rc=0
  wait "$pid" || rc=$?
  [[ -n $vicc_pid ]] && { kill "$vicc_pid" 2>/dev/null; wait "$vicc_pid" 2>/dev/null || true; vicc_pid=; }
  # The test's own lines; anything else (Wine's debugger prints its crash dump to both
  # streams) goes to the crash file, of which the first lines are shown.
  tr -d '\r' <"$tmp/$family.out" | grep -E '^(ok|FAILED|info|stand-in|==) |: [0-9]+ failed$' || true
  if ((rc != 0)); then
    failed=$((failed + 1))
    echo "FAILED $family: exit $rc"
    mkdir -p "$dir/crash"
    { tr -d '\r' <"$tmp/$family.out" | grep -vE '^(ok|FAILED|info|stand-in|==) ' || true
      cat "$tmp/$family.err"; } >"$dir/crash/$family.txt"
    if [[ -s $dir/crash/$family.txt ]]; then
      echo "-- first lines of Wine's output (all of it in $dir/crash/$family.txt):"
      head -20 "$dir/crash/$family.txt"
    fi
    echo "-- pcscd log:"
    tail -20 "$tmp/pcscd/pcscd.log"
  fi
done
echo "logon-wine: $((${#families[@]} - failed)) of ${#families[@]} families passed"
((failed == 0))
