#!/usr/bin/env bash
# The package stage of the test command: the binaries are reproducible (built twice, in two
# folders, with the same SOURCE_DATE_EPOCH, they are the same bytes), the Debian package
# builds, lintian reports no error on it, and the programs unpacked from it run: `vorn -t list`
# and vorn-sim's demo job (erase, program, verify and read back a virtual SAM D21).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8

# Reproducible builds: the two folders differ in name and depth.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date -d "$(dpkg-parsechangelog -S Date)" +%s)}
for dir in build-repro/a build-repro/second/b; do
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target vorn vorn-sim >/dev/null
done
for program in vorn vorn-sim; do
  if ! cmp -s "build-repro/a/$program" "build-repro/second/b/$program"; then
    echo "package stage: $program differs between two builds of the same tree" >&2
    exit 1
  fi
done
echo "package stage: vorn and vorn-sim are the same bytes from two build folders"

deb=$(scripts/build-deb.sh | tail -n1)
echo "package stage: built $deb"

# lintian's errors fail the stage; its warnings are shown.
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v "^running with root privileges" || true)
[ -z "$lintian_out" ] || printf '%s\n' "$lintian_out"
if grep -q '^E:' <<<"$lintian_out"; then
  echo "package stage: lintian reports errors" >&2
  exit 1
fi

root=build-deb/root
rm -rf "$root"
dpkg -x "$deb" "$root"
for f in usr/bin/vorn usr/bin/vorn-sim lib/udev/rules.d/60-vorn-cmsis-dap.rules \
  usr/share/man/man1/vorn.1.gz usr/share/man/man1/vorn-sim.1.gz \
  usr/share/bash-completion/completions/vorn usr/share/doc/vorn/copyright; do
  [ -e "$root/$f" ] || { echo "package stage: the package lacks /$f" >&2; exit 1; }
done
"$root/usr/bin/vorn" -t list >/dev/null
echo "package stage: the unpacked vorn lists its families"

demo=build-deb/demo
rm -rf "$demo"
mkdir -p "$demo"
printf 'probe serial=DEMO0001\nchip samd id=0x10010300 flash_kb=256 state=samd21.state\n' >"$demo/bench"
head -c 6000 /dev/urandom >"$demo/image.bin"
VORN_SIM_BENCH="$PWD/$demo/bench" "$root/usr/bin/vorn-sim" -t samd21 -e -p -v -f "$demo/image.bin"
VORN_SIM_BENCH="$PWD/$demo/bench" "$root/usr/bin/vorn-sim" -t samd21 -r -f "$demo/readback.bin"
cmp -n 6000 "$demo/image.bin" "$demo/readback.bin"
echo "package stage: the unpacked vorn-sim programs, verifies and reads back a virtual SAM D21"
