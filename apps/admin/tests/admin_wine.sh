#!/usr/bin/env bash
# admin_wine.sh EXE
# vornik-admin.exe under Wine, without a card: --help and --version, the configuration
# through Wine's registry, "readers" against Wine's own winscard (no PC/SC service: exit 4),
# and CAP files read by gp install (a stored and a deflated one, written by Python's
# zipfile; a truncated one and one with a bad CRC refused) up to the point where the card
# is needed. Each run is checked for its exit status and its one line of output.
set -euo pipefail
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
export WINEPREFIX=${WINEPREFIX:?the Wine prefix}
export WINEDEBUG=-all
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0

# expect CODE PATTERN ARGS...: the exit status is CODE and the output (both streams)
# matches PATTERN.
expect() {
  local code=$1 pattern=$2 got=0
  shift 2
  timeout 120 wine "$exe" "$@" </dev/null >"$tmp/out" 2>&1 || got=$?
  tr -d '\r' <"$tmp/out" >"$tmp/text"
  if [[ $got -ne $code ]] || ! grep -Eq "$pattern" "$tmp/text"; then
    echo "FAIL: vornik-admin $* gave $got (expected $code, /$pattern/):"
    sed 's/^/  /' "$tmp/text"
    fails=1
  else
    echo "ok: vornik-admin $* -> $got"
  fi
}

expect 0 'Subcommands:' --help
expect 0 '^vornik-admin [0-9.]+$' --version
expect 0 '^StartWaitMs = ' config list
# PROTOS: a value no card class reads (the prefix is shared with the logon test).
expect 0 '' config set PROTOS 0A0B0C
expect 0 '^0A ?0B ?0C$' config get PROTOS
expect 6 'missing configuration' config get AutoPIN
expect 4 'PC/SC service|no smart-card reader' readers
expect 106 '^--user is required' enroll
expect 1 'Windows keeps its own' database list

python3 - "$tmp" <<'PY'
import struct, sys, zipfile, zlib
d = sys.argv[1]
def wrap(tag, body): return bytes([tag]) + struct.pack(">H", len(body)) + bytes(body)
pkg = bytes.fromhex("D276000118 01")
applet = bytes.fromhex("D276000118 0101")
comps = {
  "Header": wrap(1, bytes.fromhex("DECAFFED 01 02 04 00 01") + bytes([len(pkg)]) + pkg),
  "Directory": wrap(2, bytes(22)), "Import": wrap(4, bytes.fromhex("0100010 7A0000000620101".replace(" ", ""))),
  "Applet": wrap(3, bytes([1, len(applet)]) + applet + b"\x00\x10"),
  "Class": wrap(6, b"\x01" * 8), "Method": wrap(7, bytes(i * 7 % 256 for i in range(3000))),
  "StaticField": wrap(8, bytes(10)), "ConstantPool": wrap(5, bytes.fromhex("000106800300")),
  "RefLocation": wrap(9, bytes.fromhex("000105000102")),
}
for name, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED)):
  with zipfile.ZipFile(f"{d}/{name}.cap", "w", method) as z:
    z.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n")
    for c, b in reversed(list(comps.items())): z.writestr(f"com/quorvane/test/javacard/{c}.cap", b)
data = open(f"{d}/stored.cap", "rb").read()
open(f"{d}/truncated.cap", "wb").write(data[: len(data) // 2])
at = data.index(comps["Method"])
open(f"{d}/badcrc.cap", "wb").write(data[:at + 100] + bytes([data[at + 100] ^ 1]) + data[at + 101:])
open(f"{d}/keys", "w").write("404142434445464748494A4B4C4D4E4F\n")
PY
cd "$tmp"
for cap in stored deflated; do
  expect 4 'PC/SC service|no smart-card reader' gp --keys keys install $cap.cap
done
expect 1 'truncated.cap: not a CAP file \(not a ZIP archive' gp --keys keys install truncated.cap
expect 1 'badcrc.cap: not a CAP file \(.*Method.cap: bad CRC-32\)' gp --keys keys install badcrc.cap
exit $fails
