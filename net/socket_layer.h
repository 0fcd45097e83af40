#pragma once

#include <cstdint>

// The program's own small layer over the platform's sockets: BSD sockets on Linux and
// macOS, Winsock on Windows.
namespace sockets {

#ifdef _WIN32
using Handle = std::uintptr_t;
inline constexpr Handle INVALID_HANDLE = ~Handle(0);
#else
using Handle = int;
inline constexpr Handle INVALID_HANDLE = -1;
#endif

} // namespace sockets
