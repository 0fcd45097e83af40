#!/usr/bin/env bash
# Builds the libraries the Windows program links (Qt Core/Gui/Widgets/Test, libjpeg-turbo,
# libpng, libsndfile, PortAudio, speexdsp, Opus, libsodium, libyuv, OpenCV core/imgproc/imgcodecs/videoio)
# from Debian's own source packages with the mingw-w64 cross compiler, into a prefix kept between runs.
#   GLW_WIN_SDK       the prefix (default /var/cache/gloamwire-win64)
#   GLW_WIN_SDK_WORK  where sources are unpacked and built (default $GLW_WIN_SDK.work, removed
#                     after a successful run; GLW_WIN_SDK_KEEP_WORK=1 keeps it)
#   GLW_SDK_JOBS      parallel compile jobs (default: all cores)
# With package names as arguments only those are checked and built.
# Each library is rebuilt only when its Debian source version or its recipe below changes; a
# current prefix costs one apt-get update of the private source list (or nothing offline).
# Needs scripts/install-deps.sh --windows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sdk=${GLW_WIN_SDK:-/var/cache/gloamwire-win64}
work=${GLW_WIN_SDK_WORK:-$sdk.work}
jobs=${GLW_SDK_JOBS:-$(nproc 2>/dev/null || echo 2)}
host=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64.cmake
stamps=$sdk/.stamps
aptdir=$sdk.apt

# Debian's source packages, without touching /etc/apt: a private deb-src list and its own lists.
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$aptdir"
  -o Dir::State::Lists="$aptdir/lists" -o Dir::Cache="$aptdir/cache" -o APT::Sandbox::User=root)
mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial" "$stamps"
cat >"$aptdir/src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF

PACKAGES=(libjpeg-turbo libpng1.6 libsndfile portaudio19 speexdsp opus libsodium libyuv opencv qt6-base)
[ $# -eq 0 ] || PACKAGES=("$@")

offline=0
if ! apt-get "${apt_opts[@]}" -q update >"$aptdir/update.log" 2>&1; then
  offline=1
  echo "windows-sdk: cannot update the source list (see $aptdir/update.log); using the stamps as they are" >&2
fi

source_version() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2; exit}'
}

# A stamp names the source version and a hash of the recipe (the function's own text plus the
# tool chain file), so editing a recipe rebuilds that library alone.
stamp_of() {
  local pkg=$1 version=$2 fn=build_${1//[-.]/_}
  local recipe
  recipe=$( { declare -f "$fn"; declare -f cmake_cross; cat "$toolchain"; } | sha1sum | cut -c1-12)
  echo "$pkg=$version+$recipe"
}

cmake_cross() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGLW_WIN_SDK="$sdk" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sdk" -DCMAKE_PREFIX_PATH="$sdk" "$@"
  cmake --build "$build" -j "$jobs"
  cmake --install "$build"
}

autotools_env() {
  export CC=$host-gcc-posix AR=$host-gcc-ar-posix RANLIB=$host-gcc-ranlib-posix
  export PKG_CONFIG_LIBDIR=$sdk/lib/pkgconfig PKG_CONFIG_PATH=
  export CPPFLAGS="-I$sdk/include" LDFLAGS="-L$sdk/lib"
}

build_libjpeg_turbo() {
  cmake_cross "$1" "$1/_build" -DENABLE_SHARED=ON -DENABLE_STATIC=OFF -DWITH_TURBOJPEG=ON \
    -DWITH_JPEG8=OFF -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_INSTALL_DEFAULT_LIBDIR=lib
}

build_libpng1_6() {
  # zlib comes from Debian's libz-mingw-w64-dev, linked statically into the DLL.
  cmake_cross "$1" "$1/_build" -DPNG_SHARED=ON -DPNG_STATIC=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include
}

build_libsndfile() {
  # WAV is all the program writes: no codec libraries.
  cmake_cross "$1" "$1/_build" -DBUILD_SHARED_LIBS=ON -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_TESTING=OFF -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF -DENABLE_CPACK=OFF \
    -DINSTALL_MANPAGES=OFF -DBUILD_REGTEST=OFF
}

