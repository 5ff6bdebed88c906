#!/usr/bin/env bash
# Installs the Debian packages that building and testing vorn need, when they are missing.
# As root it uses apt-get; otherwise it names what to install and fails.
set -euo pipefail

packages=(g++ cmake make pkg-config libusb-1.0-0-dev libudev-dev libgtest-dev)
if [ "${1:-}" = "--tests" ]; then
  packages+=(libgmock-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "These Debian packages are missing: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
