#!/usr/bin/env bash
# dialogs_wine.sh DIR SCREENSHOT_DIR
# DIR: brisco_dialogs_wine.exe with brisco.dll and the stand-in winscard.dll (Wine's own
# has no status-change call) beside it (build/mingw/dialogs-wine).
# Shows each dialog of brisco.dll for real: brisco_dialogs_wine.exe under Wine on a
# virtual X display (Xvfb), typed into and clicked with xdotool, checked by the result
# DoModal gave; a screenshot of each dialog (and of its message boxes) in English and
# Spanish goes to SCREENSHOT_DIR. First the compiled templates and string tables are
# checked against the dialogs' own tables.
#
# Bounded: every wait for a window or a program ends after $wait_s seconds, and the
# Wine server is kept alive across the runs (so that a run starts in about a second).
set -euo pipefail
dir=$(cd "$1" && pwd)
mkdir -p "$2"
shots=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
wait_s=30
export WINEPREFIX=${WINEPREFIX:-$(dirname "$dir")/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winscard=n"
tmp=$(mktemp -d)
xvfb=
cleanup() {
  wineserver -k 2>/dev/null || true
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# A free display, chosen by Xvfb itself; its screen memory is the file $tmp/Xvfb_screen0.
Xvfb -displayfd 3 -screen 0 1024x768x24 -fbdir "$tmp" -nolisten tcp 3>"$tmp/display" \
  >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [[ -s $tmp/display ]] && break; sleep 0.1; done
[[ -s $tmp/display ]] || { echo "Xvfb did not start"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=:$(head -1 "$tmp/display")
# One Wine server for all the runs, kept alive between them; one that an earlier Wine
# program of this prefix left lingering is ended first.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wineserver -p
# Wine draws the windows' frames and captions itself (there is no window manager).
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
cd "$dir"
rm -f card-in

passed=0
failed=0
fail() { echo "FAIL $*"; failed=$((failed + 1)); }

# win TITLE: the id of the visible window with exactly that title (empty after $wait_s s).
# Polled every 50 ms (xdotool's own --sync waits half a second between looks).
win() {
  local id
  for _ in $(seq $((wait_s * 20))); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [[ -n $id ]] && { echo "$id"; return 0; }
    sleep 0.05
  done
}
# gone TITLE: waits until no window has that title.
gone() {
  for _ in $(seq $((wait_s * 20))); do
    [[ -z $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null) ]] && return 0
    sleep 0.05
  done
  return 1
}
# shot ID NAME: the window, frame and caption included, as NAME.png.
shot() {
  sleep 0.3  # let Wine finish painting what was typed
  eval "$(xdotool getwindowgeometry --shell "$1")"
  python3 "$here/xwd_to_png.py" "$tmp/Xvfb_screen0" "$X" "$Y" "$WIDTH" "$HEIGHT" "$shots/$2.png"
}
# on ID KEYS...: focuses the window, then each argument is typed ("=text") or pressed.
on() {
  local id=$1
  shift
  xdotool windowfocus --sync "$id"
  for k in "$@"; do
    if [[ $k == =* ]]; then xdotool type --delay 20 "${k#=}"; else xdotool key "$k"; fi
  done
}
start() { wine brisco_dialogs_wine.exe "$@" >"$tmp/$1-$2.out" 2>&1 & pid=$!; }
# finish NAME LANG EXPECTED: the program ends and printed EXPECTED.
finish() {
  local t=0
  while kill -0 "$pid" 2>/dev/null && ((t < wait_s * 20)); do sleep 0.05; t=$((t + 1)); done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    fail "$1 $2: still running"
    return
  fi
  local got
  got=$(tr -d '\r' <"$tmp/$1-$2.out" | grep '^result=' || true)
  if [[ $got == "$3" ]]; then passed=$((passed + 1)); else fail "$1 $2: '$got', expected '$3'"; fi
}
# need ID WHAT: a window was found.
need() { [[ -n $1 ]] || { fail "$2 did not show"; return 1; }; }

echo "== compiled resources"
if wine brisco_dialogs_wine.exe resources 2>/dev/null | tr -d '\r' | tee "$tmp/res.out" |
  grep -q '^resources: [0-9]* passed, 0 failed$'; then
  passed=$((passed + 1))
else
  fail "resources: $(cat "$tmp/res.out")"
fi

app=brisco_dialogs_wine  # the message boxes' caption (the program's name)
for lang in en es; do
  if [[ $lang == en ]]; then
    t_verify="Verify PIN" t_change="Change PIN" t_reset="Reset PIN" t_key="Key"
    t_mtk="Enter Mental Key" t_warn="Warning" t_insert="Insert Card" t_error="Error"
  else
    t_verify="Verificar PIN" t_change="Cambiar PIN" t_reset="Restablecer PIN" t_key="Clave"
    t_mtk="Ingresar clave mental" t_warn="Advertencia" t_insert="Insertar tarjeta" t_error="Error"
  fi
  echo "== $lang"

  start verify $lang
  if id=$(win "$t_verify") && need "$id" "$t_verify"; then
    on "$id" =1234
    shot "$id" "verify-$lang"
    on "$id" Return
  fi
  finish verify $lang "result=1 pin=4"

  # A wrong confirmation: the message, then the new PIN asked again.
  start change $lang
  if id=$(win "$t_change") && need "$id" "$t_change"; then
    on "$id" =1111 Tab =2222 Tab =3333
    shot "$id" "change-$lang"
    on "$id" Return
    if box=$(win "$app") && need "$box" "the PIN message"; then
      shot "$box" "change-$lang-message"
      on "$box" Return
      gone "$app"
      on "$id" =2468 Tab =2468 Return
    fi
  fi
  finish change $lang "result=1 old=4 new=4 confirm=4"

  start reset $lang
  if id=$(win "$t_reset") && need "$id" "$t_reset"; then
    on "$id" =9999 Tab =123456789012 Tab =123456789012
    shot "$id" "reset-$lang"
    on "$id" Return
  fi
  finish reset $lang "result=1 admin=4 new=12"

  # The hex filter: g is refused with a message and taken out again.
  start key $lang
  if id=$(win "$t_key") && need "$id" "$t_key"; then
    on "$id" =a1g
    if box=$(win "$t_error") && need "$box" "the hex message"; then
      shot "$box" "key-$lang-message"
      on "$box" Return
      gone "$t_error"
      on "$id" =b2
      shot "$id" "key-$lang"
      on "$id" Return
    fi
  fi
  finish key $lang "result=1 key=4 hex=1"

  # Typing inside the field: the text goes where the caret is, also after the filter
  # took a letter out again.
  start keytext $lang
  if id=$(win "$t_key") && need "$id" "$t_key"; then
    on "$id" =ab Left =cd End =1g
    if box=$(win "$t_error") && need "$box" "the hex message"; then
      on "$box" Return
      gone "$t_error"
      on "$id" Left =23 Return
    fi
  fi
  finish keytext $lang "result=1 text=acdb231"

  # The last warning: No keeps the dialog open, Yes accepts.
  start mtk $lang
  if id=$(win "$t_mtk") && need "$id" "$t_mtk"; then
    on "$id" =00112233445566778899aabbccddeeff Tab =00112233445566778899AABBCCDDEEFF
    shot "$id" "mtk-$lang"
    on "$id" Return
    if box=$(win "$t_warn") && need "$box" "the last warning"; then
      shot "$box" "mtk-$lang-warning"
      on "$box" Tab Return  # No
      gone "$t_warn"
      on "$id" Return
      if box=$(win "$t_warn") && need "$box" "the last warning again"; then
        on "$box" Return  # Yes (the default button)
      fi
    fi
  fi
  finish mtk $lang "result=1 value=32"

  # Any card in Reader B: the request, then a card arrives and the timer's poll ends the
  # dialog with 0.
  start insert $lang --reader "Reader B"
  if id=$(win "$t_insert") && need "$id" "$t_insert"; then
    shot "$id" "insert-$lang"
    touch card-in
  fi
  finish insert $lang "result=0 found=1 reader=Reader B"
  rm -f card-in

  # A named card that is not there: Cancel.
  start insert $lang --card "Test Card"
  if id=$(win "$t_insert") && need "$id" "$t_insert"; then
    shot "$id" "insert-$lang-named"
    on "$id" Escape
  fi
  finish insert $lang "result=2 found=0 reader="
done

echo "== insert card, the card already there"
touch card-in
start insert en --card "Test Card"
finish insert en "result=1 found=1 reader=Reader B"
rm -f card-in

echo "== setup entry point"
start setup en
if box=$(win Test2) && need "$box" "Test1/Test2"; then
  on "$box" Return
  if box=$(win "$app") && need "$box" "Test0"; then
    on "$box" Return
    if id=$(win Dialog) && need "$id" "the setup dialog"; then
      shot "$id" "setup-en"
      on "$id" Return
    fi
  fi
fi
finish setup en "result=1603"

echo "screenshots in $shots"
echo "wine-dialogs: $passed passed, $failed failed"
((failed == 0))
