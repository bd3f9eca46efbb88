#!/bin/sh
# check-manpage.sh PAGE VERSION BUILD_DIR WORK_DIR: pam_vornik(8) as cmake --install puts it
# (under share/man/man8 of the prefix), read as man-db and mandoc read it: mandoc's lint
# finds nothing down to style, lexgrog finds its NAME line (whatis, apropos), man -l renders
# it without a warning, and its header carries the project's version.
set -u
page=$1 version=$2 build=$3 work=$4
fail=0
rm -rf "$work" && mkdir -p "$work" || exit 1
if ! cmake --install "$build" --prefix "$work/prefix" --component pam_vornik_manpage >"$work/install.log" 2>&1; then
  echo "cmake --install failed:"; cat "$work/install.log"; exit 1
fi
installed=$work/prefix/share/man/man8/pam_vornik.8
[ -f "$installed" ] || { echo "not installed: $installed"; exit 1; }
cmp -s "$page" "$installed" || { echo "the installed page differs from $page"; fail=1; }

lint=$(mandoc -T lint -W style "$installed" 2>&1)
[ $? -eq 0 ] && [ -z "$lint" ] || { echo "mandoc -T lint:"; echo "$lint"; fail=1; }

whatis=$(lexgrog "$installed" 2>&1)
case $whatis in
  *'"pam_vornik - '*) ;;
  *) echo "lexgrog: $whatis"; fail=1 ;;
esac

warnings=$(MANWIDTH=80 man -l --warnings "$installed" 2>&1 >"$work/rendered.txt")
[ -z "$warnings" ] || { echo "man -l:"; echo "$warnings"; fail=1; }
grep -q '^NAME' "$work/rendered.txt" && grep -q 'PAM_AUTHTOK_RECOVERY_ERR' "$work/rendered.txt" ||
  { echo "man -l rendered no page"; fail=1; }

head -n 1 "$installed" | grep -Fq "\"pam_vornik $version\"" ||
  { echo "the header does not carry version $version: $(head -n 1 "$installed")"; fail=1; }
exit $fail
