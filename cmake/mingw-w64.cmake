# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# std::thread and Qt need). GLW_WIN_SDK names the prefix scripts/windows-sdk.sh fills.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GLW_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GLW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GLW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${GLW_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${GLW_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${GLW_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT GLW_WIN_SDK)
    if(DEFINED ENV{GLW_WIN_SDK})
        set(GLW_WIN_SDK $ENV{GLW_WIN_SDK})
    else()
        set(GLW_WIN_SDK /var/cache/gloamwire-win64)
    endif()
endif()
# try_compile projects get the toolchain file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GLW_WIN_SDK)

set(CMAKE_FIND_ROOT_PATH /usr/${GLW_MINGW_TRIPLE} ${GLW_WIN_SDK})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the cross prefix only, never the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${GLW_WIN_SDK}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The Qt tools (moc, uic, rcc) run on the build machine: the host's Qt of the same version.
# Debian keeps their CMake files under the multiarch folder, not QT_HOST_PATH/lib/cmake.
if(NOT QT_HOST_PATH)
    set(QT_HOST_PATH /usr)
endif()
if(NOT QT_HOST_PATH_CMAKE_DIR)
    execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE GLW_HOST_MULTIARCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(GLW_HOST_MULTIARCH AND EXISTS ${QT_HOST_PATH}/lib/${GLW_HOST_MULTIARCH}/cmake)
        set(QT_HOST_PATH_CMAKE_DIR ${QT_HOST_PATH}/lib/${GLW_HOST_MULTIARCH}/cmake)
    else()
        set(QT_HOST_PATH_CMAKE_DIR ${QT_HOST_PATH}/lib/cmake)
    endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QT_HOST_PATH QT_HOST_PATH_CMAKE_DIR)
