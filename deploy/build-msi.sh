#!/usr/bin/env bash
# build-msi.sh DLL OUT.msi VERSION
# vornik.msi from deploy/vornik.wxs with wixl (msitools). wixl leaves out two things
# Windows Installer has, added to its tables afterwards with msibuild: component
# conditions (a type-path value and the filter are installed only when their property is
# set) and binary registry values ("#x" before the hex digits of a REG_BINARY value).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dll=$(realpath "$1")
out=$(realpath -m "$2")
version=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$dll" "$tmp/vornik.dll"
sed "s|@VERSION@|$version|; s|@DLL@|vornik.dll|" "$here/vornik.wxs" >"$tmp/vornik.wxs"
mkdir -p "$(dirname "$out")"
(cd "$tmp" && wixl -a x64 -o "$out" vornik.wxs 2> >(grep -v '^$' >&2))
q() { msibuild "$out" -q "$1"; }
for p in SICRYPT PROTOS IDCOS MIFARE DESFIRE JCOP; do
  q "UPDATE \`Component\` SET \`Condition\` = '$p' WHERE \`Component\` = 'Path_$p'"
  q "UPDATE \`Registry\` SET \`Value\` = '#x[$p]' WHERE \`Component_\` = 'Path_$p'"
done
q "UPDATE \`Component\` SET \`Condition\` = 'FILTER = \"1\"' WHERE \`Component\` = 'Filter'"
q "UPDATE \`Registry\` SET \`Value\` = '#x[DEBUG]' WHERE \`Name\` = 'Debug'"
q "UPDATE \`Registry\` SET \`Value\` = '#x[OFFERRESET]' WHERE \`Name\` = 'OfferReset'"
echo "$out"
