#!/usr/bin/env bash
# Installs the Debian packages that building, testing and fuzzing vorn need, when they are missing.
# As root it uses apt-get; otherwise it names what to install and fails.
set -euo pipefail

# --tests: what the test suite needs besides (gmock; man-db and groff check the manual pages);
# --fuzz: clang and its fuzzer runtime (libclang_rt.fuzzer, which Debian ships in
# libclang-rt-14-dev); --package: what building and checking the Debian package needs.
packages=(g++ cmake make pkg-config libusb-1.0-0-dev libudev-dev libgtest-dev)
for arg in "$@"; do
  case "$arg" in
    --tests) packages+=(libgmock-dev man-db groff) ;;
    --package) packages+=(debhelper dpkg-dev lintian) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
  esac
done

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
