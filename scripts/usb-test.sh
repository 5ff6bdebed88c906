#!/usr/bin/env bash
# The USB stage: the real vorn binary, and OpenOCD, against bench probes served through a real
# Linux kernel's USB stack. A QEMU guest boots the host's Debian kernel with dummy_hcd; inside
# it vorn-gadget makes the bench's probes USB gadgets; the jobs under scripts/usb/jobs/ run
# vorn -l, programming jobs, several probes at once, an unplug and OpenOCD against them.
#
#   scripts/usb-test.sh [build folder] [job ...]     (default: build, every job)
#
# The stage skips (exit 0) only where it cannot run at all: a host that is not x86-64 Linux,
# or packages that are missing and cannot be installed (no root, no package source). Once the
# packages are there, a guest that cannot be prepared or does not boot fails the stage, as does
# a job that fails; the log's tail says why. Its verdict, one line, goes to
# <build>/usb-verdict for the test command's last line.
#
# Each boot is ended when the guest prints nothing for VORN_USB_SILENCE_LIMIT seconds (default
# 180: every job prints a line per case), or when it runs past VORN_USB_JOB_LIMIT seconds in all
# (default 2400, far above the slowest job's few minutes on a quiet machine). Jobs run side by
# side where the machine has the cores (two per guest).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
jobs=("$@")
[ ${#jobs[@]} -gt 0 ] || jobs=(discovery program several openocd)
mkdir -p "$build"
verdict="$build/usb-verdict"

skip() {
  echo "USB stage skipped: $*"
  echo "USB stage: skipped ($*)" >"$verdict"
  exit 0
}
fail() {
  echo "USB stage failed: $*" >&2
  echo "USB stage: FAILED ($*)" >"$verdict"
  exit 1
}

[ "$(uname -s)" = Linux ] && [ "$(uname -m)" = x86_64 ] || skip "it needs an x86-64 Linux host"
scripts/usb/deps.sh || skip "its Debian packages are missing and cannot be installed here"
for tool in vorn vorn-sim vorn-gadget; do
  [ -x "$build/$tool" ] || fail "$build/$tool is not built"
done
if ! scripts/usb/prepare.sh "$build/usb-guest" >"$build/usb-prepare.log" 2>&1; then
  tail -n 20 "$build/usb-prepare.log" | sed 's/^/  /' >&2
  fail "the guest cannot be prepared (log: $build/usb-prepare.log)"
fi

start=$(date +%s)
# One short boot first: a guest that does not boot fails here, with its console's tail.
if ! scripts/usb/boot.sh "$build" scripts/usb/jobs/smoke.sh >"$build/usb-smoke.log" 2>&1; then
  tail -n 20 "$build/usb-smoke.log" | sed 's/^/  /' >&2
  fail "the QEMU guest does not boot (log: $build/usb-smoke.log)"
fi

# Runs one job's boot; its filtered console goes to <build>/usb-<job>.log, its status and time
# to <build>/usb-<job>.result.
run_job() {
  local job=$1 t0 rc
  t0=$(date +%s)
  # The guest's console carries the job's lines; the firmware's screen codes are dropped.
  scripts/usb/boot.sh "$build" "scripts/usb/jobs/$job.sh" 2>&1 | tr -d '\r' |
    grep --line-buffered -E '^(ok|FAIL|  |[0-9]+ passed|USB stage|vorn-gadget|skip)' >"$build/usb-$job.log"
  rc=${PIPESTATUS[0]}
  echo "$rc $(($(date +%s) - t0))" >"$build/usb-$job.result"
}

# Side by side: a guest takes two cores.
cores=$(nproc 2>/dev/null || echo 2)
parallel=$((cores / 2))
[ "$parallel" -ge 1 ] || parallel=1
pids=()
for job in "${jobs[@]}"; do
  rm -f "$build/usb-$job.result"
  run_job "$job" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
done
wait

status=0
failed=()
for job in "${jobs[@]}"; do
  echo "USB stage: $job"
  cat "$build/usb-$job.log" 2>/dev/null
  read -r rc took <"$build/usb-$job.result" 2>/dev/null || { rc=125; took=?; }
  echo "USB stage: $job took $took s (status $rc)"
  if [ "$rc" -ne 0 ]; then
    status=1
    failed+=("$job")
  fi
done
total=$(($(date +%s) - start))
echo "USB stage: $total s in all, $parallel boot(s) at a time"
if [ "$status" -ne 0 ]; then
  echo "USB stage: FAILED (${failed[*]}; $total s)" >"$verdict"
else
  echo "USB stage: ran, ${#jobs[@]} jobs passed in $total s" >"$verdict"
fi
exit $status
