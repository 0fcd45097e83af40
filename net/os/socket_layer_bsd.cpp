// The socket layer's calls that Winsock and BSD sockets have in common, for every platform.
#include "net/socket_layer.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "net/net_error.h"
#include "net/os/socket_layer_shared.h"
#include "net/os/socket_native.h"

namespace sockets {

namespace {

using internal::throw_last;
using native::raw;
using native::SockLen;

// An option the platform lacks keeps a row with defined false. find_option in
// socket_layer_shared.cpp then returns null, so set_option throws instead of handing level 0 and
// name 0 to setsockopt. Rows that leave out the divisor get 1, so their values pass unchanged.
constexpr internal::OptionRow OPTIONS[] = {
    {Option::NoDelay, IPPROTO_TCP, TCP_NODELAY, true},
    {Option::SendBuffer, SOL_SOCKET, SO_SNDBUF, true},
    {Option::ReceiveBuffer, SOL_SOCKET, SO_RCVBUF, true},
    {Option::KeepAlive, SOL_SOCKET, SO_KEEPALIVE, true},
#ifdef TCP_KEEPIDLE
    {Option::KeepIdle, IPPROTO_TCP, TCP_KEEPIDLE, true},
#elif defined(TCP_KEEPALIVE) && !defined(_WIN32)
    // macOS's name for the idle time (Winsock's TCP_KEEPALIVE is refused before Windows 10).
    {Option::KeepIdle, IPPROTO_TCP, TCP_KEEPALIVE, true},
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
    native::USER_TIMEOUT,
};

struct FreeAddrInfo {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, FreeAddrInfo>;

// What a lookup found: getaddrinfo's code and the IPv4 addresses, in the resolver's order.
struct Found {
    int rc = 0;
    std::vector<sockaddr_in> addrs;
};

// Copies the addresses out, so the answer outlives the list that system_lookup frees on return. A
// null list, as after a failed lookup, gives no addresses but keeps rc.
Found found_in(int rc, const addrinfo* list) {
    Found out{rc, {}};
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        // The length test makes sure a whole sockaddr_in is there before the cast reads one.
        if (ai->ai_family != AF_INET || ai->ai_addrlen < SockLen(sizeof(sockaddr_in))) continue;
        out.addrs.push_back(*reinterpret_cast<const sockaddr_in*>(ai->ai_addr));
    }
    return out;
}

// IPv4 stream addresses of host with port; flags AI_NUMERICHOST asks nobody.
Found system_lookup(const std::string& host, int port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // Only a successful call hands over a list to free; after a failure the pointer is not used.
    const AddrInfoList owned(rc == 0 ? list : nullptr);
    return found_in(rc, owned.get());
}

// Lookups start on several threads while a test may replace the resolver.
std::mutex resolver_lock;
// Null means the system's resolver. Shared ownership keeps a replaced resolver alive until the
// lookups that took it have finished.
std::shared_ptr<const Resolver> resolver;

// The lock covers only the copying of the pointer. The resolver itself runs without it, so a slow
// lookup does not hold up set_resolver.
std::shared_ptr<const Resolver> current_resolver() {
    const std::lock_guard guard(resolver_lock);
    return resolver;
}

std::shared_ptr<const std::function<void()>> connect_hook; // under resolver_lock

std::shared_ptr<const std::function<void()>> current_connect_hook() {
    const std::lock_guard guard(resolver_lock);
    return connect_hook;
}

// Texts from a replaced resolver that do not parse as IPv4 are dropped, so rc can be 0 with no
// address left; connect_tcp has its own error for that.
Found ask(const std::shared_ptr<const Resolver>& other, const std::string& host, int port) {
    if (!other) return system_lookup(host, port, 0);
    const NameAnswer answer = (*other)(host);
    Found out{answer.rc, {}};
    for (const std::string& ip : answer.ips) {
        sockaddr_in addr{};
        if (internal::parse_ipv4(ip, port, &addr)) out.addrs.push_back(addr);
    }
    return out;
}

// A lookup on a thread of its own, so the caller's deadline and cancel bound it: the resolver
// itself cannot be interrupted. The thread shares only this job and copies of its arguments,
// so one the caller stopped waiting for finishes by itself and frees its answer.
struct LookupJob {
    std::mutex lock;
    std::condition_variable done_signal;
    // Guarded by lock, like found. The waiter tests it before each wait, so an answer that arrives
    // before the first wait is not missed.
    bool done = false;
    Found found;
};

// Answered also covers a lookup that failed: its code is then in Found::rc, and the caller must
// look at it.
enum class LookupEnd { Answered, TimedOut, Cancelled, NoThread };

// Writes *found only when it returns Answered; the other ends leave it as it was.
LookupEnd lookup_bounded(const std::string& host, int port, const internal::Deadline& deadline,
                         const WakeUp* cancel, Found* found) {
    // An address literal is answered without asking anyone.
    if (Found literal = system_lookup(host, port, AI_NUMERICHOST); literal.rc == 0) {
        *found = std::move(literal);
        return LookupEnd::Answered;
    }
    auto job = std::make_shared<LookupJob>();
    try {
        // current_resolver() runs here on the calling thread, so a set_resolver made after this
        // point does not change this lookup.
        std::thread([job, host, port, other = current_resolver()] {
            // The question is asked before the lock is taken; otherwise the waiter could not get
            // back to its cancel and deadline checks during a slow lookup.
            Found answer = ask(other, host, port);
            const std::lock_guard guard(job->lock);
            job->found = std::move(answer);
            job->done = true;
            job->done_signal.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // Asking on this thread instead would wait without limit.
        return LookupEnd::NoThread;
    }
    std::unique_lock guard(job->lock);
    for (;;) {
        // The answer is tested first, so one that is already there wins over a cancel or a
        // deadline that came at the same time.
        if (job->done) {
            *found = std::move(job->found);
            return LookupEnd::Answered;
        }
        if (cancel && cancel->signalled()) return LookupEnd::Cancelled;
        if (deadline.passed()) return LookupEnd::TimedOut;
        const int left_ms = deadline.poll_ms();
        // WakeUp::signal() does not notify done_signal, so with a cancel the wait is cut to
        // WAKE_SLICE_MS at most and the flag is looked at again. Without one, 2.5 seconds left
        // give a single wait of 2500 ms, and no deadline gives rounds of 1000 ms.
        const int slice_ms = cancel ? (left_ms < 0 || left_ms > WAKE_SLICE_MS ? WAKE_SLICE_MS : left_ms)
                                    : (left_ms < 0 ? 1000 : left_ms);
        job->done_signal.wait_for(guard, std::chrono::milliseconds(slice_ms));
    }
}

Socket make_socket(int type) {
    internal::ensure_started();
    const native::RawSocket s = native::open_socket(type);
    if (native::is_invalid(s)) throw_last();
    return Socket(native::handle_of(s));
}

// sin_addr holds the bytes in network order, so ip[0] is the first number of the text and needs no
// swap, while the port does.
std::string format_address(const sockaddr_in& addr) {
    unsigned char ip[4];
    std::memcpy(ip, &addr.sin_addr, sizeof ip);
    return internal::format_address(ip, ntohs(addr.sin_port));
}

// A failed call or an address that is not IPv4 gives an empty text, not an exception.
std::string read_name(Handle h, bool peer) {
    sockaddr_in addr{};
    SockLen len = SockLen(sizeof addr);
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    const int rc = peer ? ::getpeername(raw(h), sa, &len) : ::getsockname(raw(h), sa, &len);
    if (rc != 0 || addr.sin_family != AF_INET) return {};
    return format_address(addr);
}

// finish_connect's answer when the connect was cancelled; error numbers are positive.
constexpr int CANCELLED = -1;

// Waits for a connect in progress: 0 once connected, CANCELLED, else the error number.
int finish_connect(Handle h, const internal::Deadline& deadline, const WakeUp* cancel) {
    for (;;) {
        // Tested before the deadline, so a cancel is reported as such even when the time has run
        // out too.
        if (cancel && cancel->signalled()) return CANCELLED;
        if (deadline.passed()) return native::ERR_TIMED_OUT;
        // Without a cancel the second watch carries INVALID_HANDLE, which wait_any skips.
        Watch watches[2] = {{h, true}, {cancel ? cancel->handle() : INVALID_HANDLE}};
        // A result of 0 may be a time-out, a signal or the end of a short slice, so the loop goes
        // round and tests cancel and deadline itself.
        const int ready = wait_any(watches, wake_slice(cancel, deadline.poll_ms()));
        if (ready < 0) return native::last_error();
        if (watches[0].ready) break;
    }
    // Ready means only that the attempt has ended, since wait_any counts error events too.
    // SO_ERROR tells how: 0 for connected, or the error number, such as that of a refused
    // connection.
    int so_error = 0;
    SockLen len = SockLen(sizeof so_error);
    if (::getsockopt(raw(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0)
        return native::last_error();
    return so_error;
}

} // namespace

namespace internal {

std::span<const OptionRow> option_table() {
    return OPTIONS;
}

SocketError invalid_argument(const std::string& message) {
    return SocketError(SocketErrorKind::OSError, native::ERR_INVALID, message);
}

// Overwrites *out even when it returns false. The cast keeps only 16 bits, so 65616 would become
// port 80; callers check the range first.
bool parse_ipv4(const std::string& ip, int port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<std::uint16_t>(port));
    return ::inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

// Winsock declares the value as const char* and BSD sockets as const void*; a char pointer fits
// both.
void set_raw_option(Handle h, int level, int name, const void* value, SockLen size) {
    if (::setsockopt(raw(h), level, name, static_cast<const char*>(value), size) != 0) throw_last();
}

void set_int_option(Handle h, int level, int name, int value) {
    set_raw_option(h, level, name, &value, SockLen(sizeof value));
}

int get_int_option(Handle h, int level, int name) {
    int value = 0;
    SockLen size = SockLen(sizeof value);
    if (::getsockopt(raw(h), level, name, reinterpret_cast<char*>(&value), &size) != 0) throw_last();
    return value;
}

// A signal during the wait counts as a failure here; poll_until is the one that tries again.
int poll_once(Handle h, PollFor what, int timeout_ms) {
    native::PollFd fd{};
    fd.fd = raw(h);
    fd.events = short(what == PollFor::Read ? POLLIN : POLLOUT);
    return native::poll(&fd, 1, timeout_ms);
}

} // namespace internal

int last_error() {
    return native::last_error();
}

bool is_interrupted(int code) {
    return code == native::ERR_INTERRUPTED;
}

Socket create_tcp() {
    return make_socket(SOCK_STREAM);
}
Socket create_udp() {
    return make_socket(SOCK_DGRAM);
}

void close(Handle h) noexcept {
    // Lets ~WakeUp call this for ends that its constructor could not make.
    if (h == INVALID_HANDLE) return;
    native::close_socket(raw(h));
}

// Ends the traffic both ways but keeps the handle, which must still be closed. False when the
// system refuses, for example on a socket that is not connected.
bool shutdown_both(Handle h) noexcept {
    return ::shutdown(raw(h), native::SHUTDOWN_BOTH) == 0;
}

bool shutdown_send(Handle h) noexcept {
    return ::shutdown(raw(h), native::SHUTDOWN_SEND) == 0;
}

void set_receive_timeout(Handle h, double seconds) {
    internal::set_timeout_option(h, SO_RCVTIMEO, seconds);
}

void set_send_timeout(Handle h, double seconds) {
    internal::set_timeout_option(h, SO_SNDTIMEO, seconds);
}

void set_blocking(Handle h, bool blocking) {
    if (!native::set_nonblocking(raw(h), !blocking)) throw_last();
}

WakeUp::~WakeUp() {
    close(_read);
    close(_write);
}

void WakeUp::signal() noexcept {
    // The exchange lets only the first call write, so repeated signals cannot fill the pipe. The
    // flag is set before the byte goes out, so a waiter woken by the byte finds signalled() true,
    // and it is set even when there is no handle to write to.
    if (_signalled.exchange(true) || _write == INVALID_HANDLE) return;
    // One byte, never read: the read end stays readable for every later wait.
    native::write_byte(raw(_write), 1);
}

// Returns how many watches are ready, 0 after a time-out or a signal, and -1 on failure. A caller
// with a deadline must test it again after a 0.
int wait_any(std::span<Watch> watches, int timeout_ms) {
    std::vector<native::PollFd> fds;
    // Skipped watches shift the positions, so this maps each fds entry back. With an invalid
    // handle first and a real one second, fds[0] belongs to watches[1] through of[0].
    std::vector<Watch*> of;
    for (Watch& w : watches) {
        w.ready = false;
        w.failed = false;
        if (w.handle == INVALID_HANDLE) continue;
        native::PollFd fd{};
        fd.fd = raw(w.handle);
        fd.events = short(w.write ? POLLOUT : POLLIN);
        fds.push_back(fd);
        of.push_back(&w);
    }
    const int rc = native::poll(fds.data(), fds.size(), timeout_ms);
    if (rc < 0) return is_interrupted(native::last_error()) ? 0 : -1;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // Any event counts, also the errors and hang-ups that poll reports unasked, so the
        // caller's next call on the handle meets the failure instead of waiting on.
        of[i]->ready = fds[i].revents != 0;
        of[i]->failed = (fds[i].revents & POLLERR) != 0;
    }
    return rc;
}

// The caller owns the returned handle. Port 0 lets the system choose one, which local_port then
// tells.
Handle listen_tcp(const std::string& ip, int port, int backlog) {
    internal::check_port(port);
    sockaddr_in addr{};
    if (!internal::parse_ipv4(ip, port, &addr))
        throw internal::invalid_argument("not an IPv4 address: " + ip);
    Socket s = create_tcp();
    // Must come before bind, which is where the option is looked at.
    set_option(s.get(), Option::ReuseAddress, 1);
    if (::bind(raw(s.get()), reinterpret_cast<const sockaddr*>(&addr), SockLen(sizeof addr)) != 0)
        throw_last();
    if (::listen(raw(s.get()), backlog) != 0) throw_last();
    return s.release();
}

Handle accept_connection(Handle listener, std::string* peer) {
    sockaddr_in addr{};
    SockLen len = SockLen(sizeof addr);
    const native::RawSocket accepted =
        native::accept(raw(listener), reinterpret_cast<sockaddr*>(&addr), &len);
    if (native::is_invalid(accepted)) throw_last();
    // Owned at once, so a throw from set_blocking does not leak the connection.
    Socket s(native::handle_of(accepted));
    // On some systems an accepted socket takes over the listener's non-blocking mode, so the mode
    // is set outright.
    set_blocking(s.get(), true);
    if (peer) *peer = format_address(addr);
    return s.release();
}

// One deadline covers the lookup and all the attempts: with 5 seconds given and 2 spent on the
// name, the addresses share the remaining 3. A cancel returns INVALID_HANDLE; other failures
// throw.
Handle connect_tcp(const std::string& host, int port, double timeout_s, const WakeUp* cancel) {
    internal::check_port(port);
    internal::ensure_started();
    const internal::Deadline deadline(timeout_s);

    Found found;
    const LookupEnd looked = lookup_bounded(host, port, deadline, cancel, &found);
    // The flag is tested again because lookup_bounded prefers an answer over a cancel.
    if (looked == LookupEnd::Cancelled || (cancel && cancel->signalled())) return INVALID_HANDLE;
    if (looked == LookupEnd::TimedOut)
        throw SocketError(SocketErrorKind::TimeoutError, native::ERR_TIMED_OUT,
                          "the name " + host + " was not resolved in time");
    if (looked == LookupEnd::NoThread)
        throw SocketError(SocketErrorKind::OSError, 0, "no thread could be started to resolve " + host);
    if (found.rc != 0)
        throw SocketError(SocketErrorKind::OSError, found.rc, internal::lookup_error_text(found.rc));
    if (found.addrs.empty())
        throw SocketError(SocketErrorKind::OSError, 0, "the name " + host + " has no IPv4 address");

    // Each failed address overwrites this, so the error thrown at the end is that of the last one
    // tried.
    int failure = native::ERR_TIMED_OUT;
    for (const sockaddr_in& addr : found.addrs) {
        // Declared inside the loop, so a failed attempt's socket is closed before the next address
        // is tried.
        Socket s;
        try {
            s = create_tcp();
            // Non-blocking, so connect returns at once and finish_connect can bound the wait.
            set_blocking(s.get(), false);
        } catch (const SocketError& e) {
            failure = e.code();
            continue;
        }
        int err = 0;
        if (::connect(raw(s.get()), reinterpret_cast<const sockaddr*>(&addr), SockLen(sizeof addr)) != 0) {
            err = native::last_error();
            // An interrupted connect goes on in the background, so it is waited for like one in
            // progress and not called again.
            if (err == native::ERR_IN_PROGRESS || err == native::ERR_INTERRUPTED) {
                if (const auto hook = current_connect_hook()) (*hook)();
                err = finish_connect(s.get(), deadline, cancel);
            }
        }
        if (err == CANCELLED) return INVALID_HANDLE;
        if (err == 0) {
            // The send and receive time-outs bound only blocking calls, so the caller gets a
            // blocking socket.
            set_blocking(s.get(), true);
            return s.release();
        }
        failure = err;
        if (err == native::ERR_TIMED_OUT) break; // the whole time is spent; later addresses would get none
    }
    throw socket_error_from_code(failure);
}

std::string peer_name(Handle h) {
    return read_name(h, true);
}
std::string local_name(Handle h) {
    return read_name(h, false);
}

// 0 stands for a failed call as well as for a socket without a port yet.
int local_port(Handle h) {
    sockaddr_in addr{};
    SockLen len = SockLen(sizeof addr);
    if (::getsockname(raw(h), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

// Gives an empty text when the port or address is bad, no socket can be made or no route exists.
std::string route_source_address(const std::string& remote_ip, int port) {
    sockaddr_in addr{};
    if (!internal::valid_port(port) || !internal::parse_ipv4(remote_ip, port, &addr)) return {};
    Socket s;
    try {
        s = create_udp();
    } catch (const SocketError&) {
        return {};
    }
    // A UDP connect only picks the route and the source address; no datagram leaves.
    if (::connect(raw(s.get()), reinterpret_cast<const sockaddr*>(&addr), SockLen(sizeof addr)) != 0)
        return {};
    return internal::ip_part(local_name(s.get()));
}

std::string host_name() {
    internal::ensure_started();
    char name[256] = {};
    // One byte less than the buffer is offered, so the text stays terminated even if a long name
    // is cut.
    if (::gethostname(name, int(sizeof name) - 1) != 0) return {};
    return name;
}

// An empty list can mean a failed lookup, a time-out, a cancel or a name without IPv4 addresses;
// the caller cannot tell them apart.
std::vector<std::string> resolve_ipv4(const std::string& host, double timeout_s, const WakeUp* cancel) {
    internal::ensure_started();
    Found found;
    if (lookup_bounded(host, 0, internal::Deadline(timeout_s), cancel, &found) != LookupEnd::Answered)
        return {};
    std::vector<std::string> out;
    for (const sockaddr_in& addr : found.addrs)
        internal::append_unique(out, internal::ip_part(format_address(addr)));
    return out;
}

// An empty function is stored as null, so connect_tcp needs to test only the pointer before
// calling it.
void set_connect_wait_hook(std::function<void()> hook) {
    auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    const std::lock_guard guard(resolver_lock);
    connect_hook = std::move(shared);
}

// An empty Resolver brings the system's lookup back. Lookups already running keep the one they
// took.
void set_resolver(Resolver other) {
    auto shared = other ? std::make_shared<const Resolver>(std::move(other)) : nullptr;
    const std::lock_guard guard(resolver_lock);
    resolver = std::move(shared);
}

} // namespace sockets
