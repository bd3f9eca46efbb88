#!/usr/bin/env bash
# check-install.sh BUILD-DIR VERSION
# Installs the build into a new folder (cmake --install --prefix) and checks what a user
# gets there:
#   - every manual page (share/man/man*/*) passes mandoc's lint without a warning (its
#     style remarks, such as source lines over 80 bytes, are left out), lexgrog finds its
#     NAME line (whatis, apropos), and man -l renders it without a groff warning;
#   - its .TH line carries VERSION and no other version;
#   - a page of ours named in a SEE ALSO (vornik-*, brisco-*) is installed;
#   - every installed program has its page in man1 and prints "NAME VERSION" for --version;
#   - the installed vornik-logonui finds the installed provider library and shows its tile.
set -euo pipefail
build=$1
version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/usr" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
fails=0
fail() { echo "FAILED $*"; fails=$((fails + 1)); }

shopt -s nullglob
pages=("$tmp"/usr/share/man/man*/*)
((${#pages[@]} > 0)) || fail "no manual page installed"
for page in "${pages[@]}"; do
  name=${page##*/}
  lint=$(mandoc -T lint -W warning "$page" 2>&1) || true
  [[ -z $lint ]] || fail "$name: mandoc: ${lint//$tmp/}"
  lexgrog "$page" >/dev/null 2>&1 || fail "$name: lexgrog finds no NAME line"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "$name: man -l fails"
  [[ -z $warnings ]] || fail "$name: man -l: $warnings"
  th=$(grep -m1 '^\.TH ' "$page" || true)
  mapfile -t versions < <(grep -oE '[0-9]+\.[0-9]+(\.[0-9]+)+' <<<"$th" || true)
  if ((${#versions[@]} == 0)); then
    fail "$name: no version on its .TH line: $th"
  fi
  for v in "${versions[@]}"; do
    [[ $v == "$version" ]] || fail "$name: .TH version $v, the project's is $version"
  done
  # The pages named under SEE ALSO: ".BR name (N)" or "name(N)".
  refs=$(sed -n '/^\.SH SEE ALSO/,/^\.SH /p' "$page" |
         sed -E 's/\\-/-/g; s/^\.BR? +//; s/ +\(/(/g' |
         grep -oE '(vornik|brisco)-[a-z0-9-]+\([1-9]\)' || true)
  for ref in $refs; do
    ref_name=${ref%(*} ref_section=${ref#*(}
    ref_section=${ref_section%)}
    [[ -e $tmp/usr/share/man/man$ref_section/$ref_name.$ref_section ]] ||
      fail "$name: SEE ALSO names $ref, which is not installed"
  done
  echo "ok $name"
done

programs=("$tmp"/usr/bin/*)
((${#programs[@]} > 0)) || fail "no program installed"
for program in "${programs[@]}"; do
  name=${program##*/}
  [[ -e $tmp/usr/share/man/man1/$name.1 ]] || fail "$name: no manual page $name(1)"
  shown=$("$program" --version 2>&1) || fail "$name --version: exit status $?"
  [[ $shown == "$name $version" ]] || fail "$name --version: \"$shown\", not \"$name $version\""
  echo "ok $name"
done
if [[ -x $tmp/usr/bin/vornik-logonui ]]; then
  : >"$tmp/accounts"
  printf 'wait 10s Please\n' >"$tmp/script"
  if VORNIK_SYSTEM_ROOT= "$tmp/usr/bin/vornik-logonui" --sim --system-root "$tmp/root" \
       --accounts "$tmp/accounts" --script "$tmp/script" >"$tmp/logonui.out" 2>&1; then
    echo "ok vornik-logonui with the installed provider library"
  else
    fail "the installed vornik-logonui: $(tail -n 3 "$tmp/logonui.out")"
  fi
fi
echo "install: $fails failed"
((fails == 0))
