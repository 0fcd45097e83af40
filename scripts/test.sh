#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite, then the same suite under
# AddressSanitizer + UBSan (GLW_TEST_ASAN=0 skips that part; see the README for its cost).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --tests
GLW_WERROR=${GLW_WERROR:-ON} "$root/scripts/build.sh"
build=${GLW_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)
(cd "$build" && ctest --output-on-failure --timeout 600 -j "$jobs" "$@")
if [ "${GLW_TEST_ASAN:-1}" != 0 ]; then
  "$root/scripts/sanitize.sh" asan "$@"
fi
