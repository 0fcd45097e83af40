#!/usr/bin/env bash
# Builds the Debian package gloamwire_<version>_<arch>.deb into build-package/ (or $GLW_PACKAGE_DIR).
# Install it with: apt-get install ./build-package/gloamwire_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLW_PACKAGE_DIR:-$root/build-package}
jobs=${GLW_JOBS:-$(nproc 2>/dev/null || echo 2)}
# A separate tree without tests: the package holds only the program and its data files.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DGLW_BUILD_TESTS=OFF -DGLW_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && cpack -G DEB)
ls "$build"/gloamwire_*.deb
