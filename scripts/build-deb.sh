#!/usr/bin/env bash
# Builds the Debian package of vorn (../vorn_<version>_<arch>.deb beside the tree, as
# dpkg-buildpackage leaves it, then copied into build-deb/). Installs the build dependencies
# first when run as root; run as a user, names what is missing and stops.
#
#   scripts/build-deb.sh          the package, its tests skipped (DEB_BUILD_OPTIONS=nocheck)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh --package

export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-nocheck}"
# The package's build folder is debian/'s own; the result is copied out of the parent folder.
dpkg-buildpackage -us -uc -b >build-deb.log 2>&1 || {
  tail -n 40 build-deb.log >&2
  echo "build-deb: dpkg-buildpackage failed (the whole log is build-deb.log)" >&2
  exit 1
}
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
mkdir -p build-deb
mv "../vorn_${version}_${arch}.deb" build-deb/
rm -f "../vorn_${version}_${arch}.buildinfo" "../vorn_${version}_${arch}.changes" \
  "../vorn-dbgsym_${version}_${arch}.deb"
dh_clean >/dev/null 2>&1 || true
echo "build-deb/vorn_${version}_${arch}.deb"
