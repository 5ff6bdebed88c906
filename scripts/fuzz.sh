#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each one from its seed corpus in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh                     every target for a few seconds (FUZZ_SECONDS, default 8)
#   scripts/fuzz.sh --long [target...]  each target (or the ones named) for 10^7 executions or
#                                       20 minutes, whichever comes first
#
# A sanitizer report, a failed expectation of a harness, a hang or a leak stops the run; the
# input that did it is kept in build-fuzz/artifacts/. New inputs that reach new code are kept in
# build-fuzz/corpus/<target>/ (copy the telling ones into fuzz/corpus/ to keep them).
set -euo pipefail
cd "$(dirname "$0")/.."

long=0
if [ "${1:-}" = "--long" ]; then
  long=1
  shift
fi

scripts/deps.sh --fuzz

# At most 8 parallel jobs: the build machines are shared.
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVORN_FUZZ=ON -DVORN_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_fuse fuzz_number fuzz_hid_report_descriptor fuzz_discovery fuzz_probe_answers fuzz_jed fuzz_elf fuzz_hex)
fi

mkdir -p build-fuzz/artifacts
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  if [ "$long" -eq 1 ]; then
    limit=(-runs=10000000 -max_total_time=1200)
  else
    limit=(-max_total_time="${FUZZ_SECONDS:-8}")
  fi
  echo "== $t"
  # -close_fd_mask=3 keeps the program's own output (one error line per input) off the
  # terminal; libFuzzer and the sanitizers still report.
  log="build-fuzz/$t.log"
  status=0
  "build-fuzz/$t" "${limit[@]}" -timeout=10 -max_len=4096 -rss_limit_mb=2048 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" \
    "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "$t failed (status $status); the input is in build-fuzz/artifacts/, the output in $log" >&2
    exit 1
  fi
done
