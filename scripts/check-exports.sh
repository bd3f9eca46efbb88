#!/usr/bin/env bash
# check-exports.sh EXPORTS-FILE LIBRARY
# Compares the names a shared library (ELF .so or PE .dll) exports with its exports list:
# every name not marked pending must be exported, a pending one must not be, and nothing
# else may be. Classes ("class NAME") match every exported member of that class.
set -euo pipefail
list=$1
lib=$2
[[ -f $lib ]] || { echo "missing library: $lib"; exit 1; }

case $lib in
  *.dll)
    objdump=x86_64-w64-mingw32-objdump
    # The export table's name pointer table lists "[ordinal] name" rows.
    actual=$($objdump -p "$lib" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^[[:space:]]*\[/{print $NF;next} t&&NF==0{t=0}' | sort -u)
    demangle=(x86_64-w64-mingw32-c++filt)
    ;;
  *)
    actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWiu]$/ {print $3}' | sort -u)
    demangle=(c++filt)
    ;;
esac

fail=0
expected_plain=()
classes=()
pending=()
while read -r a b c; do
  [[ -z ${a:-} || $a == \#* ]] && continue
  if [[ $a == class || $a == struct ]]; then
    if [[ ${c:-} == pending ]]; then pending+=("$b::"); else classes+=("$b"); fi
  else
    if [[ ${b:-} == pending ]]; then pending+=("$a"); else expected_plain+=("$a"); fi
  fi
done <"$list"

declare -A seen=()
for name in $actual; do
  seen[$name]=1
done

for n in "${expected_plain[@]}"; do
  if [[ -z ${seen[$n]:-} ]]; then echo "not exported: $n"; fail=1; fi
done

for name in $actual; do
  ok=0
  for n in "${expected_plain[@]}"; do [[ $name == "$n" ]] && ok=1; done
  if [[ $ok == 0 && ${#classes[@]} -gt 0 ]]; then
    d=$(echo "$name" | "${demangle[@]}")
    for c in "${classes[@]}"; do
      [[ $d == *"::$c::"* || $d == "$c::"* || $d == *" $c::"* || $d == *"for $c"* || $d == *"::$c" ]] && ok=1
    done
  fi
  if [[ $ok == 0 ]]; then echo "exported but not listed: $name"; fail=1; fi
done

for p in "${pending[@]}"; do
  for name in $actual; do
    if [[ $name == "$p" ]]; then echo "exported but pending: $p"; fail=1; fi
  done
done

if [[ $fail == 0 ]]; then
  echo "$(basename "$lib"): exports match $(basename "$list") (${#expected_plain[@]} names, ${#classes[@]} classes, ${#pending[@]} pending)"
fi
exit $fail
