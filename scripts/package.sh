#!/usr/bin/env bash
# Builds the Debian package of the collector and its tools:
#
#   scripts/package.sh            -> build-pkg/wq5collector_<version>_<arch>.deb
#
# A release build with Debian's hardening flags (dpkg-buildflags), installed
# under /usr, without the tests and the benchmark, packed by CPack.
# WQ5_PACKAGE_DIR chooses another build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

dir=${WQ5_PACKAGE_DIR:-build-pkg}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS=$(dpkg-buildflags --get CFLAGS)
CXXFLAGS=$(dpkg-buildflags --get CXXFLAGS)
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DWQ5_TESTS=OFF -DWQ5_BENCH=OFF >/dev/null
ninja -C "$dir"
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/wq5collector_*.deb
