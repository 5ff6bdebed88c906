#!/usr/bin/env bash
# Installs what the USB stage needs when it is missing: QEMU, a Debian kernel with its modules,
# a static busybox for the guest's initramfs, and OpenOCD as a second client of the bench.
# As root it uses apt-get; otherwise, or when apt-get cannot install, it says so and exits 1
# (the stage then skips).
set -uo pipefail

packages=(qemu-system-x86 linux-image-amd64 busybox-static openocd xz-utils cpio)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "USB stage: these Debian packages are missing: ${missing[*]}" >&2
  echo "USB stage: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "USB stage: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get update -qq >/dev/null 2>&1; then
  echo "USB stage: apt-get update failed (no network?); cannot install ${missing[*]}" >&2
  exit 1
fi
if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
  echo "USB stage: apt-get install failed for ${missing[*]}" >&2
  exit 1
fi
exit 0
