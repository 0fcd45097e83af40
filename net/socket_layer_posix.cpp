// The socket layer on BSD sockets (Linux, macOS).
#include "net/socket_layer.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "net/net_error.h"
#include "net/socket_layer_shared.h"

namespace sockets {

namespace {

using internal::throw_last;

#ifdef MSG_NOSIGNAL
// With this flag a send to a dead peer fails with EPIPE; without it the system would raise
// SIGPIPE, whose default action ends the process.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
// Nothing can be asked for per call here, so the signal has to be turned off on the socket itself;
// see prevent_sigpipe.
constexpr int SEND_FLAGS = 0;
#endif

#ifdef SOCK_CLOEXEC
// Child processes must not inherit a connection: it would keep the connection open after we close it.
constexpr int SOCKET_FLAGS = SOCK_CLOEXEC;
#else
constexpr int SOCKET_FLAGS = 0;
#endif

// Every Option has a row, also where the platform lacks it: then the last flag is false and level
// and name are unused zeros. The extra 1000 on TCP_RXT_CONNDROPTIME is there because
// Option::UserTimeout is in milliseconds and that system option in seconds.
constexpr internal::OptionSpec OPTIONS[] = {
    {Option::NoDelay, IPPROTO_TCP, TCP_NODELAY, true},
    {Option::SendBuffer, SOL_SOCKET, SO_SNDBUF, true},
    {Option::ReceiveBuffer, SOL_SOCKET, SO_RCVBUF, true},
    {Option::KeepAlive, SOL_SOCKET, SO_KEEPALIVE, true},
#ifdef TCP_KEEPIDLE
    {Option::KeepIdle, IPPROTO_TCP, TCP_KEEPIDLE, true},
#else
    {Option::KeepIdle, 0, 0, false},
#endif
#ifdef TCP_KEEPINTVL
    {Option::KeepInterval, IPPROTO_TCP, TCP_KEEPINTVL, true},
#else
    {Option::KeepInterval, 0, 0, false},
#endif
#ifdef TCP_KEEPCNT
    {Option::KeepCount, IPPROTO_TCP, TCP_KEEPCNT, true},
#else
    {Option::KeepCount, 0, 0, false},
#endif
    {Option::ReuseAddress, SOL_SOCKET, SO_REUSEADDR, true},
#if defined(TCP_USER_TIMEOUT)
    {Option::UserTimeout, IPPROTO_TCP, TCP_USER_TIMEOUT, true},
#elif defined(TCP_RXT_CONNDROPTIME)
    {Option::UserTimeout, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, true, 1000},
#else
    {Option::UserTimeout, 0, 0, false},
#endif
};

// EAGAIN and EWOULDBLOCK are the same number on Linux and macOS; both are listed because POSIX
// lets them differ. ETIMEDOUT shares their kind, so code that must tell a full send buffer from a
// lost connection has to use is_send_timeout on the number instead.
constexpr internal::KindSpec KINDS[] = {
    // Our blocking sockets only report EAGAIN when their SO_RCVTIMEO/SO_SNDTIMEO ran out.
    {EAGAIN, SocketErrorKind::TimeoutError},
    {EWOULDBLOCK, SocketErrorKind::TimeoutError},
    {ETIMEDOUT, SocketErrorKind::TimeoutError},
    {ECONNRESET, SocketErrorKind::ConnectionResetError},
    {ECONNABORTED, SocketErrorKind::ConnectionAbortedError},
    {EPIPE, SocketErrorKind::BrokenPipeError},
    {ESHUTDOWN, SocketErrorKind::BrokenPipeError},
    {ECONNREFUSED, SocketErrorKind::ConnectionRefusedError},
};

// One freeaddrinfo call releases the whole linked list, so only its head is owned and the entries
// must not be used after that owner is gone.
struct FreeAddrInfo {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, FreeAddrInfo>;

// IPv4 stream addresses of host; *rc is getaddrinfo's result, the list is empty on failure.
AddrInfoList lookup(const std::string& host, const char* service, int* rc) {
    addrinfo hints{};
    // Restricting the family is what lets callers treat each ai_addr as a sockaddr_in.
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo would list the same address once per type, and connect_tcp
    // would try it repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    *rc = ::getaddrinfo(host.c_str(), service, &hints, &found);
    return AddrInfoList(*rc == 0 ? found : nullptr);
}

Socket make_socket(int type) {
    // The close-on-exec flag travels in the type argument, so there is no moment in which another
    // thread's fork and exec could inherit the socket.
    const int s = ::socket(AF_INET, type | SOCKET_FLAGS, 0);
    if (s < 0) throw_last();
    return Socket(s);
}

std::string format_address(const sockaddr_in& addr) {
    unsigned char ip[4];
    std::memcpy(ip, &addr.sin_addr, sizeof ip);
    return internal::format_address(ip, ntohs(addr.sin_port));
}

// Callers check the port's range first: the cast keeps just the low 16 bits, so 65537 would
// silently become port 1. A host name is not looked up here but answers false.
bool parse_ipv4(const std::string& ip, int port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<std::uint16_t>(port));
    return ::inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

std::string read_name(Handle h, bool peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    const int rc = peer ? ::getpeername(h, sa, &len) : ::getsockname(h, sa, &len);
    if (rc != 0 || addr.sin_family != AF_INET) return {};
    return format_address(addr);
}

void set_raw_option(Handle h, int level, int name, const void* value, socklen_t size) {
    if (::setsockopt(h, level, name, value, size) != 0) throw_last();
}

// Zero or negative seconds leave tv all zero, which the system reads as "block without a timeout".
// 2.5 becomes 2 s and 500000 us; a positive time under a microsecond is cut to zero and then
// raised to 1 us so that it does not turn into an endless wait.
void set_one_timeout(Handle h, int name, double seconds) {
    timeval tv{};
    if (seconds > 0) {
        tv.tv_sec = time_t(seconds);
        tv.tv_usec = suseconds_t((seconds - double(tv.tv_sec)) * 1e6);
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1; // zero would mean "no timeout"
    }
    set_raw_option(h, SOL_SOCKET, name, &tv, sizeof tv);
}

// finish_connect's answer when the connect was cancelled; error numbers are positive.
constexpr int CANCELLED = -1;

// Waits for a connect in progress: 0 once connected, CANCELLED, else the error number.
int finish_connect(Handle h, const internal::Deadline& deadline, const WakeUp* cancel) {
    // wait_any returns 0 for a time-out, a signal and an expired slice alike, so each round looks
    // again at the cancel flag and the deadline instead of interpreting the 0. Cancel comes first
    // and wins when both apply.
    for (;;) {
        if (cancel && cancel->signalled()) return CANCELLED;
        if (deadline.passed()) return ETIMEDOUT;
        // Without a cancel, or with one that has no handle, the second entry is INVALID_HANDLE and
        // wait_any leaves it out; wake_slice then keeps the wait short enough to notice the flag.
        Watch watches[2] = {{h, true}, {cancel ? cancel->handle() : INVALID_HANDLE}};
        const int ready = wait_any(watches, wake_slice(cancel, deadline.poll_ms()));
        if (ready < 0) return errno;
        // If only the wake-up became readable, the loop goes round and returns CANCELLED at the
        // top.
        if (watches[0].ready) break;
    }
    // Being writable only says that the attempt is over, not that it worked. SO_ERROR holds the
    // outcome: 0 when connected, else the number that connect would have failed with.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(h, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno;
    return so_error;
}

#if !defined(__linux__)
// Reads the flags first because setting them replaces the whole set. get and set must be a
// matching pair: F_GETFD with F_SETFD, or F_GETFL with F_SETFL.
void set_flag(int fd, int get, int set, int flag) {
    const int flags = ::fcntl(fd, get, 0);
    if (flags >= 0) ::fcntl(fd, set, flags | flag);
}
#endif

} // namespace

namespace internal {

std::span<const OptionSpec> option_table() {
    return OPTIONS;
}

std::span<const KindSpec> kind_table() {
    return KINDS;
}

SocketError invalid_argument(const std::string& message) {
    return SocketError(SocketErrorKind::OSError, EINVAL, message);
}

void set_int_option(Handle h, int level, int name, int value) {
    set_raw_option(h, level, name, &value, sizeof value);
}

// Hands back poll's own result: 1 when ready, 0 on time-out, -1 with errno set. An interrupted
// wait is not retried here, so the caller has to deal with EINTR. Hang-ups and errors count as
// ready too, since poll reports them unasked.
int poll_once(Handle h, PollFor what, int timeout_ms) {
    pollfd fd{};
    fd.fd = h;
    fd.events = what == PollFor::Read ? POLLIN : POLLOUT;
    return ::poll(&fd, 1, timeout_ms);
}

} // namespace internal

// errno belongs to the calling thread and later calls may overwrite it, so read it right after the
// call that failed.
int last_error() {
    return errno;
}

std::string error_text(int code) {
    return std::strerror(code);
}

bool is_interrupted(int code) {
    return code == EINTR;
}

bool is_send_timeout(int code) {
    // ETIMEDOUT is not among them: that is the system giving the connection up.
    return code == EAGAIN || code == EWOULDBLOCK;
}

Socket create_tcp() {
    return make_socket(SOCK_STREAM);
}
Socket create_udp() {
    return make_socket(SOCK_DGRAM);
}

void close(Handle h) noexcept {
    // A default-made or released Socket and a WakeUp without a pipe all pass INVALID_HANDLE here.
    // The leading :: on the call below is needed: a plain close would find this function again.
    if (h == INVALID_HANDLE) return;
    ::close(h);
}

// Ends the traffic but keeps the descriptor, which its owner must still close.
bool shutdown_both(Handle h) noexcept {
    return ::shutdown(h, SHUT_RDWR) == 0;
}

void set_receive_timeout(Handle h, double seconds) {
    set_one_timeout(h, SO_RCVTIMEO, seconds);
}

void set_send_timeout(Handle h, double seconds) {
    set_one_timeout(h, SO_SNDTIMEO, seconds);
}

void set_blocking(Handle h, bool blocking) {
    const int flags = ::fcntl(h, F_GETFL, 0);
    if (flags < 0) throw_last();
    // Changes only O_NONBLOCK and keeps the other status flags; when the mode is already right,
    // the second system call is skipped.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && ::fcntl(h, F_SETFL, wanted) != 0) throw_last();
}

void set_keepalive_vals(Handle, bool, unsigned long, unsigned long) {}

void prevent_sigpipe(Handle h) noexcept {
#if defined(SO_NOSIGPIPE)
    // Where SO_NOSIGPIPE exists it covers every later write on the socket, including those that
    // pass no flag. Elsewhere the flag in SEND_FLAGS does the work for each send.
    const int one = 1;
    ::setsockopt(h, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
    (void)h;
#endif
}

WakeUp::WakeUp() noexcept {
    // When no pipe can be made, both handles stay INVALID_HANDLE and the object still works
    // through its flag alone.
    int fds[2];
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
#else
    if (::pipe(fds) != 0) return;
    for (const int fd : fds) {
        set_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC);
        set_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK);
    }
#endif
    _read = fds[0];
    _write = fds[1];
}

// The WakeUp must outlive every wait on its handle: once closed, the descriptor's number may be
// given to an unrelated file or socket.
WakeUp::~WakeUp() {
    close(_read);
    close(_write);
}

void WakeUp::signal() noexcept {
    // Only the first signal gets past the exchange, so at most one byte is ever written and the
    // pipe cannot fill up. The flag is set before the write, so a thread woken by the pipe already
    // finds signalled() true.
    if (_signalled.exchange(true) || _write == INVALID_HANDLE) return;
    // One byte, never read: the read end stays readable for every later wait.
    const char one = 1;
    while (::write(_write, &one, 1) < 0 && errno == EINTR) {
    }
}

int wait_any(std::span<Watch> watches, int timeout_ms) {
    // fds and of grow in step, so fds[i] belongs to *of[i] even when unused watches were left out.
    // With nothing to watch, poll simply sleeps for the timeout.
    std::vector<pollfd> fds;
    std::vector<Watch*> of;
    for (Watch& w : watches) {
        w.ready = false;
        if (w.handle == INVALID_HANDLE) continue;
        fds.push_back(pollfd{w.handle, short(w.write ? POLLOUT : POLLIN), 0});
        of.push_back(&w);
    }
    const int rc = ::poll(fds.data(), nfds_t(fds.size()), timeout_ms);
    // An interrupted wait looks like a time-out, although less time may have passed; callers must
    // check their own clock, as finish_connect does.
    if (rc < 0) return errno == EINTR ? 0 : -1;
    for (std::size_t i = 0; i < fds.size(); ++i)
        of[i]->ready = fds[i].revents != 0;
    return rc;
}

long long send_some(Handle h, const char* data, std::size_t size, bool wait) {
    // MSG_DONTWAIT affects this one call, so the socket stays in blocking mode for everyone else
    // who uses it.
    return ::send(h, data, size, SEND_FLAGS | (wait ? 0 : MSG_DONTWAIT));
}

// The result counts across both buffers and may fall short of their sum: with a header of 4 and a
// payload of 100 bytes, 54 means that the header and 50 payload bytes went out. The caller has to
// send the rest.
long long send_pair(Handle h, const char* first, std::size_t first_size, const char* second,
                    std::size_t second_size, bool wait) {
    iovec parts[2];
    parts[0].iov_base = const_cast<char*>(first);
    parts[0].iov_len = first_size;
    parts[1].iov_base = const_cast<char*>(second);
    parts[1].iov_len = second_size;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    return ::sendmsg(h, &message, SEND_FLAGS | (wait ? 0 : MSG_DONTWAIT));
}

long long recv_some(Handle h, char* buffer, std::size_t size, bool peek) {
    return ::recv(h, buffer, size, peek ? MSG_PEEK : 0);
}

Handle listen_tcp(const std::string& ip, int port, int backlog) {
    internal::check_port(port);
    sockaddr_in addr{};
    if (!parse_ipv4(ip, port, &addr)) throw internal::invalid_argument("not an IPv4 address: " + ip);
    Socket s = create_tcp();
    // Must come before bind to have an effect. It lets a restarted server take its port again
    // while old connections on it are still in TIME_WAIT.
    set_option(s.get(), Option::ReuseAddress, 1);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_last();
    if (::listen(s.get(), backlog) != 0) throw_last();
    // Up to here each throw closes the socket through s; release keeps that from happening on
    // success.
    return s.release();
}

Handle accept_connection(Handle listener, std::string* peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
#if defined(__linux__)
    const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
#else
    const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&addr), &len);
