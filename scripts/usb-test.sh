#!/usr/bin/env bash
# The USB stage: the real vorn binary, and OpenOCD, against bench probes served through a real
# Linux kernel's USB stack. A QEMU guest boots the host's Debian kernel with dummy_hcd; inside
# it vorn-gadget makes the bench's probes USB gadgets; the jobs under scripts/usb/jobs/ run
# vorn -l, programming jobs, an unplug and OpenOCD against them.
#
#   scripts/usb-test.sh [build folder] [job ...]     (default: build, every job)
#
# Where the stage cannot run (no root to install QEMU and the kernel, no network, a machine
# that cannot boot the guest) it says so and exits 0: it never fails a run for lack of QEMU.
# A job that runs and fails makes it exit 1.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
jobs=("$@")
[ ${#jobs[@]} -gt 0 ] || jobs=(discovery program openocd)

skip() {
  echo "USB stage skipped: $*"
  exit 0
}

[ "$(uname -s)" = Linux ] && [ "$(uname -m)" = x86_64 ] || skip "it needs an x86-64 Linux host"
scripts/usb/deps.sh || skip "its Debian packages are missing and cannot be installed here"
for tool in vorn vorn-sim vorn-gadget; do
  [ -x "$build/$tool" ] || skip "$build/$tool is not built"
done
scripts/usb/prepare.sh "$build/usb-guest" || skip "the guest cannot be prepared"

start=$(date +%s)
# One short boot first: a machine where the guest cannot boot skips the stage.
if ! scripts/usb/boot.sh "$build" scripts/usb/jobs/smoke.sh >"$build/usb-smoke.log" 2>&1; then
  sed 's/^/  /' "$build/usb-smoke.log" | tail -20
  skip "the QEMU guest does not boot on this machine (log: $build/usb-smoke.log)"
fi

status=0
for job in "${jobs[@]}"; do
  echo "USB stage: $job"
  t0=$(date +%s)
  # The guest's console carries the job's lines; the firmware's screen codes are dropped.
  scripts/usb/boot.sh "$build" "scripts/usb/jobs/$job.sh" 2>&1 | tr -d '\r' |
    grep -E '^(ok|FAIL|  |[0-9]+ passed|USB stage|vorn-gadget|skip)' | tee "$build/usb-$job.log"
  rc=${PIPESTATUS[0]}
  echo "USB stage: $job took $(($(date +%s) - t0)) s (status $rc)"
  [ "$rc" -eq 0 ] || status=1
done
echo "USB stage: $(($(date +%s) - start)) s in all"
exit $status
