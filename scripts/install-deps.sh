#!/usr/bin/env bash
# Installs the Debian packages Gloamwire needs that are not yet on this machine.
#   scripts/install-deps.sh          build and run the program
#   scripts/install-deps.sh --tests  also what the test suite needs
#   scripts/install-deps.sh --fuzz   also clang and libFuzzer, for scripts/fuzz.sh
#   scripts/install-deps.sh --windows  also the cross compiler, Wine and NSIS, for
#                                      scripts/windows-sdk.sh and scripts/test-windows.sh
# Flags combine: scripts/install-deps.sh --tests --windows
set -euo pipefail

BUILD_PKGS=(build-essential cmake pkg-config ninja-build qt6-base-dev
  libopencv-dev libturbojpeg0-dev portaudio19-dev libasound2-dev libsndfile1-dev libwebrtc-audio-processing-dev libspeexdsp-dev libopus-dev
  libsodium-dev libyuv-dev
  libxkbcommon-dev libgcc-12-dev ffmpeg
  fonts-noto-color-emoji)
# desktop-file-utils and appstream check the packaging files; python3-pil runs
# scripts/make-artwork.py; xdotool clicks through the real program under Xvfb for screenshots;
# espeak-ng and sox give the echo tests and benchmark a talker.
TEST_PKGS=(xvfb x11-utils imagemagick pulseaudio pulseaudio-utils libasound2-plugins
  dbus procps desktop-file-utils appstream python3-pil xdotool espeak-ng sox)
# libFuzzer and clang's sanitizer runtimes are only a Recommends of clang.
FUZZ_PKGS=(clang libclang-rt-14-dev)
# bookworm's wine64 has no /usr/bin/wine64 of its own: the wine package gives the launcher.
# libz-mingw-w64-dev serves libpng and OpenCV; nasm builds libjpeg-turbo's SIMD code; the autotools rebuild PortAudio's configure.
# xvfb and imagemagick take the installed program's screenshots.
WINDOWS_PKGS=(g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine64 wine nsis nasm autoconf automake libtool
  dpkg-dev debian-archive-keyring xz-utils xvfb x11-utils imagemagick fonts-dejavu-core)

want=("${BUILD_PKGS[@]}")
for flag in "$@"; do
  case "$flag" in
    --tests) want+=("${TEST_PKGS[@]}") ;;
    --fuzz) want+=("${FUZZ_PKGS[@]}") ;;
    --windows) want+=("${WINDOWS_PKGS[@]}") ;;
    *) echo "install-deps.sh: unknown flag $flag (--tests, --fuzz, --windows)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
