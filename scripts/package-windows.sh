#!/usr/bin/env bash
# Builds the Windows setup program Gloamwire-{version}-win64.exe (NSIS, through CPack) from the
# cross build in build-win64/ (or $GLW_WIN_BUILD_DIR), building the SDK and the program first
# when needed. The setup program lands in that build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLW_WIN_BUILD_DIR:-$root/build-win64}
jobs=${GLW_JOBS:-$(nproc 2>/dev/null || echo 2)}
export GLW_WIN_SDK=${GLW_WIN_SDK:-/var/cache/gloamwire-win64}

"$root/scripts/install-deps.sh" --windows
GLW_SDK_JOBS=${GLW_SDK_JOBS:-$jobs} "$root/scripts/windows-sdk.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DGLW_WIN_SDK="$GLW_WIN_SDK" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLW_WERROR="${GLW_WERROR:-ON}" >/dev/null
cmake --build "$build" -j "$jobs" --target gloamwire glw_camera
(cd "$build" && cpack -G NSIS)
ls -l "$build"/Gloamwire-*-win64.exe
