#!/usr/bin/env bash
# A private pcscd with one vsmartcard-vpcd reader, for trying things by hand (the tests
# start their own, see tests/integration/pcscd_harness.h). It runs in a mount namespace
# of its own, so a system pcscd is not disturbed: a directory of ours is bound on
# /run/pcscd there, and clients reach the daemon through PCSCLITE_CSOCK_NAME.
#
#   scripts/pcscd-private.sh start [DIR] [PORT]   start; prints the environment to use
#   scripts/pcscd-private.sh stop [DIR]           stop it
#
# DIR defaults to /tmp/vornik-pcscd, PORT (the driver's CHANNELID) to 35963. The readers
# are "Vornik Virtual PCD 00 00" (PORT) and "Vornik Virtual PCD 00 01" (PORT+1); put a card
# in with  build/debug/apps/vicc/vornik-vicc --port PORT [--state FILE].
# Needs root (unshare -m), pcscd and vsmartcard-vpcd.
set -euo pipefail

cmd=${1:-}
dir=${2:-/tmp/vornik-pcscd}
port=${3:-35963}
driver=/usr/lib/pcsc/drivers/serial/libifdvpcd.so

case "$cmd" in
  start)
    [[ $(id -u) == 0 ]] || { echo "pcscd-private: needs root (mount namespace)" >&2; exit 1; }
    [[ -e $driver ]] || { echo "pcscd-private: $driver missing (vsmartcard-vpcd)" >&2; exit 1; }
    if [[ -e $dir/pcscd.pid ]] && kill -0 "$(cat "$dir/pcscd.pid")" 2>/dev/null; then
      echo "pcscd-private: already running (pid $(cat "$dir/pcscd.pid"))" >&2
      exit 1
    fi
    mkdir -p "$dir/run" "$dir/reader.conf.d"
    cat >"$dir/reader.conf.d/vpcd" <<EOF
FRIENDLYNAME "Vornik Virtual PCD"
DEVICENAME /dev/null:$port
LIBPATH $driver
CHANNELID $port
EOF
    # In the namespace: our directory on /run/pcscd (on a host without /run/pcscd a tmpfs
    # on /run first makes room for it), then pcscd in the foreground, logging to a file.
    env -u LISTEN_FDS -u LISTEN_PID -u NOTIFY_SOCKET \
      unshare --mount --propagation private sh -c '
        mount --bind "$1/run" /run/pcscd 2>/dev/null || {
          mount -t tmpfs -o mode=0755,size=1m tmpfs /run && mkdir -p /run/pcscd &&
          mount --bind "$1/run" /run/pcscd; } || exit 1
        exec pcscd -f -c "$1/reader.conf.d"' sh "$dir" >"$dir/pcscd.log" 2>&1 &
    echo $! >"$dir/pcscd.pid"
    for _ in $(seq 50); do
      [[ -S $dir/run/pcscd.comm ]] && break
      kill -0 "$(cat "$dir/pcscd.pid")" 2>/dev/null || { cat "$dir/pcscd.log" >&2; exit 1; }
      sleep 0.1
    done
    echo "export PCSCLITE_CSOCK_NAME=$dir/run/pcscd.comm"
    echo "# readers \"Vornik Virtual PCD 00 00\" on port $port, \"... 00 01\" on $((port + 1))"
    ;;
  stop)
    if [[ -e $dir/pcscd.pid ]]; then
      pid=$(cat "$dir/pcscd.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
      rm -f "$dir/pcscd.pid"
    fi
    ;;
  *)
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
