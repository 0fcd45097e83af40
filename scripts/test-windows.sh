#!/usr/bin/env bash
# Cross-builds Gloamwire for 64-bit Windows into build-win64/ (or $GLW_WIN_BUILD_DIR) and runs
# the test suite under Wine on the offscreen platform, in a Wine prefix of its own.
#   GLW_JOBS   parallel compile and test jobs (default: all cores)
#   ctest arguments may follow, for instance -R test_peer_socket.
# Left out under Wine, by label:
#   sound_server  the tests start the private PulseAudio server (scripts/sound-server.sh), a
#                 Linux program Windows' audio stack does not reach
#   video_file    the tests play a camera from a video file through OpenCV's FFmpeg back-end,
#                 which the Windows OpenCV here is built without
#   ffmpeg        the tests run the recording merge through an ffmpeg program, and there is no
#                 Windows ffmpeg here
# Built for Linux only (tests/CMakeLists.txt, LINUX_ONLY), each for what it stands on:
#   test_packaging           the .deb and its install prefix
#   test_hardware_no_server  ALSA with no sound server
#   test_camera_file         a camera played from a video file (no FFmpeg back-end here)
#   test_peer_loss           a private network namespace whose loopback goes down
#   test_screening           its descriptor case squeezes the limit (setrlimit); under Wine its
#                            screening outcomes still differ (a reset peer reads as a peek error)
#   test_faults              its cut-off caller waits in pause(); under Wine the handle and
#                            thread counts and the stalled-reader case are still to be sorted
# Built here without their Linux-only cases (no helper for them on Windows):
#   test_net_threads         the accept thread's descriptor squeeze
#   test_hostile_peer        a caller at the descriptor limit
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLW_WIN_BUILD_DIR:-$root/build-win64}
jobs=${GLW_JOBS:-$(nproc 2>/dev/null || echo 2)}
export GLW_WIN_SDK=${GLW_WIN_SDK:-/var/cache/gloamwire-win64}
host=x86_64-w64-mingw32

"$root/scripts/install-deps.sh" --windows
GLW_SDK_JOBS=${GLW_SDK_JOBS:-$jobs} "$root/scripts/windows-sdk.sh"

mkdir -p "$build"
# Wine hands a program the QT_ variables only when they are spelled WINEQT_; CTest sets them
# plainly for each test.
cat >"$build/wine-run.sh" <<'RUN'
#!/usr/bin/env bash
for v in $(compgen -e); do
  case $v in QT_*) export "WINE$v=${!v}" ;; esac
done
exec wine "$@"
RUN
chmod +x "$build/wine-run.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DGLW_WIN_SDK="$GLW_WIN_SDK" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLW_WERROR="${GLW_WERROR:-ON}" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$build/wine-run.sh" >/dev/null
cmake --build "$build" -j "$jobs"

# A desktop process that waits: Wine's explorer.exe then stays up between the test programs,
# which otherwise start and stop it (and rpcss.exe) over and over, each holding the test's pipes.
cat >"$build/wine-hold.c" <<'HOLD'
#include <windows.h>
int main(void) {
    CreateWindowExA(0, "STATIC", "hold", 0, 0, 0, 1, 1, NULL, NULL, NULL, NULL);
    Sleep(INFINITE);
    return 0;
}
HOLD
$host-gcc-posix -O2 -o "$build/wine-hold.exe" "$build/wine-hold.c" -luser32

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/glw-wine-XXXXXX")
export WINEPREFIX WINEDEBUG=-all
# No Mono or Gecko installer prompts in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The DLLs: the SDK's, and the cross compiler's C++ and thread run-times.
gcc_dir=$(dirname "$($host-g++-posix -print-libgcc-file-name)")
winepath() { echo "Z:${1//\//\\}"; }
export WINEPATH="$(winepath "$GLW_WIN_SDK/bin");$(winepath "$gcc_dir");$(winepath /usr/$host/lib)"
export WINEQT_FORCE_STDERR_LOGGING=1 QT_FORCE_STDERR_LOGGING=1
# The offscreen platform reads its fonts from one folder (the tests default it to Windows'
# Fonts, which Wine leaves empty): this machine's DejaVu Sans and Sans Mono, standing in for
# Windows' Arial and Courier New, and the colour emoji. Only those: without fontconfig Qt takes
# any family for a missing one, and DejaVu's mathematics face draws underscores below the line.
rm -rf "$build/fonts"
mkdir -p "$build/fonts"
for f in DejaVuSans DejaVuSans-Bold DejaVuSansMono DejaVuSansMono-Bold; do
  ln -s "/usr/share/fonts/truetype/dejavu/$f.ttf" "$build/fonts/"
done
ln -s /usr/share/fonts/truetype/noto/NotoColorEmoji.ttf "$build/fonts/"
export QT_QPA_FONTDIR=$(winepath "$build/fonts") WINEQT_QPA_FONTDIR=$(winepath "$build/fonts")
hold=
cleanup() {
  [ -n "$hold" ] && kill "$hold" 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
wine wineboot -i >/dev/null 2>&1
wine "$build/wine-hold.exe" >/dev/null 2>&1 &
hold=$!

cd "$build"
ctest --output-on-failure --timeout 600 -j "$jobs" -LE 'sound_server|video_file|ffmpeg' "$@"
