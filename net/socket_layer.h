#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/net_error.h"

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

// The calling thread's last socket error number (errno, or WSAGetLastError on Windows).
int last_error();
// The system's own text for an error number.
std::string error_text(int code);
// How the reader reports a failure with this error number; see SocketError.
SocketErrorKind error_kind(int code);
// Whether the error number means "interrupted by a signal, try again".
bool is_interrupted(int code);
// Whether a write moved nothing for want of room: it would have blocked, or its own time-out
// (set_send_timeout) ran out.
bool is_send_timeout(int code);

void close(Handle h) noexcept;

// The one owner of a socket handle: closes it when dropped, so no error path has to.
// release() hands the handle on to its next owner.
class Socket {
public:
    Socket() noexcept = default;
    explicit Socket(Handle h) noexcept
        : _handle(h) {}
    Socket(Socket&& other) noexcept
        : _handle(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        close(std::exchange(_handle, other.release()));
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(_handle); }

    Handle get() const noexcept { return _handle; }
    Handle release() noexcept { return std::exchange(_handle, INVALID_HANDLE); }

private:
    Handle _handle = INVALID_HANDLE;
};

// All of these throw SocketError on failure unless they say otherwise.
Socket create_tcp();
Socket create_udp();
// Both directions; false when the system refused (for instance: not connected).
bool shutdown_both(Handle h) noexcept;
// The sending direction only: the peer reads the end of the stream after what was sent.
bool shutdown_send(Handle h) noexcept;

enum class Option {
    NoDelay,
    SendBuffer,
    ReceiveBuffer,
    KeepAlive,
    KeepIdle,
    KeepInterval,
    KeepCount,
    ReuseAddress,
    // In milliseconds: how long sent data may stay unacknowledged before the system drops the
    // connection (TCP_USER_TIMEOUT; TCP_MAXRT on Windows, TCP_RXT_CONNDROPTIME on macOS).
    UserTimeout
};
// Whether this platform defines the option at all (the keep-alive tuning is not everywhere).
bool option_supported(Option option);
void set_option(Handle h, Option option, int value);
// What the system granted, in the option's own unit (Linux reports a buffer size doubled).
int get_option(Handle h, Option option);
// Timeout of every blocking read, or write; 0 or negative: block without a timeout.
void set_receive_timeout(Handle h, double seconds);
void set_send_timeout(Handle h, double seconds);
void set_blocking(Handle h, bool blocking);
// Windows only (SIO_KEEPALIVE_VALS); a no-op elsewhere.
void set_keepalive_vals(Handle h, bool on, unsigned long time_ms, unsigned long interval_ms);
// Bytes written but not yet sent (waiting for the window, not for an acknowledgement), or -1
// where the platform cannot tell. Growth means the link is slower than what is written.
long long unsent_bytes(Handle h) noexcept;
// Where the platform has no MSG_NOSIGNAL, a write to a dead peer must not raise SIGPIPE either.
void prevent_sigpipe(Handle h) noexcept;

// One system call each: bytes moved, 0 for the end of the stream (receive), -1 for a failure
// (see last_error()). Sends never raise SIGPIPE. A send with wait false takes only what fits
// now, where the platform has such a flag for one call (not Winsock: there it waits as usual).
long long send_some(Handle h, const char* data, std::size_t size, bool wait = true);
// Gathers two buffers into one write, so a packet's header and payload leave together
// without first being copied into one buffer.
long long send_pair(Handle h, const char* first, std::size_t first_size, const char* second,
                    std::size_t second_size, bool wait = true);
long long recv_some(Handle h, char* buffer, std::size_t size, bool peek = false);

enum class Wait { Ready, TimedOut, Failed };
Wait wait_readable(Handle h, double timeout_seconds);
Wait wait_writable(Handle h, double timeout_seconds);

