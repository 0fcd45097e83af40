/*
 * Gives the rest of the program one set of free functions over Winsock and POSIX sockets, working
 * on a plain Handle that whoever receives it must close. Calls that set something up throw a
 * SocketError carrying the system's code, after closing any handle they had opened themselves. The
 * transfer and wait calls instead return -1 or a status and leave the reason in last_error(), to
 * be read before another call replaces it. Name and address queries answer failure with an empty
 * result. Waits with a limit go through poll_until, where zero or less means no limit.
 */
#include "net/socket_layer.h"

#include <chrono>
#include <cmath>
#include <string>

#include "net/net_error.h"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace sockets {

namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr int ERR_INTR = WSAEINTR;
constexpr int ERR_INVALID = WSAEINVAL;
constexpr int ERR_TIMEDOUT = WSAETIMEDOUT;
// Winsock reports a non-blocking connect under way as "would block", POSIX as "in progress";
// connect_tcp tests this one name for both.
constexpr int ERR_IN_PROGRESS = WSAEWOULDBLOCK;
using OptLen = int;

// Winsock must be started once per process before any other call.
void ensure_started() {
    // A function-local static is initialised once even when several threads arrive together. Its
    // result goes unused: after a failed start, the socket call that follows fails and reports the
    // error.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

// The layout SIO_KEEPALIVE_VALS expects: on/off, idle time and probe interval in milliseconds.
struct KeepaliveVals {
    u_long on;
    u_long time_ms;
    u_long interval_ms;
};
#ifndef SIO_KEEPALIVE_VALS
#define SIO_KEEPALIVE_VALS _WSAIOW(IOC_VENDOR, 4)
#endif

int poll_native(pollfd* fds, int count, int timeout_ms) {
    return WSAPoll(fds, ULONG(count), timeout_ms);
}
#else
using Native = int;
constexpr int ERR_INTR = EINTR;
constexpr int ERR_INVALID = EINVAL;
constexpr int ERR_TIMEDOUT = ETIMEDOUT;
constexpr int ERR_IN_PROGRESS = EINPROGRESS;
using OptLen = socklen_t;

void ensure_started() {}

int poll_native(pollfd* fds, int count, int timeout_ms) {
    return ::poll(fds, nfds_t(count), timeout_ms);
}
#endif

#ifdef MSG_NOSIGNAL
// Writing to a connection the peer has closed then fails with EPIPE instead of raising SIGPIPE,
// whose default action ends the process.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

#ifdef SOCK_CLOEXEC
// Child processes must not inherit a connection: it would keep the connection open after we close it.
constexpr int SOCKET_FLAGS = SOCK_CLOEXEC;
#else
constexpr int SOCKET_FLAGS = 0;
#endif

Native native(Handle h) {
    return static_cast<Native>(h);
}

[[noreturn]] void throw_last() {
    throw last_socket_error();
}

// Creates an IPv4 socket of the given type. The failure tests differ because Winsock's SOCKET is
// unsigned, so a test for a negative value could never be true there.
Handle make_socket(int type) {
    ensure_started();
    const Native s = ::socket(AF_INET, type | SOCKET_FLAGS, 0);
#ifdef _WIN32
    if (s == INVALID_SOCKET) throw_last();
#else
    if (s < 0) throw_last();
#endif
    return static_cast<Handle>(s);
}

// Yields "ip:port", or an empty string when the address cannot be written out. The port is stored
// in network byte order, so ntohs must run before it is printed.
std::string format_address(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) return {};
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Accepts numeric IPv4 text only, never a host name. The port is cut to 16 bits, so 65536 would
// turn into 0; callers check the range first.
bool parse_ipv4(const std::string& ip, int port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<std::uint16_t>(port));
    return ::inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

// Port 0 passes, since binding to it asks the system to pick a free port.
void check_port(int port) {
    if (port < 0 || port > 65535)
        throw SocketError("OSError", ERR_INVALID, "port must be 0-65535, not " + std::to_string(port));
}

// Milliseconds for poll: rounded up so a short timeout never becomes a busy 0; -1 waits no_deadline.
int to_poll_ms(double seconds) {
    if (seconds <= 0) return -1;
    const double ms = std::ceil(seconds * 1000.0);
    return ms > 2147483647.0 ? 2147483647 : int(ms);
}

// Waits for events until the deadline, retrying after signals. 1 ready, 0 timed out, -1 failed.
int poll_until(Handle h, short events, double timeout_seconds) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, before the loop, so a wait interrupted by signals goes on with
    // what is left of its time rather than starting afresh.
    const bool no_deadline = timeout_seconds <= 0;
    const auto deadline = Clock::now() + std::chrono::duration<double>(no_deadline ? 0.0 : timeout_seconds);
    for (;;) {
        int ms = -1;
        if (!no_deadline) {
            const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            // An expired deadline must become 0 here: to_poll_ms turns zero or less into -1, which
            // would wait for ever. With 0.0004 s left it gives 1 ms.
            ms = left <= 0 ? 0 : to_poll_ms(left);
        }
        pollfd fd{};
        fd.fd = native(h);
        fd.events = events;
        const int rc = poll_native(&fd, 1, ms);
        // Ready also covers an error or hang-up on the socket. It means that the next call will
        // not block, not that it will succeed.
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        if (!is_interrupted(last_error())) return -1;
    }
}

