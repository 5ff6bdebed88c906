#!/usr/bin/env bash
# Prepares the guest of the USB stage in <out> (default build/usb-guest): the uncompressed
# kernel (the xz stream of /boot/vmlinuz cut out and unpacked, booted through its PVH entry)
# and a small busybox initramfs whose /init mounts the host's /usr read-only over virtio-9p and
# loads the USB gadget modules from it. Exits 1 with a message when something is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:-build/usb-guest}
mkdir -p "$out"

kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1 || true)
if [ -z "$kernel" ]; then
  echo "USB stage: no /boot/vmlinuz-* (package linux-image-amd64)" >&2
  exit 1
fi
version=${kernel#/boot/vmlinuz-}
if [ ! -d "/lib/modules/$version" ]; then
  echo "USB stage: no /lib/modules/$version for $kernel" >&2
  exit 1
fi
# The guest has no libraries before /usr is mounted, so its busybox must be static: an ELF file
# without a program interpreter. Read from the file itself (neither `file` nor the exit status
# of ldd, which fails for a static binary, can be relied on here).
is_static_elf() {
  [ -f "$1" ] && [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ] &&
    ! LC_ALL=C grep -qa -e '/lib64/ld-linux' -e '/lib/ld-linux' "$1"
}
busybox=
for candidate in "$(command -v busybox || true)" /bin/busybox /usr/bin/busybox; do
  if [ -n "$candidate" ] && is_static_elf "$(readlink -f "$candidate")"; then
    busybox=$(readlink -f "$candidate")
    break
  fi
done
if [ -z "$busybox" ]; then
  echo "USB stage: no static busybox (package busybox-static)" >&2
  exit 1
fi

# The kernel: the bzImage carries the vmlinux as one xz stream; the first xz magic starts it.
if [ ! -s "$out/vmlinux" ] || [ "$kernel" -nt "$out/vmlinux" ]; then
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$kernel" | head -1 | cut -d: -f1)
  if [ -z "$offset" ]; then
    echo "USB stage: $kernel holds no xz stream" >&2
    exit 1
  fi
  # xz stops at the end of its stream and complains about what follows it.
  tail -c +"$((offset + 1))" "$kernel" | xz -dc 2>/dev/null >"$out/vmlinux.tmp" || true
  if ! head -c 4 "$out/vmlinux.tmp" | grep -q 'ELF'; then
    echo "USB stage: the xz stream of $kernel is no ELF kernel" >&2
    exit 1
  fi
  mv "$out/vmlinux.tmp" "$out/vmlinux"
fi

# The initramfs: busybox, the modules that reach the 9p shares, and /init.
root="$out/initramfs"
rm -rf "$root"
mkdir -p "$root"/{busybox,modules,proc,sys,dev,usr,src,build,tmp,run,etc,mnt}
cp "$busybox" "$root/busybox/busybox"
for applet in sh mount umount mkdir insmod poweroff cat echo sleep ln awk; do
  ln -s busybox "$root/busybox/$applet"
done
# The guest's root looks like the host's (merged /usr) once /usr is mounted.
for d in bin sbin lib lib64; do ln -s "usr/$d" "$root/$d"; done
echo "root:x:0:0:root:/root:/bin/sh" >"$root/etc/passwd"
echo "root:x:0:" >"$root/etc/group"
# In the order modprobe loads them, dependencies first.
modprobe -S "$version" --show-depends -a virtio_pci 9pnet_virtio 9p | awk '$1 == "insmod" { print $2 }' |
  awk '!seen[$0]++' | while read -r path; do
  m=$(basename "$path"); m=${m%%.ko*}
  case "$path" in
    *.ko) cp "$path" "$root/modules/$m.ko" ;;
    *.ko.xz) xz -dc "$path" >"$root/modules/$m.ko" ;;
    *.ko.zst) zstd -dqc "$path" >"$root/modules/$m.ko" ;;
  esac
  echo "$m" >>"$root/modules/order"
done
cp scripts/usb/guest-init.sh "$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$out/initramfs.cpio.gz"
echo "$version" >"$out/version"
