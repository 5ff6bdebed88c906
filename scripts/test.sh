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

# The USB stage: the real binary, and OpenOCD, against the bench through a real kernel's USB
# stack in a QEMU guest. Where the guest cannot run, it says so and skips.
scripts/usb-test.sh build