// Wakes a thread out of its wait on sockets at once: a pipe on POSIX, a connected loopback
// socket pair on Windows. Once signalled it stays signalled.
class WakeUp {
public:
    WakeUp() noexcept;
    ~WakeUp();
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    // Any thread.
    void signal() noexcept;
    bool signalled() const noexcept { return _signalled.load(); }
    // Readable once signalled. INVALID_HANDLE when the system could not make one (for instance
    // out of descriptors): waiters then look at signalled() every WAKE_SLICE_MS instead.
    Handle handle() const noexcept { return _read; }

private:
    std::atomic<bool> _signalled{false};
    Handle _read = INVALID_HANDLE;
    Handle _write = INVALID_HANDLE;
};
inline constexpr int WAKE_SLICE_MS = 50;
// A wait of timeout_ms (-1: without limit) shortened so that a wake-up without a handle is seen.
int wake_slice(const WakeUp* wake, int timeout_ms);

struct Watch {
    Handle handle = INVALID_HANDLE; // INVALID_HANDLE: left out of the wait
    bool write = false;             // wait until writable instead of readable
    bool ready = false;             // out: ready, hung up or failed; the next call on it tells which
    bool failed = false;            // out: the system reported an error condition on it
};
// One wait on several handles: the number ready, 0 when timeout_ms ran out (-1: no limit) or a
// signal came first, -1 on failure (see last_error()).
int wait_any(std::span<Watch> watches, int timeout_ms);

// The next three hand the caller a socket it owns and must close.
// SO_REUSEADDR, bind to ip:port (an IPv4 literal), listen.
Handle listen_tcp(const std::string& ip, int port, int backlog);
// A connection waiting on a listening socket, in blocking mode; peer gets "ip:port".
Handle accept_connection(Handle listener, std::string* peer);
// Connects to an IPv4 literal or host name within timeout_s seconds and returns the connected
// socket in blocking mode without timeout. Failures: TimeoutError when the time ran out,
// ConnectionRefusedError when refused, otherwise the system's error (name resolution: OSError).
// Once cancel is signalled the connect gives up at once and returns INVALID_HANDLE, also while
// the name is still being resolved (that lookup is left to finish on its own thread).
Handle connect_tcp(const std::string& host, int port, double timeout_s, const WakeUp* cancel = nullptr);

// "ip:port" of either end; "" when it cannot be read.
std::string peer_name(Handle h);
std::string local_name(Handle h);
// 0 when it cannot be read.
int local_port(Handle h);

// Descriptors this process may still open before the system refuses one; -1 where sockets
// count against no such limit (Windows).
int free_descriptors();
// Raises the soft limit on open descriptors to the hard one, so a flood of connections meets
// the screening's caps long before the system's; false when the system refused.
bool raise_descriptor_limit();

// The local address the system would send from towards remote_ip (a UDP "connect": nothing is
// sent); "" when there is no route.
std::string route_source_address(const std::string& remote_ip, int port);
// This machine's host name; "" on failure.
std::string host_name();
// IPv4 addresses of a name, in the resolver's order, duplicates removed; empty on failure, once
// timeout_s has passed or once cancel is signalled. A resolver that has not answered by then is
// left to finish on its own thread.
std::vector<std::string> resolve_ipv4(const std::string& host, double timeout_s,
                                      const WakeUp* cancel = nullptr);

// What a resolver answers for a name: getaddrinfo's code (0 when resolved) and IPv4 literals.
struct NameAnswer {
    int rc = 0;
    std::vector<std::string> ips;
};
using Resolver = std::function<NameAnswer(const std::string& host)>;
// Tests only: every lookup started from now on asks this instead of the system (an address
// literal is never asked); an empty one restores the system's. It runs on a lookup's own
// thread, possibly after its caller has given up.
void set_resolver(Resolver resolver);
// Tests only: runs on the connecting thread each time a connect has sent its request and starts
// waiting for the answer; an empty one removes it.
void set_connect_wait_hook(std::function<void()> hook);

} // namespace sockets