build_portaudio19() {
  (
    cd "$1"
    # mingw-w64 has the WASAPI headers PortAudio's own stand-ins imitate, and they clash: use
    # the real ones, under their lower-case names.
    sed -i 's| -I\\$(top_srcdir)/src/hostapi/wasapi/mingw-include||' configure.in
    sed -i 's/^#if defined(_MSC_VER) && (_MSC_VER >= 1400)$/#if 1/; s/<Avrt.h>/<avrt.h>/;
      s/<Audioclient.h>/<audioclient.h>/; s/<functiondiscoverykeys.h>/<functiondiscoverykeys_devpkey.h>/' \
      src/hostapi/wasapi/pa_win_wasapi.c
    autoreconf -if >/dev/null 2>&1
    autotools_env
    ./configure -q --host=$host --prefix="$sdk" --with-winapi=wmme,wasapi --enable-shared --disable-static
    make -j "$jobs" >/dev/null
    make install >/dev/null
  )
}

build_speexdsp() {
  (
    cd "$1"
    autotools_env
    ./configure -q --host=$host --prefix="$sdk" --enable-shared --disable-static --disable-examples
    make -j "$jobs" >/dev/null
    make install >/dev/null
  )
}

build_opus() {
  (
    cd "$1"
    autotools_env
    # Its configure asks for _FORTIFY_SOURCE, whose checked calls mingw-w64 only has in libssp.
    CFLAGS="-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=0" ./configure -q --host=$host --prefix="$sdk" \
      --enable-shared --disable-static --disable-doc --disable-extra-programs --disable-stack-protector
    make -j "$jobs" >/dev/null
    make install >/dev/null
  )
}

build_libsodium() {
  (
    cd "$1"
    # Debian's tarball is the tagged tree, without a generated configure.
    autoreconf -if >/dev/null 2>&1
    autotools_env
    # As for Opus: no _FORTIFY_SOURCE and no stack protector, which mingw-w64 keeps in libssp.
    CFLAGS="-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=0" ./configure -q --host=$host --prefix="$sdk" \
      --enable-shared --disable-static --disable-ssp
    make -j "$jobs" >/dev/null
    make install >/dev/null
  )
}

build_libyuv() {
  # The static library alone, linked into the program: no DLL to ship. Only its scaling and
  # row functions are used, so no JPEG support.
  cmake -S "$1" -B "$1/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGLW_WIN_SDK="$sdk" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON
  cmake --build "$1/_build" -j "$jobs" --target yuv
  install -m 644 "$1/_build/libyuv.a" "$sdk/lib/"
  cp -r "$1/include/." "$sdk/include/"
}

build_opencv() {
  # Media Foundation's capture does not compile with mingw-w64's GCC; DirectShow does. No FFmpeg
  # for Windows here: the video writer is OpenCV's own MJPG AVI writer.
  local on=() off=()
  off=(WITH_MSMF WITH_FFMPEG WITH_GSTREAMER WITH_TBB WITH_IPP WITH_OPENCL WITH_ITT WITH_PROTOBUF
    WITH_EIGEN WITH_LAPACK WITH_TIFF WITH_WEBP WITH_OPENJPEG WITH_JASPER WITH_OPENEXR WITH_IMGCODEC_HDR
    WITH_IMGCODEC_SUNRASTER WITH_IMGCODEC_PXM WITH_IMGCODEC_PFM WITH_WIN32UI WITH_VTK WITH_QUIRC
    WITH_ADE WITH_OBSENSOR WITH_VA WITH_VA_INTEL BUILD_ZLIB BUILD_JPEG BUILD_PNG BUILD_TESTS
    BUILD_PERF_TESTS BUILD_EXAMPLES BUILD_opencv_apps BUILD_DOCS BUILD_JAVA BUILD_opencv_python3
    BUILD_opencv_python2 INSTALL_CREATE_DISTRIB)
  on=(WITH_DSHOW WITH_JPEG WITH_PNG BUILD_SHARED_LIBS)
  local flags=()
  for o in "${off[@]}"; do flags+=("-D$o=OFF"); done
  for o in "${on[@]}"; do flags+=("-D$o=ON"); done
  cmake_cross "$1" "$1/_build" "${flags[@]}" -DBUILD_LIST=core,imgproc,imgcodecs,videoio \
    -DOpenCV_INSTALL_BINARIES_PREFIX= -DOPENCV_GENERATE_PKGCONFIG=OFF -DCPU_BASELINE=SSE3 \
    -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include \
    -DJPEG_LIBRARY="$sdk/lib/libjpeg.dll.a" -DJPEG_INCLUDE_DIR="$sdk/include" \
    -DPNG_LIBRARY="$sdk/lib/libpng.dll.a" -DPNG_PNG_INCLUDE_DIR="$sdk/include"
}

