// The socket layer on Winsock 2.
#include "net/socket_layer.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Keeps windows.h from defining min and max macros over the standard ones.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h, which would otherwise bring in the old Winsock 1 declarations.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>
#include <windows.h>

#include "net/net_error.h"
#include "net/socket_layer_shared.h"

namespace sockets {

namespace {

using internal::throw_last;

// Winsock counts bytes in int and ULONG. One call moves at most 1 GiB, well inside both; every
// caller already loops over short reads and writes.
constexpr std::size_t MAX_CALL_BYTES = 0x40000000;

// Must be applied before narrowing to int: 3 GiB cast directly would come out negative, whereas
// here it becomes 1 GiB and the caller's loop sends the rest.
std::size_t clamp_call(std::size_t size) {
    return size > MAX_CALL_BYTES ? MAX_CALL_BYTES : size;
}

// Handle is a plain integer so that the header needs no Winsock include. INVALID_HANDLE has the
// same bits as INVALID_SOCKET, so the cast keeps "no socket" intact in both directions.
SOCKET native(Handle h) {
    return static_cast<SOCKET>(h);
}

// Winsock must be started once per process before any other call.
void ensure_started() {
    // A static local is initialised once even when several threads arrive together; the others
    // wait until WSAStartup has returned. A failure is not reported here but shows up as
    // WSANOTINITIALISED in the socket calls that follow.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

// Options that the SDK headers do not define keep a row marked false, so every Option can be
// found. The 1000 on TCP_MAXRT is there because Option::UserTimeout is in milliseconds and
// TCP_MAXRT in seconds.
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
#ifdef TCP_MAXRT
    {Option::UserTimeout, IPPROTO_TCP, TCP_MAXRT, true, 1000},
#else
    {Option::UserTimeout, 0, 0, false},
#endif
};

// A blocking Winsock call whose SO_RCVTIMEO or SO_SNDTIMEO ran out reports WSAETIMEDOUT, so that
// one row covers time-outs of reads and writes. Winsock has no EPIPE; writing after a shutdown
// gives WSAESHUTDOWN.
constexpr internal::KindSpec KINDS[] = {
    {WSAECONNRESET, SocketErrorKind::ConnectionResetError},
    {WSAECONNABORTED, SocketErrorKind::ConnectionAbortedError},
    {WSAETIMEDOUT, SocketErrorKind::TimeoutError},
    {WSAESHUTDOWN, SocketErrorKind::BrokenPipeError},
    {WSAECONNREFUSED, SocketErrorKind::ConnectionRefusedError},
};

struct FreeAddrInfo {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, FreeAddrInfo>;

// IPv4 stream addresses of host; *rc is getaddrinfo's result, the list is empty on failure.
AddrInfoList lookup(const std::string& host, const char* service, int* rc) {
    addrinfo hints{};
    // IPv4 only, because callers read each ai_addr as a sockaddr_in; one socket type only, because
    // otherwise an address may be listed several times.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    *rc = ::getaddrinfo(host.c_str(), service, &hints, &found);
    return AddrInfoList(*rc == 0 ? found : nullptr);
}

Socket make_socket(int type) {
    // Starting Winsock here covers everyone who begins by creating a socket. Functions that call
    // Winsock before that, such as connect_tcp and host_name, have to start it themselves.
    ensure_started();
    const SOCKET s = ::socket(AF_INET, type, 0);
    if (s == INVALID_SOCKET) throw_last();
    return Socket(static_cast<Handle>(s));
}

std::string format_address(const sockaddr_in& addr) {
    unsigned char ip[4];
    // The address is stored in network byte order, so its four bytes can be taken as they lie in
    // memory; only the port has to be swapped.
    std::memcpy(ip, &addr.sin_addr, sizeof ip);
    return internal::format_address(ip, ntohs(addr.sin_port));
}

bool parse_ipv4(const std::string& ip, int port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    // Keeps the low 16 bits only, so the range must have been checked before; local_port's result
    // always fits.
    out->sin_port = htons(static_cast<std::uint16_t>(port));
    return ::inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

std::string read_name(Handle h, bool peer) {
    // Stays zeroed if the call fails. A socket that is not connected has no peer name and ends in
    // the empty string below.
    sockaddr_in addr{};
    int len = int(sizeof addr);
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    const int rc = peer ? ::getpeername(native(h), sa, &len) : ::getsockname(native(h), sa, &len);
    if (rc != 0 || addr.sin_family != AF_INET) return {};
    return format_address(addr);
}

void set_raw_option(Handle h, int level, int name, const void* value, int size) {
    if (::setsockopt(native(h), level, name, static_cast<const char*>(value), size) != 0) throw_last();
}

void set_one_timeout(Handle h, int name, double seconds) {
    // Windows takes these time-outs as whole milliseconds in a DWORD, not as a timeval. Rounding
    // up matters: 0.0004 s becomes 1 ms, where cutting it off would give 0, which means no timeout
    // at all. 2.5 s becomes 2500.
    const DWORD ms = seconds <= 0 ? 0 : DWORD(std::ceil(seconds * 1000.0));
    set_raw_option(h, SOL_SOCKET, name, &ms, int(sizeof ms));
}

// finish_connect's answer when the connect was cancelled; error numbers are positive.
constexpr int CANCELLED = -1;

// Waits for a connect in progress: 0 once connected, CANCELLED, else the error number.
int finish_connect(Handle h, const internal::Deadline& deadline, const WakeUp* cancel) {
    // A return of 0 from wait_any does not say why it came back, so every round checks the cancel
    // flag and then the deadline before waiting again.
    for (;;) {
        if (cancel && cancel->signalled()) return CANCELLED;
        if (deadline.passed()) return WSAETIMEDOUT;
        Watch watches[2] = {{h, true}, {cancel ? cancel->handle() : INVALID_HANDLE}};
        const int ready = wait_any(watches, wake_slice(cancel, deadline.poll_ms()));
        if (ready < 0) return WSAGetLastError();
        // When the connect and the wake-up are ready in the same round, the connect's own result
        // is returned.
        if (watches[0].ready) break;
    }
    // Ready means that the attempt has ended either way; SO_ERROR tells whether it succeeded (0)
    // or why it failed.
    int so_error = 0;
    int len = int(sizeof so_error);
    if (::getsockopt(native(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0)
        return WSAGetLastError();
    return so_error;
}

} // namespace

namespace internal {

std::span<const OptionSpec> option_table() {
    return OPTIONS;
}

std::span<const KindSpec> kind_table() {
    return KINDS;
}

SocketError invalid_argument(const std::string& message) {
    return SocketError(SocketErrorKind::OSError, WSAEINVAL, message);
}

void set_int_option(Handle h, int level, int name, int value) {
    set_raw_option(h, level, name, &value, int(sizeof value));
}

// Returns WSAPoll's result unchanged: 1 when ready or failed, 0 on time-out, SOCKET_ERROR (-1)
// when the call itself failed.
int poll_once(Handle h, PollFor what, int timeout_ms) {
    WSAPOLLFD fd{};
    fd.fd = native(h);
    fd.events = SHORT(what == PollFor::Read ? POLLIN : POLLOUT);
    return ::WSAPoll(&fd, 1, timeout_ms);
}

} // namespace internal

// Winsock does not set errno. Its error is kept per thread and may be replaced by the next call,
// so read it first thing after a failure.
int last_error() {
    return WSAGetLastError();
}

std::string error_text(int code) {
    char text[512] = {};
    // IGNORE_INSERTS is needed because some system messages contain placeholders such as %1 and no
    // arguments are passed for them. For an unknown code n is 0, and the text becomes "error " and
    // the number.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   DWORD(code), 0, text, DWORD(sizeof text), nullptr);
    std::string s(text, n);
    // System messages end in a line break, which would split the line they are quoted in.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s.empty() ? "error " + std::to_string(code) : s;
}

bool is_interrupted(int code) {
    return code == WSAEINTR;
}

bool is_send_timeout(int code) {
    // WSAETIMEDOUT has to count here, since that is how a blocking write reports that its
    // SO_SNDTIMEO ran out.
    return code == WSAETIMEDOUT || code == WSAEWOULDBLOCK;
}

Socket create_tcp() {
    return make_socket(SOCK_STREAM);
}
Socket create_udp() {
    return make_socket(SOCK_DGRAM);
}

void close(Handle h) noexcept {
    // Lets empty owners be destroyed without a system call. A SOCKET is no C runtime file
    // descriptor, so it takes closesocket and not close.
    if (h == INVALID_HANDLE) return;
    ::closesocket(native(h));
}

bool shutdown_both(Handle h) noexcept {
    return ::shutdown(native(h), SD_BOTH) == 0;
}

void set_receive_timeout(Handle h, double seconds) {
    set_one_timeout(h, SO_RCVTIMEO, seconds);
}

void set_send_timeout(Handle h, double seconds) {
    set_one_timeout(h, SO_SNDTIMEO, seconds);
}

void set_blocking(Handle h, bool blocking) {
    // FIONBIO sets the mode outright: any value but zero means non-blocking. There are no other
    // flags to read and preserve.
    u_long nonblocking = blocking ? 0 : 1;
    if (::ioctlsocket(native(h), FIONBIO, &nonblocking) != 0) throw_last();
}

void set_keepalive_vals(Handle h, bool on, unsigned long time_ms, unsigned long interval_ms) {
    // Switch, idle time and probe interval are set together in one call, both times in
    // milliseconds.
    tcp_keepalive vals{};
    vals.onoff = on ? 1 : 0;
    vals.keepalivetime = time_ms;
    vals.keepaliveinterval = interval_ms;
    // Not used afterwards, but WSAIoctl demands a place for the byte count when no OVERLAPPED is
    // given.
    DWORD returned = 0;
    if (::WSAIoctl(native(h), SIO_KEEPALIVE_VALS, &vals, DWORD(sizeof vals), nullptr, 0, &returned, nullptr,
                   nullptr) != 0)
        throw_last();
}

// Winsock raises no SIGPIPE.
void prevent_sigpipe(Handle) noexcept {}

WakeUp::WakeUp() noexcept {
    // Winsock polls only sockets, so the pair is a loopback connection made through a
    // listener that lives only for this.
    try {
        // Port 0 lets the system pick a free port, which local_port then reads back for the
        // connect.
        Socket listener(listen_tcp("127.0.0.1", 0, 1));
        sockaddr_in addr{};
        parse_ipv4("127.0.0.1", local_port(listener.get()), &addr);
        Socket writer = create_tcp();
        // This blocking connect completes as soon as the listener's queue takes it, before accept
        // is called, so one thread can make both ends without waiting for itself.
        if (::connect(native(writer.get()), reinterpret_cast<const sockaddr*>(&addr), int(sizeof addr)) != 0)
            return;
        std::string peer;
        Socket reader(accept_connection(listener.get(), &peer));
        // Another local program could have connected first; only our own end will do.
        if (peer != local_name(writer.get())) return;
        // Handed over only once everything has worked. On every earlier exit the Socket objects
        // close what was opened and both members stay INVALID_HANDLE, so the two are either both
        // usable or both not.
        _read = reader.release();
        _write = writer.release();
    } catch (const SocketError&) {
        // No handle: waiters fall back to short slices.
    }
}

WakeUp::~WakeUp() {
    close(_read);
    close(_write);
}

void WakeUp::signal() noexcept {
    // The exchange lets one caller through, so a single byte is sent however often signal is
    // called. As the flag is set first, whoever wakes from the socket finds signalled() already
    // true.
    if (_signalled.exchange(true) || _write == INVALID_HANDLE) return;
    // One byte, never read: the read end stays readable for every later wait.
    const char one = 1;
    ::send(native(_write), &one, 1, 0);
}

int wait_any(std::span<Watch> watches, int timeout_ms) {
    std::vector<WSAPOLLFD> fds;
    std::vector<Watch*> of;
    for (Watch& w : watches) {
        // Cleared also for entries left out of the wait, so a reused array carries no result over
        // from an earlier call.
        w.ready = false;
        if (w.handle == INVALID_HANDLE) continue;
        WSAPOLLFD fd{};
        fd.fd = native(w.handle);
        fd.events = SHORT(w.write ? POLLOUT : POLLIN);
        fds.push_back(fd);
        of.push_back(&w);
    }
    // Happens when every handle is INVALID_HANDLE, for instance with only a WakeUp that has none.
    // Nothing can end the Sleep early, so the caller must pass a time shortened by wake_slice to
    // notice the signal.
    if (fds.empty()) {
        // WSAPoll refuses an empty set.
        ::Sleep(timeout_ms < 0 ? INFINITE : DWORD(timeout_ms));
        return 0;
    }
    const int rc = ::WSAPoll(fds.data(), ULONG(fds.size()), timeout_ms);
    // An interrupted wait counts as nothing ready; the caller looks at its own conditions and
    // waits again.
    if (rc == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
    for (std::size_t i = 0; i < fds.size(); ++i)
        of[i]->ready = fds[i].revents != 0;
    return rc;
}

// Winsock has no flag for a single call that does not wait; the write's own time-out bounds it.
long long send_some(Handle h, const char* data, std::size_t size, bool) {
    const int n = ::send(native(h), data, int(clamp_call(size)), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

long long send_pair(Handle h, const char* first, std::size_t first_size, const char* second,
                    std::size_t second_size, bool) {
    WSABUF parts[2];
    parts[0].buf = const_cast<char*>(first);
    parts[0].len = ULONG(clamp_call(first_size));
    parts[1].buf = const_cast<char*>(second);
    parts[1].len = ULONG(clamp_call(second_size));
    DWORD sent = 0;
    // Without an OVERLAPPED the call finishes before it returns, so sent is final and parts may
    // live on the stack. The count covers both buffers together and may be short.
    const int rc = ::WSASend(native(h), parts, 2, &sent, 0, nullptr, nullptr);
    return rc == SOCKET_ERROR ? -1 : (long long)sent;
}

long long recv_some(Handle h, char* buffer, std::size_t size, bool peek) {
    // With MSG_PEEK the bytes stay queued, so the next read returns them again from the start.
    const int n = ::recv(native(h), buffer, int(clamp_call(size)), peek ? MSG_PEEK : 0);
    return n == SOCKET_ERROR ? -1 : n;
}

Handle listen_tcp(const std::string& ip, int port, int backlog) {
    internal::check_port(port);
    sockaddr_in addr{};
    if (!parse_ipv4(ip, port, &addr)) throw internal::invalid_argument("not an IPv4 address: " + ip);
    Socket s = create_tcp();
    // Has to be set before bind. If this or a later step throws, s closes the socket.
    set_option(s.get(), Option::ReuseAddress, 1);
    if (::bind(native(s.get()), reinterpret_cast<const sockaddr*>(&addr), int(sizeof addr)) != 0)
        throw_last();
    if (::listen(native(s.get()), backlog) != 0) throw_last();
    return s.release();
}

Handle accept_connection(Handle listener, std::string* peer) {
    sockaddr_in addr{};
    int len = int(sizeof addr);
    const SOCKET accepted = ::accept(native(listener), reinterpret_cast<sockaddr*>(&addr), &len);
    if (accepted == INVALID_SOCKET) throw_last();
    // Takes ownership before set_blocking, which may throw.
    Socket s(static_cast<Handle>(accepted));
    // Winsock gives an accepted socket the listener's properties, so blocking mode is set
    // explicitly and does not depend on how the caller runs its listener.
    set_blocking(s.get(), true);
    if (peer) *peer = format_address(addr);
    return s.release();
}

Handle connect_tcp(const std::string& host, int port, double timeout_s, const WakeUp* cancel) {
    internal::check_port(port);
    // The name lookup below comes before the first create_tcp and would fail if Winsock had not
    // been started.
    ensure_started();
    const internal::Deadline deadline(timeout_s);

    int rc = 0;
    const AddrInfoList found = lookup(host, std::to_string(port).c_str(), &rc);
    if (cancel && cancel->signalled()) return INVALID_HANDLE;
    // On Windows getaddrinfo returns ordinary Winsock error numbers, so error_text can describe
    // them.
    if (rc != 0 || !found) throw SocketError(SocketErrorKind::OSError, rc, error_text(rc));

    // Overwritten by each address that fails, so the error thrown at the end is that of the last
    // one tried.
    int failure = WSAETIMEDOUT;
    for (const addrinfo* ai = found.get(); ai; ai = ai->ai_next) {
        Socket s;
        try {
            s = create_tcp();
            // With a blocking socket connect would wait by the system's own clock, and neither the
            // deadline nor cancel could end it.
            set_blocking(s.get(), false);
        } catch (const SocketError& e) {
            // No socket for this address; the next one is still tried, and this error is thrown
            // only if nothing later replaces it.
            failure = e.code();
            continue;
        }
        int err = 0;
        if (::connect(native(s.get()), ai->ai_addr, int(ai->ai_addrlen)) != 0) {
            err = WSAGetLastError();
            // A non-blocking connect in progress reports WSAEWOULDBLOCK here.
            if (err == WSAEWOULDBLOCK || err == WSAEINTR) err = finish_connect(s.get(), deadline, cancel);
        }
        if (err == CANCELLED) return INVALID_HANDLE;
        if (err == 0) {
            // Undoes the mode used for connecting, as the caller is promised a blocking socket.
            set_blocking(s.get(), true);
            return s.release();
        }
        failure = err;
        if (err == WSAETIMEDOUT) break; // the whole time is spent; later addresses would get none
    }
    throw socket_error_from_code(failure);
}

std::string peer_name(Handle h) {
    return read_name(h, true);
}
std::string local_name(Handle h) {
    return read_name(h, false);
}

// For a socket bound to port 0 this is the port the system chose; WakeUp relies on that to reach
// its own listener.
int local_port(Handle h) {
    sockaddr_in addr{};
    int len = int(sizeof addr);
    if (::getsockname(native(h), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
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
    if (::connect(native(s.get()), reinterpret_cast<const sockaddr*>(&addr), int(sizeof addr)) != 0)
        return {};
    // The local name comes as "ip:port"; the port is just a temporary one that the system
    // assigned, so only the address is kept.
    return internal::ip_part(local_name(s.get()));
}

std::string host_name() {
    // gethostname is a Winsock call too, and no socket is created here that would have started it.
    ensure_started();
    // One byte more than the call may fill, so the text always ends in a zero.
    char name[256] = {};
    if (::gethostname(name, int(sizeof name) - 1) != 0) return {};
    return name;
}

std::vector<std::string> resolve_ipv4(const std::string& host) {
    ensure_started();
    std::vector<std::string> out;
    int rc = 0;
    const AddrInfoList found = lookup(host, nullptr, &rc);
    for (const addrinfo* ai = found.get(); ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        const auto* addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        // The same address may be listed more than once; its first place in the resolver's order
        // is kept.
        internal::append_unique(out, internal::ip_part(format_address(*addr)));
    }
    return out;
}

} // namespace sockets
