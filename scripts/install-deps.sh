#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run the suite.
# Only packages that are missing are installed; safe to run again.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-system-dev libboost-filesystem-dev libboost-date-time-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libsqlite3-dev libcurl4-openssl-dev libudev-dev
  fonts-wqy-microhei libarchive-tools
  xvfb xauth xdg-utils
  nlohmann-json3-dev
  libssl-dev nginx
  python3 python3-pyftpdlib
  ppp
  desktop-file-utils udev
  clang-format
  clang libclang-rt-dev
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
  if ! command -v sudo >/dev/null; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "There is no sudo to install them with: install them as root (apt-get install ...), then run this again." >&2
    exit 1
  fi
fi
echo "Installing: ${missing[*]}"
# nginx serves the updater's tests only, started and stopped by them: its
# package must not start a system service while it is installed. The FTP
# server of the tests is pyftpdlib's, run by them the same way (no service).
if [[ " ${missing[*]} " == *" nginx "* ]] && [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
