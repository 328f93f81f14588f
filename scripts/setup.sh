#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12). Packages already
# present are not fetched again.
set -euo pipefail
# clang and its runtime libraries (libclang-rt-14-dev, only recommended by
# clang on Debian 12) build the fuzz targets.
pkgs=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev liblmdb-dev zlib1g-dev uudeview python3
  clang libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
