#!/usr/bin/env bash
# The Windows stage: vorn.exe, vorn-sim.exe and the tests cross-built with mingw-w64
# (scripts/build-windows.sh) and run under wine: the test program of the bench and the layers
# above the platform, the Windows platform's tests against their fake of the Win32 calls, and
# vorn-sim.exe's demo job (program, verify and read back a virtual SAM D21). It skips, and says
# why, only where the cross compiler or wine cannot be installed or wine cannot run here.
# The last line it prints is its verdict.
set -uo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-windows}
started=$(date +%s)

skip() {
  echo "Windows stage: skipped: $1"
  exit 0
}
fail() {
  echo "Windows stage: failed: $1"
  exit 1
}

[ "$(uname -s)-$(uname -m)" = Linux-x86_64 ] || skip "the host is not x86-64 Linux"

install_missing() {
  [ "$(id -u)" -eq 0 ] || return 1
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "$@" >/dev/null 2>&1 ||
    { apt-get update >/dev/null 2>&1 && apt-get install -y --no-install-recommends "$@" >/dev/null 2>&1; }
}
command -v x86_64-w64-mingw32-g++-posix >/dev/null || install_missing g++-mingw-w64-x86-64-posix ||
  skip "the cross compiler (g++-mingw-w64-x86-64-posix) cannot be installed"
[ -d /usr/src/googletest ] || install_missing googletest || skip "GoogleTest's sources cannot be installed"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || install_missing wine64 || skip "wine64 cannot be installed"
[ -x "$wine" ] || skip "wine64 is not where Debian puts it ($wine)"

mkdir -p "$build_dir"
if ! scripts/build-windows.sh "$build_dir" >"$build_dir/windows-build.log" 2>&1; then
  tail -n 40 "$build_dir/windows-build.log"
  fail "the cross build failed"
fi

export WINEDEBUG=-all
WINEPREFIX="$(cd "$build_dir" && pwd)/wineprefix"
export WINEPREFIX
# The prefix is prepared once and kept with the build.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot -i >/dev/null 2>&1 || skip "wine cannot prepare a prefix here"
fi
"$wine" "$build_dir/vorn-sim.exe" -h >/dev/null 2>&1 || skip "wine cannot run programs here"
# The tests' files of earlier runs, in the prefix's temporary folder.
rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/vorn_*

# Tests that need what Windows or wine has not, besides the files the build leaves out
# (cmake/windows-build.cmake); the README lists them with the reasons.
excluded=(
  # runs vorn-sim through /usr/bin/env and a POSIX shell
  E2eSamEefc.LockedChipIsClosedUntilTheErasePin
  # pins the Linux C library's text for a directory opened as a file
  E2eState.AStateThatCannotBeWrittenFailsTheRun
  # starts two runs at once through /bin/sh
  E2eState.ConcurrentRunsOnOneChipKeepBothRunsWork
  # its death test's pattern has a character class, which GoogleTest's own matcher on Windows
  # (it has no POSIX regular expressions there) does not take
  DapBlock.FaultInTheMiddleEndsTheRun
)
filter="-$(IFS=:; echo "${excluded[*]}")"

status=0
cd "$build_dir"
# Each test in a process of its own, as CTest runs them on Linux, two at a time (the CI
# machine's two cores); then the Windows platform's tests.
"$wine" ./vorn_tests.exe --gtest_list_tests --gtest_filter="$filter" | tr -d '\r' |
  awk '/^[^ ]/ { suite = $1; next } { print suite $1 }' >windows-tests.list
rm -rf windows-tests && mkdir -p windows-tests
run_one() {
  local log="windows-tests/${1//\//_}.log"
  "$wine" ./vorn_tests.exe --gtest_filter="$1" >"$log" 2>&1 || echo "$1" >>windows-tests.failed
}
export -f run_one
export wine
rm -f windows-tests.failed
xargs -P 2 -n 1 bash -c 'run_one "$1"' _ <windows-tests.list
ran=$(wc -l <windows-tests.list)
if [ -s windows-tests.failed ]; then
  status=1
  for name in $(cat windows-tests.failed); do
    echo "--- $name"
    tail -n 30 "windows-tests/${name//\//_}.log"
  done
  echo "windows tests: $ran ran, $(wc -l <windows-tests.failed) failed: $(tr '\n' ' ' <windows-tests.failed)"
else
  echo "windows tests: $ran ran, all passed"
fi
"$wine" ./vorn_windows_tests.exe --gtest_brief=1 >windows-platform-tests.log 2>&1 || status=1
grep -E '^\[  (FAILED|PASSED) |^\[==========\]' windows-platform-tests.log | sed 's|^|windows platform tests: |'

# The demo job: the image programmed, verified and read back byte for byte, CR LF and Ctrl-Z
# bytes included.
demo=windows-demo
rm -rf "$demo" && mkdir -p "$demo"
printf 'probe serial=DEMO0001\nchip samd id=0x10010300 flash_kb=256 state=samd21.state\n' >"$demo/bench"
{ head -c 6000 /dev/urandom; printf '\r\n\032\n'; } >"$demo/image.bin"
export VORN_SIM_BENCH="$demo/bench"
if "$wine" ./vorn-sim.exe -b -t samd21 -e -p -v -f "$demo/image.bin" >"$demo/program.out" 2>&1 &&
  "$wine" ./vorn-sim.exe -t samd21 -r -f "$demo/readback.bin" >"$demo/read.out" 2>&1 &&
  cmp -s -n "$(stat -c %s "$demo/image.bin")" "$demo/image.bin" "$demo/readback.bin" &&
  ! grep -q $'\r' "$demo/program.out"; then
  echo "Windows demo job: programmed, verified and read back $(stat -c %s "$demo/image.bin") bytes"
else
  cat "$demo/program.out" "$demo/read.out" 2>/dev/null
  echo "Windows demo job: failed"
  status=1
fi
# This prefix's server, which wine started for these runs.
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true

took=$(($(date +%s) - started))
if [ "$status" -eq 0 ]; then
  echo "Windows stage: passed in ${took} s"
else
  echo "Windows stage: failed in ${took} s (logs: $build_dir/windows-tests/)"
fi
exit "$status"
