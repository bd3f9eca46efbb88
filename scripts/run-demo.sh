#!/usr/bin/env bash
# The main job: the logon screen (vornik-logonui) with the vornik credential provider, a
# demo account and an emulated SICRYPT card enrolled for it, on the in-process simulator.
# Interactive on a terminal; without one it runs scripts/demo.script and ends with
# "Successful Logon!".
#
#   scripts/run-demo.sh [--card sicrypt] [--fresh] [other vornik-logonui options]
#
# The demo's files live in build/demo: the account's password (made once, 0600), the
# accounts file with its yescrypt hash, and the card's state (kept between runs; --fresh
# starts again with a new card).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup-deps.sh >/dev/null

family=sicrypt
fresh=0
extra=()
while (($#)); do
  case $1 in
    --card) family=$2; shift 2 ;;
    --fresh) fresh=1; shift ;;
    *) extra+=("$1"); shift ;;
  esac
done

cmake --preset debug >/dev/null
cmake --build --preset debug -j 6 --target vornik vornik-logonui >/dev/null
host=build/debug/apps/logonui/vornik-logonui

demo=build/demo
mkdir -p "$demo"
chmod 700 "$demo"
if ((fresh)); then rm -f "$demo"/*.state; fi
if [[ ! -s $demo/password ]]; then
  (umask 077; head -c 12 /dev/urandom | base64 | tr -d '/+=' >"$demo/password")
  rm -f "$demo"/*.state
fi
if [[ ! -s $demo/accounts || $demo/password -nt $demo/accounts ]]; then
  echo "demo:VORNIK:$("$host" --hash-password <"$demo/password")" >"$demo/accounts"
fi

# The emulated cards' PINs (MIFARE's key-derived PIN is 6 digits).
case $family in
  mifare) pin=123456 ;;
  *) pin=12345678 ;;
esac
cat <<BANNER
==============================================================================
 vornik logon demo
   account         VORNIK\\demo   (password in $demo/password)
   emulated card   $family, enrolled for the account, in the reader
   card PIN        $pin
==============================================================================
BANNER

args=(--sim --card "$family" --insert --accounts "$demo/accounts"
      --enroll 'VORNIK\demo' --enroll-password-file "$demo/password"
      --card-state "$root/$demo/$family.state")
if [[ -t 0 && -t 1 ]]; then
  echo "Type the PIN and press Enter. F2/F3 insert/remove the card, F10 leaves."
  sleep 1
  exec "$host" "${args[@]}" "${extra[@]}"
fi
sed "s/^type 12345678$/type $pin/" scripts/demo.script |
  "$host" "${args[@]}" --script - "${extra[@]}"
