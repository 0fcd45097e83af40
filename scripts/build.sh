#!/usr/bin/env bash
# Configures and builds Gloamwire into build/ (or $GLW_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLW_BUILD_DIR:-$root/build}
jobs=${GLW_JOBS:-$(nproc 2>/dev/null || echo 2)}
# GLW_WERROR=ON turns warnings into errors (the test command does); GLW_JOBS caps parallel jobs.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLW_WERROR="${GLW_WERROR:-OFF}" "$@" >/dev/null
cmake --build "$build" -j "$jobs"
