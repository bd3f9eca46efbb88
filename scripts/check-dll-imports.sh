#!/usr/bin/env bash
# check-dll-imports.sh DLL...
# Lists each DLL's imports and version resource, and fails when one imports anything but
# Windows' own system DLLs (the C++ runtime, libgcc and winpthreads are linked in
# statically, so no MinGW DLL may appear) or carries no version resource.
set -euo pipefail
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
  if ! "$objdump" -p "$dll" | grep -q 'Type Table' ||
     ! x86_64-w64-mingw32-windres --input-format=coff --output-format=rc -i "$dll" 2>/dev/null |
       grep -q 'VERSIONINFO'; then
    echo "  no version resource"
    bad=1
  fi
done
exit $bad