std::string read_name(Handle h, bool peer) {
    sockaddr_in addr{};
    OptLen len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    const int rc = peer ? ::getpeername(native(h), sa, &len) : ::getsockname(native(h), sa, &len);
    if (rc != 0 || addr.sin_family != AF_INET) return {};
    return format_address(addr);
}

// Winsock declares the value as const char* and POSIX as const void*; the cast satisfies both.
void set_raw_option(Handle h, int level, int name, const void* value, OptLen size) {
    if (::setsockopt(native(h), level, name, static_cast<const char*>(value), size) != 0) throw_last();
}

} // namespace

// The code belongs to the calling thread and later system calls may overwrite it, so read it right
// after the failure, before any cleanup.
int last_error() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

std::string error_text(int code) {
#ifdef _WIN32
    char text[512] = {};
    // Without IGNORE_INSERTS, a message containing placeholders would look for arguments that are
    // not passed. A code with no system text gives length 0 and ends up as "error" and its number;
    // otherwise the trailing line break is stripped.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   DWORD(code), 0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s.empty() ? "error " + std::to_string(code) : s;
#else
    return std::strerror(code);
#endif
}

std::string error_kind(int code) {
#ifdef _WIN32
    switch (code) {
    case WSAECONNRESET:
        return "ConnectionResetError";
    case WSAECONNABORTED:
        return "ConnectionAbortedError";
    case WSAETIMEDOUT:
        return "TimeoutError";
    case WSAESHUTDOWN:
        return "BrokenPipeError";
    case WSAECONNREFUSED:
        return "ConnectionRefusedError";
    default:
        return "OSError";
    }
#else
    // Our blocking sockets only report EAGAIN when their SO_RCVTIMEO/SO_SNDTIMEO ran out.
    if (code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT) return "TimeoutError";
    // EAGAIN and EWOULDBLOCK have the same value on many systems, where two case labels for them
    // would not compile, so they are tested before the switch.
    switch (code) {
    case ECONNRESET:
        return "ConnectionResetError";
    case ECONNABORTED:
        return "ConnectionAbortedError";
    case EPIPE:
    case ESHUTDOWN:
        return "BrokenPipeError";
    case ECONNREFUSED:
        return "ConnectionRefusedError";
    default:
        return "OSError";
    }
#endif
}

bool is_interrupted(int code) {
    return code == ERR_INTR;
}

Handle create_tcp() {
    return make_socket(SOCK_STREAM);
}
Handle create_udp() {
    return make_socket(SOCK_DGRAM);
}

// Ignoring an invalid handle lets error paths call this without knowing whether a socket was ever
// made. It can change last_error(), so callers save the code first.
void close(Handle h) noexcept {
    if (h == INVALID_HANDLE) return;
#ifdef _WIN32
    ::closesocket(native(h));
#else
    ::close(native(h));
#endif
}

// Ends traffic in both directions but leaves the descriptor open, so its number cannot be reused
// while other threads still hold it; close() is still needed. False means the system refused, for
// instance because the socket was not connected.
bool shutdown_both(Handle h) noexcept {
#ifdef _WIN32
    return ::shutdown(native(h), SD_BOTH) == 0;
#else
    return ::shutdown(native(h), SHUT_RDWR) == 0;
#endif
}

// Answers from the same macros that guard the cases in set_option, so the two must change
// together. True means that set_option knows the option; the system can still refuse the value.
bool option_supported(Option option) {
    switch (option) {
    case Option::KeepIdle:
#ifdef TCP_KEEPIDLE
        return true;
#else
        return false;
#endif
    case Option::KeepInterval:
#ifdef TCP_KEEPINTVL
        return true;
#else
        return false;
#endif
    case Option::KeepCount:
#ifdef TCP_KEEPCNT
        return true;
#else
        return false;
#endif
    default:
        return true;
    }
}

