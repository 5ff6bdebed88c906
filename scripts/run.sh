#!/usr/bin/env bash
# Builds vorn and runs it: it lists the attached CMSIS-DAP probes.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

# At most 8 parallel jobs: the build machines are shared.
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8
cmake -S . -B build >/dev/null
cmake --build build -j "$jobs" --target vorn vorn-sim

./build/vorn -l
