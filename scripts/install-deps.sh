#!/usr/bin/env bash
# Installs, as root with apt-get, the Debian 12 packages the project needs that are missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libssl-dev openssl libengine-gost-openssl
  libboost-thread1.74-dev libboost-filesystem1.74-dev libboost-system1.74-dev
  libboost-regex1.74-dev libboost-serialization1.74-dev libboost-date-time1.74-dev
  libboost1.74-dev
  libp11-kit-dev
  libgtest-dev libgmock-dev googletest
  duktape-dev
  opensc
  valgrind
  clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