void set_option(Handle h, Option option, int value) {
    // Most options live at socket level; the TCP ones replace the level along with the name.
    int level = SOL_SOCKET;
    int name = 0;
    switch (option) {
    case Option::NoDelay:
        level = IPPROTO_TCP, name = TCP_NODELAY;
        break;
    case Option::SendBuffer:
        name = SO_SNDBUF;
        break;
    case Option::ReceiveBuffer:
        name = SO_RCVBUF;
        break;
    case Option::KeepAlive:
        name = SO_KEEPALIVE;
        break;
    case Option::ReuseAddress:
        name = SO_REUSEADDR;
        break;
#ifdef TCP_KEEPIDLE
    case Option::KeepIdle:
        level = IPPROTO_TCP, name = TCP_KEEPIDLE;
        break;
#endif
#ifdef TCP_KEEPINTVL
    case Option::KeepInterval:
        level = IPPROTO_TCP, name = TCP_KEEPINTVL;
        break;
#endif
#ifdef TCP_KEEPCNT
    case Option::KeepCount:
        level = IPPROTO_TCP, name = TCP_KEEPCNT;
        break;
#endif
    // A keep-alive option whose macro this platform lacks has no case above and lands here, so ask
    // option_supported first where its absence is acceptable.
    default:
        throw SocketError("OSError", ERR_INVALID, "socket option not available on this platform");
    }
    set_raw_option(h, level, name, &value, sizeof value);
}

namespace {
void set_one_timeout(Handle h, int name, double seconds) {
#ifdef _WIN32
    // Rounded up because 0 means no limit to Winsock: 0.0004 s becomes 1 ms, not an endless wait.
    const DWORD ms = seconds <= 0 ? 0 : DWORD(std::ceil(seconds * 1000.0));
    set_raw_option(h, SOL_SOCKET, name, &ms, sizeof ms);
#else
    timeval tv{};
    if (seconds > 0) {
        tv.tv_sec = time_t(seconds);
        // The fraction left after the whole seconds, in microseconds: 2.5 s gives tv_sec 2 and
        // tv_usec 500000.
        tv.tv_usec = suseconds_t((seconds - double(tv.tv_sec)) * 1e6);
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1; // zero would mean "no timeout"
    }
    set_raw_option(h, SOL_SOCKET, name, &tv, sizeof tv);
#endif
}
} // namespace

void set_timeouts(Handle h, double seconds) {
    set_one_timeout(h, SO_RCVTIMEO, seconds);
    set_one_timeout(h, SO_SNDTIMEO, seconds);
}

// Leaves the send time-out as it was, unlike set_timeouts.
void set_receive_timeout(Handle h, double seconds) {
    set_one_timeout(h, SO_RCVTIMEO, seconds);
}

void set_blocking(Handle h, bool blocking) {
#ifdef _WIN32
    u_long nonblocking = blocking ? 0 : 1;
    if (::ioctlsocket(native(h), FIONBIO, &nonblocking) != 0) throw_last();
#else
    const int flags = ::fcntl(native(h), F_GETFL, 0);
    if (flags < 0) throw_last();
    // Changes just the one bit, so other status flags on the descriptor survive, and the second
    // system call is skipped when the mode is already right.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && ::fcntl(native(h), F_SETFL, wanted) != 0) throw_last();
#endif
}

// Windows takes the switch and both times in one call, in milliseconds. Elsewhere this does
// nothing and reports no error; there the times are set through set_option.
void set_keepalive_vals(Handle h, bool on, unsigned long time_ms, unsigned long interval_ms) {
#ifdef _WIN32
    KeepaliveVals vals{u_long(on ? 1 : 0), u_long(time_ms), u_long(interval_ms)};
    DWORD returned = 0;
    if (::WSAIoctl(native(h), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr,
                   nullptr) != 0)
        throw_last();
#else
    (void)h, (void)on, (void)time_ms, (void)interval_ms;
#endif
}