build_qt6_base() {
  # Core, Gui, Widgets, Test and the Windows platform plugin; the rest of qtbase stays out.
  # Debian's tarball drops src/3rdparty/wintab (tablet events); without Direct2D the DirectWrite 3
  # font engine does not build either. Image formats and fonts come from qtbase's own copies so
  # the DLLs need nothing beyond the system's.
  local off=(dbus icu opengl tabletevent direct2d directwrite3 sql network xml printsupport concurrent
    vulkan system_zlib system_png system_jpeg system_pcre2 system_freetype system_harfbuzz
    system_doubleconversion testlib_selfcover)
  local flags=()
  for o in "${off[@]}"; do flags+=("-DFEATURE_$o=OFF"); done
  # The GDI font engine trusts GetOutlineTextMetrics to succeed for any font with a cmap and
  # reads a zero-sized buffer when it does not (Wine, for a colour emoji font): such a font
  # keeps the metrics of its bitmap instead.
  sed -i 's/^    if (cmap) {$/    if (cmap \&\& GetOutlineTextMetrics(hdc, 0, nullptr) != 0) {/' \
    "$1/src/gui/text/windows/qwindowsfontengine.cpp"
  grep -q 'if (cmap && GetOutlineTextMetrics' "$1/src/gui/text/windows/qwindowsfontengine.cpp"
  cmake_cross "$1" "$1/_build" "${flags[@]}" -DQT_HOST_PATH=/usr -DQT_BUILD_EXAMPLES=OFF \
    -DQT_BUILD_TESTS=OFF -DINPUT_opengl=no -DFEATURE_zstd=OFF -DQT_FEATURE_zstd=OFF
}

todo=()
declare -A version_of
for pkg in "${PACKAGES[@]}"; do
  v=$(source_version "$pkg")
  if [ -z "$v" ]; then
    # Offline, or the package is gone from the suite: keep what was built, if anything.
    if ls "$stamps/$pkg="* >/dev/null 2>&1; then continue; fi
    echo "windows-sdk: no source version for $pkg and nothing built yet" >&2
    exit 1
  fi
  version_of[$pkg]=$v
  [ -e "$stamps/$(stamp_of "$pkg" "$v")" ] || todo+=("$pkg")
done

if [ ${#todo[@]} -eq 0 ]; then
  echo "windows-sdk: $sdk is current"
  exit 0
fi
[ $offline = 0 ] || { echo "windows-sdk: offline, cannot build ${todo[*]}" >&2; exit 1; }

echo "windows-sdk: building ${todo[*]} into $sdk ($jobs jobs)"
mkdir -p "$work"
for pkg in "${todo[@]}"; do
  v=${version_of[$pkg]}
  start=$SECONDS
  rm -rf "${work:?}/$pkg"
  mkdir -p "$work/$pkg"
  (cd "$work/$pkg" && apt-get "${apt_opts[@]}" -q source "$pkg=$v" >"$work/$pkg.log" 2>&1) || {
    echo "windows-sdk: apt-get source $pkg failed:" >&2
    tail -20 "$work/$pkg.log" >&2
    exit 1
  }
  src=$(find "$work/$pkg" -mindepth 1 -maxdepth 1 -type d | head -1)
  if ! "build_${pkg//[-.]/_}" "$src" >>"$work/$pkg.log" 2>&1; then
    echo "windows-sdk: building $pkg failed; the end of $work/$pkg.log:" >&2
    tail -40 "$work/$pkg.log" >&2
    exit 1
  fi
  rm -f "$stamps/$pkg="*
  touch "$stamps/$(stamp_of "$pkg" "$v")"
  echo "windows-sdk: $pkg $v built in $((SECONDS - start)) s"
  [ "${GLW_WIN_SDK_KEEP_WORK:-0}" = 1 ] || rm -rf "${work:?}/$pkg"
done
[ "${GLW_WIN_SDK_KEEP_WORK:-0}" = 1 ] || rm -rf "$work"
echo "windows-sdk: $sdk is current ($(du -sh "$sdk" | cut -f1))"
