#!/usr/bin/env bash
# Boots the USB stage's guest once and runs one job in it:
#   scripts/usb/boot.sh <build folder> <job script, relative to the source tree> [args...]
# The host's /usr and the source tree are shared read-only, the build folder read-write, over
# virtio-9p; the guest has no network device. Exits with the job's status (125 when the guest
# did not report one).
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
job=$2
shift 2
guest="$build/usb-guest"
status="usb-status.$$"
envfile="usb-env.$$"
rm -f "$build/$status"
# Settings of the jobs (OPENOCD_*, USB_JOB_*) travel in a file the guest's /init reads.
env | grep -E '^(OPENOCD|USB_JOB)_[A-Z_]*=' | sed "s/'/'\\\\''/g; s/=\(.*\)/='\1'/; s/^/export /" >"$build/$envfile"
# Software emulation: /dev/kvm here cannot run a stock kernel. A boot is stuck when its console
# is silent for VORN_USB_SILENCE_LIMIT seconds (every job prints a line per case; a busy machine
# slows the cases, not the lines between them); VORN_USB_JOB_LIMIT bounds the whole boot.
silence=${VORN_USB_SILENCE_LIMIT:-180}
limit=${VORN_USB_JOB_LIMIT:-2400}
console="$build/usb-console.$$"
: >"$console"
timeout "$limit" qemu-system-x86_64 \
  -accel tcg -machine pc -cpu max -smp 2 -m 1024 \
  -nodefaults -no-user-config -nographic -no-reboot -serial stdio -nic none \
  -kernel "$guest/vmlinux" -initrd "$guest/initramfs.cpio.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init vorn.job=$job vorn.status=$status vorn.env=$envfile" \
  -fsdev local,id=usr,path=/usr,security_model=none,readonly=on -device virtio-9p-pci,fsdev=usr,mount_tag=usr \
  -fsdev local,id=src,path="$src",security_model=none,readonly=on -device virtio-9p-pci,fsdev=src,mount_tag=src \
  -fsdev local,id=build,path="$build",security_model=none -device virtio-9p-pci,fsdev=build,mount_tag=build \
  </dev/null >"$console" 2>&1 &
qemu=$!
# The console is copied out as it grows; the watchdog ends a guest that has gone quiet.
tail -n +1 -f --pid="$qemu" "$console" &
copier=$!
while kill -0 "$qemu" 2>/dev/null; do
  sleep 5
  if [ "$(($(date +%s) - $(stat -c %Y "$console")))" -ge "$silence" ]; then
    echo "USB stage: the guest printed nothing for $silence s; ended" >&2
    kill "$qemu" 2>/dev/null
    break
  fi
done
wait "$qemu" 2>/dev/null
wait "$copier" 2>/dev/null
rm -f "$console"
rm -f "$build/$envfile"
if [ -f "$build/$status" ]; then
  rc=$(cat "$build/$status")
  rm -f "$build/$status"
  exit "$rc"
fi
echo "USB stage: the guest reported no status" >&2
exit 125
