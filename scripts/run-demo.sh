#!/usr/bin/env bash
# The main job. The logon host (vornik-logonui) is not built yet, so this runs the most
# complete part there is: a private pcscd with the virtual reader, an emulated SICRYPT
# card attached by vornik-vicc, and vornik-carddemo, which finds the card through the
# platform's PC/SC stack, detects its family from the smart-card database, reads its
# identifier and PIN state and verifies the card's default PIN.
#
#   scripts/run-demo.sh [--pin PIN]      (default PIN of the emulated card: 12345678)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup-deps.sh

echo "NOTE: the logon screen host is not built yet; running the card demo instead."

cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)" --target vornik-vicc vornik-carddemo

dir=$(mktemp -d /tmp/vornik-demo.XXXXXX)
port=$((36200 + RANDOM % 1000 * 2))
cleanup() {
  [[ -n ${vicc:-} ]] && kill "$vicc" 2>/dev/null || true
  scripts/pcscd-private.sh stop "$dir/pcscd" || true
  rm -rf "$dir"
}
trap cleanup EXIT

eval "$(scripts/pcscd-private.sh start "$dir/pcscd" "$port")"
mkdir -p build/demo
build/debug/apps/vicc/vornik-vicc --card sicrypt --port "$port" \
  --state "$root/build/demo/sicrypt.state" >"$dir/vicc.log" 2>&1 &
vicc=$!

pin=12345678
if [[ ${1:-} == --pin && -n ${2:-} ]]; then pin=$2; fi
build/debug/apps/carddemo/vornik-carddemo --timeout 15 --pin "$pin"
