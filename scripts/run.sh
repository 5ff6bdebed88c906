#!/usr/bin/env bash
# Builds vorn and puts it to work. With CMSIS-DAP probes attached it lists them. Without one it
# does a real job on vorn-sim's virtual bench: it erases, programs and verifies a virtual
# SAM D21 with a sample image, reads the whole flash back and compares it with the image.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

# At most 8 parallel jobs: the build machines are shared.
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=ON >/dev/null
cmake --build build -j "$jobs" --target vorn vorn-sim

# "Attached debuggers:" and then one line per probe.
if probes=$(./build/vorn -l); then
  if [ "$(printf '%s\n' "$probes" | wc -l)" -gt 1 ]; then
    printf '%s\n' "$probes"
    exit 0
  fi
  echo "No CMSIS-DAP probe attached: running on the virtual bench (build/vorn-sim)."
else
  echo "Listing the probes failed: running on the virtual bench (build/vorn-sim)."
fi

demo=build/demo
mkdir -p "$demo"
# One probe offering both transports, with a SAM D21J18A (256 KB of flash) whose flash and fuses
# are kept in samd21.state from one run to the next, like a real chip's.
cat >"$demo/bench" <<'EOF'
probe serial=DEMO0001
chip samd id=0x10010300 flash_kb=256 state=samd21.state
EOF
export VORN_SIM_BENCH="$PWD/$demo/bench"

image="$demo/image.bin"
readback="$demo/readback.bin"
head -c 6000 /dev/urandom >"$image"
rm -f "$readback"

echo "\$ vorn-sim -b -t samd21 -e -p -v -f $image"
./build/vorn-sim -b -t samd21 -e -p -v -f "$image"
echo "\$ vorn-sim -b -t samd21 -r -f $readback"
./build/vorn-sim -b -t samd21 -r -f "$readback"

size=$(stat -c %s "$image")
if cmp -n "$size" "$image" "$readback"; then
  echo "The first $size bytes read back from the virtual SAM D21 match the image."
else
  echo "The flash read back from the virtual SAM D21 differs from the image." >&2
  exit 1
fi