// Covers systems that suppress the signal per socket rather than per send. It is best effort: the
// result is ignored.
void prevent_sigpipe(Handle h) noexcept {
#if defined(SO_NOSIGPIPE)
    const int one = 1;
    ::setsockopt(native(h), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
    (void)h;
#endif
}

// May take fewer bytes than offered, so the caller must go on from the returned count. -1 is a
// failure.
long long send_some(Handle h, const char* data, std::size_t size) {
#ifdef _WIN32
    // Winsock's length is an int, so a larger request is cut to 1 GiB and comes back as a short
    // send.
    const int chunk = size > 0x40000000 ? 0x40000000 : int(size);
    const int n = ::send(native(h), data, chunk, 0);
    return n == SOCKET_ERROR ? -1 : n;
#else
    return ::send(native(h), data, size, SEND_FLAGS);
#endif
}

// Sends two buffers in order with one call, without first copying them together. The count runs
// across both: with parts of 5 and 100 bytes, a return of 30 means the first is gone and the
// second continues at offset 25.
long long send_pair(Handle h, const char* first, std::size_t first_size, const char* second,
                    std::size_t second_size) {
#ifdef _WIN32
    WSABUF parts[2];
    parts[0].buf = const_cast<char*>(first);
    parts[0].len = ULONG(first_size > 0x40000000 ? 0x40000000 : first_size);
    parts[1].buf = const_cast<char*>(second);
    parts[1].len = ULONG(second_size > 0x40000000 ? 0x40000000 : second_size);
    DWORD sent = 0;
    const int rc = ::WSASend(native(h), parts, 2, &sent, 0, nullptr, nullptr);
    return rc == SOCKET_ERROR ? -1 : (long long)sent;
#else
    iovec parts[2];
    parts[0].iov_base = const_cast<char*>(first);
    parts[0].iov_len = first_size;
    parts[1].iov_base = const_cast<char*>(second);
    parts[1].iov_len = second_size;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    return ::sendmsg(native(h), &message, SEND_FLAGS);
#endif
}

// For a non-zero size, 0 means the peer ended its sending direction, and -1 a failure. With peek
// the bytes stay queued, so the next call returns them again from the start.
long long recv_some(Handle h, char* buffer, std::size_t size, bool peek) {
    const int flags = peek ? MSG_PEEK : 0;
#ifdef _WIN32
    const int chunk = size > 0x40000000 ? 0x40000000 : int(size);
    const int n = ::recv(native(h), buffer, chunk, flags);
    return n == SOCKET_ERROR ? -1 : n;
#else
    return ::recv(native(h), buffer, size, flags);
#endif
}

// Ready is also the answer at the end of the stream or on a socket error; the read that follows
// tells which. After Failed the reason is in last_error().
Wait wait_readable(Handle h, double timeout_seconds) {
    const int rc = poll_until(h, POLLIN, timeout_seconds);
    return rc > 0 ? Wait::Ready : rc == 0 ? Wait::TimedOut : Wait::Failed;
}

Handle listen_tcp(const std::string& ip, int port, int backlog) {
    check_port(port);
    sockaddr_in addr{};
    // Arguments are checked before the socket exists, so these throws have nothing to release.
    if (!parse_ipv4(ip, port, &addr)) throw SocketError("OSError", ERR_INVALID, "not an IPv4 address: " + ip);
    const Handle h = create_tcp();
    try {
        // Must come before bind, which is where it takes effect. On POSIX systems it lets a
        // restarted server take its port while old connections on it are still in TIME_WAIT.
        set_option(h, Option::ReuseAddress, 1);
        if (::bind(native(h), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_last();
        if (::listen(native(h), backlog) != 0) throw_last();
    } catch (...) {
        // The exception already holds the error code, so closing here cannot disturb it.
        close(h);
        throw;
    }
    return h;
}

Handle accept_connection(Handle listener, std::string* peer) {
    sockaddr_in addr{};
    OptLen len = sizeof addr;
#if defined(__linux__)
    // Sets close-on-exec as part of the accept. Setting it afterwards would leave a moment in
    // which another thread could start a child process that inherits the connection.
    const Native s = ::accept4(native(listener), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
#else
    const Native s = ::accept(native(listener), reinterpret_cast<sockaddr*>(&addr), &len);
#endif
#ifdef _WIN32
    if (s == INVALID_SOCKET) throw_last();
#else
    if (s < 0) throw_last();
#endif
    const Handle h = static_cast<Handle>(s);
    try {
        // Some systems let an accepted socket inherit the listener's non-blocking mode and others
        // do not; setting it here gives callers the same mode everywhere.
        set_blocking(h, true);
    } catch (...) {
        close(h);
        throw;
    }
    // Written on success only, and empty when the address could not be formatted.
    if (peer) *peer = format_address(addr);
    return h;
}

Handle connect_tcp(const std::string& host, int port, double timeout_s) {
    check_port(port);
    ensure_started();
    using Clock = std::chrono::steady_clock;
    // One deadline serves all addresses, and name lookup counts towards it although it cannot be
    // cut short. With 5 s given, 1 s of lookup and a refusal after 0.5 s leave 3.5 s for the next
    // address.
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s > 0 ? timeout_s : 0.0);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || !found) {
#ifdef _WIN32
        throw SocketError("OSError", rc, error_text(rc));
#else
        // Lookup codes are a numbering of their own, so strerror would give the wrong text. Only
        // EAI_SYSTEM means that the cause is in errno.
        throw SocketError("OSError", rc, rc == EAI_SYSTEM ? error_text(errno) : ::gai_strerror(rc));
#endif
    }

    // Holds the latest address's error, which is thrown if none connects.
    int failure = ERR_TIMEDOUT;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        Handle h = INVALID_HANDLE;
        try {
            h = create_tcp();
            // A blocking connect could outlast the deadline; a non-blocking one returns at once
            // and is waited for with poll.
            set_blocking(h, false);
        } catch (const SocketError& e) {
            close(h);
            failure = e.code();
            continue;
        }
        int err = 0;
        if (::connect(native(h), ai->ai_addr, OptLen(ai->ai_addrlen)) != 0) {
            err = last_error();
            // An interrupted connect carries on in the background, so it is waited for like one in
            // progress rather than called again.
            if (err == ERR_IN_PROGRESS || err == ERR_INTR) {
                const double left =
                    timeout_s > 0 ? std::chrono::duration<double>(deadline - Clock::now()).count() : 0.0;
                // Time already used up must be caught here, because poll_until would take zero or
                // less as no limit.
                const int ready =
                    (timeout_s > 0 && left <= 0) ? 0 : poll_until(h, POLLOUT, timeout_s > 0 ? left : 0);
                if (ready > 0) {
                    // Writable only says that the attempt is over. SO_ERROR holds its outcome,
                    // where 0 is success.
                    int so_error = 0;
                    OptLen len = sizeof so_error;
                    if (::getsockopt(native(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                                     &len) != 0)
                        so_error = last_error();
                    err = so_error;
                } else {
                    err = ready == 0 ? ERR_TIMEDOUT : last_error();
                }
            }
        }
        if (err == 0) {
            try {
                // Non-blocking mode was for the connect alone; callers get a blocking socket, as
                // from accept_connection.
                set_blocking(h, true);
            } catch (...) {
                close(h);
                ::freeaddrinfo(found);
                throw;
            }
            ::freeaddrinfo(found);
            return h;
        }
        close(h);
        failure = err;
        if (err == ERR_TIMEDOUT) break; // the whole time is spent; later addresses would get none
    }
    ::freeaddrinfo(found);
    throw socket_error_from_code(failure);
}

std::string peer_name(Handle h) {
    return read_name(h, true);
}
std::string local_name(Handle h) {
    return read_name(h, false);
}

// Reports the port actually in use, including one the system chose after a bind to port 0. The
// result is 0 on failure.
int local_port(Handle h) {
    sockaddr_in addr{};
    OptLen len = sizeof addr;
    if (::getsockname(native(h), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

// Finds which local IPv4 address the system would use to reach remote_ip. Every failure, a port
// out of range included, gives an empty string, so the port is tested here rather than by
// check_port, which throws.
std::string route_source_address(const std::string& remote_ip, int port) {
    sockaddr_in addr{};
    if (port < 0 || port > 65535 || !parse_ipv4(remote_ip, port, &addr)) return {};
    Handle h = INVALID_HANDLE;
    try {
        h = create_udp();
    } catch (const SocketError&) {
        return {};
    }
    std::string result;
    // A UDP connect only picks the route and the source address; no datagram leaves.
    if (::connect(native(h), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        result = local_name(h);
        // local_name returns "ip:port"; only the part before the last colon is wanted.
        result = result.substr(0, result.rfind(':'));
    }
    close(h);
    return result;
}

std::string host_name() {
    ensure_started();
    char name[256] = {};
    // The last byte is held back and stays zero, since a name cut to fit may arrive without a
    // terminator.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// Keeps the resolver's order and drops repeats; a failed lookup gives an empty list rather than an
// exception.
std::vector<std::string> resolve_ipv4(const std::string& host) {
    ensure_started();
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        const std::string text = format_address(*reinterpret_cast<const sockaddr_in*>(ai->ai_addr));
        // No service was asked for, so the port in the text carries no meaning and is cut off.
        const std::string ip = text.substr(0, text.rfind(':'));
        bool seen = false;
        for (const auto& s : out)
            seen = seen || s == ip;
        if (!seen && !ip.empty()) out.push_back(ip);
    }
    ::freeaddrinfo(found);
    return out;
}

} // namespace sockets
