#!/usr/bin/env bash
# Builds vorn and runs every test twice: in a normal build with warnings as errors,
# and in a build with AddressSanitizer and UndefinedBehaviorSanitizer; then runs each fuzz
# target briefly (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh --tests --fuzz

# At most 8 parallel jobs: the build machines are shared.
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-sanitize -DVORN_WERROR=ON -DVORN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ctest --output-on-failure -j "$jobs")

scripts/fuzz.sh

# The package stage: reproducible binaries, the Debian package and lintian's verdict on it, and
# the programs unpacked from it at work.
scripts/deps.sh --package
scripts/package-test.sh

# The Windows stage: vorn.exe, vorn-sim.exe and the tests cross-built and run under wine.
scripts/windows-test.sh build-windows

# The USB stage: the real binary, and OpenOCD, against the bench through a real kernel's USB
# stack in a QEMU guest. It skips only where its packages cannot be installed or the host is not
# x86-64 Linux.
set +e
scripts/usb-test.sh build
usb_status=$?
set -e
# The last line says whether the USB stage ran, and how it ended, or why it was skipped.
cat build/usb-verdict 2>/dev/null || echo "USB stage: no verdict (status $usb_status)"
exit "$usb_status"
