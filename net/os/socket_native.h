#pragma once

// Between the socket layer's own files only: the few places where Winsock and BSD sockets differ
// in name or type, so that socket_layer_bsd.cpp can be written once for both.

#include <cstddef>
#include <string>

#ifdef _WIN32
// Keeps windows.h from defining min and max macros over the standard ones.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h, which would otherwise bring in the old Winsock 1 declarations.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>
#include <windows.h>
#else
#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "net/os/socket_layer_shared.h"
#include "net/socket_layer.h"

namespace sockets::native {

#ifdef _WIN32

using RawSocket = SOCKET;
// What Winsock takes for the length of an address or an option value.
using SockLen = int;
using PollFd = WSAPOLLFD;

inline constexpr int ERR_INTERRUPTED = WSAEINTR;
// A non-blocking connect in progress reports WSAEWOULDBLOCK.
inline constexpr int ERR_IN_PROGRESS = WSAEWOULDBLOCK;
inline constexpr int ERR_TIMED_OUT = WSAETIMEDOUT;
inline constexpr int ERR_INVALID = WSAEINVAL;

inline constexpr int SHUTDOWN_BOTH = SD_BOTH;
inline constexpr int SHUTDOWN_SEND = SD_SEND;

#ifdef TCP_MAXRT
inline constexpr internal::OptionRow USER_TIMEOUT{Option::UserTimeout, IPPROTO_TCP, TCP_MAXRT, true, 1000};
#else
inline constexpr internal::OptionRow USER_TIMEOUT{Option::UserTimeout, 0, 0, false};
#endif

inline bool is_invalid(RawSocket s) {
    return s == INVALID_SOCKET;
}

inline int last_error() {
    return WSAGetLastError();
}

inline void close_socket(RawSocket s) {
    ::closesocket(s);
}

// False on failure (see last_error()).
inline bool set_nonblocking(RawSocket s, bool on) {
    u_long nonblocking = on ? 1 : 0;
    return ::ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

inline int poll(PollFd* fds, std::size_t count, int timeout_ms) {
    if (count == 0) {
        // WSAPoll refuses an empty set.
        ::Sleep(timeout_ms < 0 ? INFINITE : DWORD(timeout_ms));
        return 0;
    }
    return ::WSAPoll(fds, ULONG(count), timeout_ms);
}

// Child processes must not inherit a connection: it would keep the connection open after we close it.
inline RawSocket open_socket(int type) {
    return ::WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

inline RawSocket accept(RawSocket listener, sockaddr* addr, SockLen* len) {
    const RawSocket s = ::accept(listener, addr, len);
    if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

// Into a WakeUp's write end, one end of a socket pair.
inline void write_byte(RawSocket s, char byte) {
    ::send(s, &byte, 1, 0);
}

#else

using RawSocket = int;
using SockLen = socklen_t;
using PollFd = pollfd;

inline constexpr int ERR_INTERRUPTED = EINTR;
inline constexpr int ERR_IN_PROGRESS = EINPROGRESS;
inline constexpr int ERR_TIMED_OUT = ETIMEDOUT;
inline constexpr int ERR_INVALID = EINVAL;

#ifdef SOCK_CLOEXEC
// Child processes must not inherit a connection: it would keep the connection open after we close it.
inline constexpr int SOCKET_FLAGS = SOCK_CLOEXEC;
#else
inline constexpr int SOCKET_FLAGS = 0;
#endif
inline constexpr int SHUTDOWN_BOTH = SHUT_RDWR;
inline constexpr int SHUTDOWN_SEND = SHUT_WR;

#if defined(TCP_USER_TIMEOUT)
inline constexpr internal::OptionRow USER_TIMEOUT{Option::UserTimeout, IPPROTO_TCP, TCP_USER_TIMEOUT, true};
#elif defined(TCP_RXT_CONNDROPTIME)
inline constexpr internal::OptionRow USER_TIMEOUT{Option::UserTimeout, IPPROTO_TCP, TCP_RXT_CONNDROPTIME,
                                                  true, 1000};
#else
inline constexpr internal::OptionRow USER_TIMEOUT{Option::UserTimeout, 0, 0, false};
#endif

inline bool is_invalid(RawSocket s) {
    return s < 0;
}

inline int last_error() {
    return errno;
}

inline void close_socket(RawSocket s) {
    ::close(s);
}

// False on failure (see last_error()).
inline bool set_nonblocking(RawSocket s, bool on) {
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(s, F_SETFL, wanted) == 0;
}

inline int poll(PollFd* fds, std::size_t count, int timeout_ms) {
    return ::poll(fds, nfds_t(count), timeout_ms);
}

// Where the flag cannot come with the call, it follows at once; a fork in between is the
// only gap, and no thread of ours forks.
inline void keep_from_children(RawSocket s) {
    const int flags = ::fcntl(s, F_GETFD, 0);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(s, F_SETFD, flags | FD_CLOEXEC);
}

inline RawSocket open_socket(int type) {
    const RawSocket s = ::socket(AF_INET, type | SOCKET_FLAGS, 0);
    if (SOCKET_FLAGS == 0 && s >= 0) keep_from_children(s);
    return s;
}

inline RawSocket accept(RawSocket listener, sockaddr* addr, SockLen* len) {
#if defined(__linux__)
    return ::accept4(listener, addr, len, SOCK_CLOEXEC);
#else
    const RawSocket s = ::accept(listener, addr, len);
    if (s >= 0) keep_from_children(s);
    return s;
#endif
}

// Into a WakeUp's write end, which is a pipe here.
inline void write_byte(RawSocket fd, char byte) {
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

#endif

inline RawSocket raw(Handle h) {
    return static_cast<RawSocket>(h);
}

inline Handle handle_of(RawSocket s) {
    return static_cast<Handle>(s);
}

} // namespace sockets::native

namespace sockets::internal {

// In socket_layer_bsd.cpp, for the platform files too.

// Fills *out with ip:port; false when ip is not an IPv4 literal.
bool parse_ipv4(const std::string& ip, int port, sockaddr_in* out);
void set_raw_option(Handle h, int level, int name, const void* value, native::SockLen size);

} // namespace sockets::internal
