#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12). Packages already
# present are not fetched again.
set -euo pipefail
# clang and its runtime libraries (libclang-rt-14-dev, only recommended by
# clang on Debian 12) build the fuzz targets.
pkgs=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev liblmdb-dev zlib1g-dev uudeview python3
  libssl-dev openssl
  clang libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
updated=""
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -q
  updated=1
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# INN (inn2) is the real upstream of the upstream engine's tests. They start
# private instances on high ports; the system's own INN must not run. Those
# tests skip when INN could not be installed, so a failure here only warns.
inn_status() { dpkg-query -W -f='${Status}' inn2 2>/dev/null || true; }
if [ "$(inn_status)" != "install ok installed" ]; then
  # A policy-rc.d that exits 101 keeps the package scripts from starting
  # services (INN on port 119, and the mail and cron daemons it pulls in).
  # One that is already there is not ours to replace or remove.
  made_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\n# Made by scripts/setup.sh while inn2 installs.\nexit 101\n' |
      $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  [ -n "$updated" ] || $sudo apt-get update -q || true
  $sudo apt-get install -y -q --no-install-recommends inn2 ||
    echo "setup: inn2 did not install cleanly; finishing its configuration" >&2
  # The package's post-install step asks INN for its configuration, which
  # fails when the host name has no domain; inn2 is then left half-configured.
  # Finishing with INNCONF at a copy of the stock inn.conf plus a domain works
  # and leaves /etc/news/inn.conf as shipped.
  if [ "$(inn_status)" != "install ok installed" ] && [ -f /etc/news/inn.conf ]; then
    innconf=$(mktemp /tmp/brisel-setup-inn.XXXXXX)
    grep -v '^domain:' /etc/news/inn.conf >"$innconf" || true
    echo "domain: example.com" >>"$innconf"
    chmod 644 "$innconf"
    $sudo env INNCONF="$innconf" dpkg --configure -a || true
    rm -f "$innconf"
  fi
  if [ -n "$made_policy" ]; then
    $sudo rm -f /usr/sbin/policy-rc.d
  fi
  if [ "$(inn_status)" = "install ok installed" ]; then
    echo "setup: inn2 installed"
  else
    echo "setup: WARNING: inn2 is not usable ($(inn_status)); the INN tests will skip" >&2
  fi
fi
