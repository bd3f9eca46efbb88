#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing (idempotent: an
# installed package is skipped, and apt is not touched when nothing is missing), and
# unpacks those of scripts/packages-unpacked.txt into build/deps/NAME without installing
# them (skipped when unpacked already).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done
sudo=()
if [[ $(id -u) != 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]} == 0)); then
  echo "setup: all ${#wanted[@]} packages present"
else
  echo "setup: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Unpacked only: the tests use a file of theirs, and installing them would change the
# machine (libpam-sss's postinst adds pam_sss to the machine's own PAM stacks).
mapfile -t unpacked < <(grep -v '^\s*#' "$here/packages-unpacked.txt" | sed '/^\s*$/d')
deps="$here/../build/deps"
for p in "${unpacked[@]}"; do
  [[ -d $deps/$p ]] && continue
  echo "setup: unpacking $p into build/deps/$p"
  mkdir -p "$deps"
  tmp=$(mktemp -d "$deps/.download.XXXXXX")
  chmod 755 "$tmp"  # apt's download user must be able to write there
  if ! (cd "$tmp" && apt-get download -qq "$p" 2>/dev/null); then
    "${sudo[@]}" apt-get update -qq
    (cd "$tmp" && apt-get download -qq "$p")
  fi
  dpkg-deb -x "$tmp"/*.deb "$tmp/root"
  mv "$tmp/root" "$deps/$p"
  rm -rf "$tmp"
done