#endif
    if (accepted < 0) throw_last();
    // Owned before anything else can throw, so a failing set_blocking does not leak the
    // descriptor.
    Socket s(accepted);
    // On macOS an accepted socket takes over the listener's non-blocking mode, on Linux it does
    // not; setting it gives the same result on both.
    set_blocking(s.get(), true);
    if (peer) *peer = format_address(addr);
    return s.release();
}

Handle connect_tcp(const std::string& host, int port, double timeout_s, const WakeUp* cancel) {
    internal::check_port(port);
    const internal::Deadline deadline(timeout_s);

    int rc = 0;
    const AddrInfoList found = lookup(host, std::to_string(port).c_str(), &rc);
    if (cancel && cancel->signalled()) return INVALID_HANDLE;
    if (rc != 0 || !found)
        throw SocketError(SocketErrorKind::OSError, rc,
                          rc == EAI_SYSTEM ? error_text(errno) : ::gai_strerror(rc));

    // Remembers why the latest address failed; only that error is reported once all of them have
    // been tried.
    int failure = ETIMEDOUT;
    for (const addrinfo* ai = found.get(); ai; ai = ai->ai_next) {
        // Each address gets a new socket, since one whose connect failed cannot be relied on for
        // another try. The old one closes at the end of its round.
        Socket s;
        try {
            s = create_tcp();
            // Non-blocking makes connect return at once, so finish_connect can do the waiting and
            // watch the deadline and cancel meanwhile.
            set_blocking(s.get(), false);
        } catch (const SocketError& e) {
            failure = e.code();
            continue;
        }
        int err = 0;
        if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            // An interrupted connect carries on in the background just like one in progress. It
            // must be waited for, as calling connect again would only report EALREADY.
            if (err == EINPROGRESS || err == EINTR) err = finish_connect(s.get(), deadline, cancel);
        }
        if (err == CANCELLED) return INVALID_HANDLE;
        if (err == 0) {
            set_blocking(s.get(), true);
            return s.release();
        }
        failure = err;
        if (err == ETIMEDOUT) break; // the whole time is spent; later addresses would get none
    }
    throw socket_error_from_code(failure);
}

