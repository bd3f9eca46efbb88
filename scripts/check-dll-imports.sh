#!/usr/bin/env bash
# check-dll-imports.sh [--version VERSION] DLL|EXE...
# Lists each DLL's (or program's) imports and version resource, and fails when one imports anything but
# Windows' own system DLLs (the C++ runtime, libgcc and winpthreads are linked in
# statically, so no MinGW DLL may appear) or carries no version resource. With --version
# the resource's file and product versions (numbers and texts) must be VERSION, the
# project's (the build folder's project-version file).
set -euo pipefail
version=
if [[ ${1:-} == --version ]]; then
  version=$2
  shift 2
fi
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
# Windows 7's system DLLs the deliverables may need.
allowed='^(advapi32|kernel32|user32|gdi32|ole32|oleaut32|shlwapi|crypt32|secur32|credui|winscard|msvcrt|ntdll|shell32|comctl32|userenv|wtsapi32)\.dll$'
bad=0
for dll in "$@"; do
  imports=$("$objdump" -p "$dll" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  echo "$(basename "$dll") imports: $(echo $imports)"
  for i in $imports; do
    [[ $i =~ $allowed ]] || { echo "  not a system DLL: $i"; bad=1; }
  done
  # Resource type 16 is RT_VERSION.
  rc=
  headers=$("$objdump" -p "$dll")
  if grep -q 'Type Table' <<<"$headers"; then
    rc=$(x86_64-w64-mingw32-windres --input-format=coff --output-format=rc -i "$dll" 2>/dev/null || true)
  fi
  if ! grep -q 'VERSIONINFO' <<<"$rc"; then
    echo "  no version resource"
    bad=1
  elif [[ -n $version ]]; then
    commas=${version//./,}
    # windres writes "1, 1, 0, 11" or "1,1,0,11" depending on its version. (Stripped once:
    # tr piped into grep -q dies of SIGPIPE when grep stops early, which pipefail counts.)
    flat=$(tr -d ' \t' <<<"$rc")
    for want in "FILEVERSION $commas" "PRODUCTVERSION $commas" \
                "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\""; do
      if ! grep -qF "${want// /}" <<<"$flat"; then
        echo "  version resource: no $want"
        bad=1
      fi
    done
    echo "  version resource: $(grep -m1 'FILEVERSION' <<<"$rc" | tr -s ' ')"
  fi
done
exit $bad
