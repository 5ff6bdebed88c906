#!/usr/bin/env bash
# Cross-builds vorn.exe, vorn-sim.exe and the tests for 64-bit Windows with mingw-w64, into
# build-windows/ (or the folder given). Installs the cross compiler when it is missing and this
# runs as root; the programs are linked statically and need only the system's own DLLs.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-windows}

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "build-windows: g++-mingw-w64-x86-64-posix is missing; install it as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends g++-mingw-w64-x86-64-posix googletest >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends g++-mingw-w64-x86-64-posix googletest >/dev/null; }
fi

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8

cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVORN_WERROR=ON >/dev/null
cmake --build "$build_dir" -j "$jobs" --target vorn vorn-sim vorn_tests vorn_windows_tests

# The release artefact: the two programs, stripped, in one zip.
version=$(sed -n 's/^project(vorn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
release="$build_dir/release"
rm -rf "$release" && mkdir -p "$release"
for program in vorn vorn-sim; do
  x86_64-w64-mingw32-strip -o "$release/$program.exe" "$build_dir/$program.exe"
done
(cd "$release" && cmake -E tar cf "../vorn-$version-windows-x86_64.zip" --format=zip vorn.exe vorn-sim.exe)
echo "build-windows: $build_dir/vorn-$version-windows-x86_64.zip"
