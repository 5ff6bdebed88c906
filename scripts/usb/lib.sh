# Helpers of the USB stage's guest jobs (sourced). The build folder is the working directory.
# VORN, GADGET: the binaries under test; WORK: a scratch folder of this job in the build folder.
VORN=${VORN:-$PWD/vorn}
VORN_SIM=${VORN_SIM:-$PWD/vorn-sim}
GADGET=${GADGET:-$PWD/vorn-gadget}
# Each job its own scratch folder: jobs may run side by side in guests of their own.
WORK=${WORK:-$PWD/usb-work-$(basename "$0" .sh)}
mkdir -p "$WORK"
failures=0
passes=0
gadget_pid=

ok() { passes=$((passes + 1)); echo "ok: $*"; }
not_ok() { failures=$((failures + 1)); echo "FAIL: $*"; }

# Starts vorn-gadget on a bench file (further arguments go to it) and waits until the host has
# enumerated every probe.
start_gadget() {
  local bench=$1
  shift
  rm -f "$WORK/ready"
  "$GADGET" --ready "$WORK/ready" "$@" "$bench" &
  gadget_pid=$!
  local i
  for i in $(seq 200); do
    [ -f "$WORK/ready" ] && return 0
    kill -0 "$gadget_pid" 2>/dev/null || break
    sleep 0.05
  done
  not_ok "the gadget of $bench did not come up"
  stop_gadget
  return 1
}

# Removes the gadgets; the chips' state files are written when this returns.
stop_gadget() {
  [ -n "$gadget_pid" ] || return 0
  kill -TERM "$gadget_pid" 2>/dev/null
  wait "$gadget_pid" 2>/dev/null
  gadget_pid=
  # The host side lets go of the removed devices before the next gadget comes.
  local i
  for i in $(seq 100); do
    ls /sys/bus/usb/devices | grep -q '^[0-9]-1$' || return 0
    sleep 0.05
  done
}

# Runs a command, keeping its stdout, stderr and status in $out, $err, $rc.
run() {
  out=$("$@" 2>"$WORK/stderr")
  rc=$?
  err=$(cat "$WORK/stderr")
}

expect_eq() {  # name expected actual
  if [ "$2" = "$3" ]; then ok "$1"; else not_ok "$1"; printf '  expected: %s\n  actual:   %s\n' "$2" "$3"; fi
}

expect_run_ok() {  # name: the last run succeeded
  if [ "$rc" -eq 0 ]; then ok "$1"; else not_ok "$1 (status $rc)"; printf '%s\n%s\n' "$out" "$err" | sed 's/^/  /'; fi
}

finish() {
  stop_gadget
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
