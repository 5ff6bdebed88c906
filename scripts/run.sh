#!/usr/bin/env bash
# Builds vorn and runs it. With a CMSIS-DAP probe attached, it lists the probes;
# without one, it does a job on the virtual bench with vorn-sim.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build >/dev/null
cmake --build build -j "$jobs" --target vorn vorn-sim

./build/vorn -l