std::string peer_name(Handle h) {
    return read_name(h, true);
}
std::string local_name(Handle h) {
    return read_name(h, false);
}

// Tells the port the system picked when the socket was bound to port 0.
int local_port(Handle h) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(h, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

std::string route_source_address(const std::string& remote_ip, int port) {
    sockaddr_in addr{};
    if (!internal::valid_port(port) || !parse_ipv4(remote_ip, port, &addr)) return {};
    Socket s;
    try {
        s = create_udp();
    } catch (const SocketError&) {
        return {};
    }
    // A UDP connect only picks the route and the source address; no datagram leaves.
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
    return internal::ip_part(local_name(s.get()));
}

std::string host_name() {
    // The last byte is kept out of the call and stays zero, so a name cut off for length is still
    // terminated.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::vector<std::string> resolve_ipv4(const std::string& host) {
    std::vector<std::string> out;
    int rc = 0;
    // Without a service the port in each entry is 0; it is cut off again below. A failed lookup
    // gives an empty list, so the loop does not run and the result is empty.
    const AddrInfoList found = lookup(host, nullptr, &rc);
    for (const addrinfo* ai = found.get(); ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        const auto* addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        internal::append_unique(out, internal::ip_part(format_address(*addr)));
    }
    return out;
}

} // namespace sockets
