// The socket layer's Winsock 2 parts that BSD sockets do otherwise.
#include "net/socket_layer.h"

#include <cmath>
#include <string>

#include "net/net_error.h"
#include "net/os/socket_layer_shared.h"
#include "net/os/socket_native.h"

namespace sockets {

namespace {

using internal::throw_last;
using native::raw;

// Winsock counts bytes in int and ULONG. One call moves at most 1 GiB, well inside both; every
// caller already loops over short reads and writes.
constexpr std::size_t MAX_CALL_BYTES = 0x40000000;

std::size_t clamp_call(std::size_t size) {
    return size > MAX_CALL_BYTES ? MAX_CALL_BYTES : size;
}

constexpr internal::KindRow KINDS[] = {
    {WSAECONNRESET, SocketErrorKind::ConnectionResetError},
    {WSAECONNABORTED, SocketErrorKind::ConnectionAbortedError},
    {WSAETIMEDOUT, SocketErrorKind::TimeoutError},
    {WSAESHUTDOWN, SocketErrorKind::BrokenPipeError},
    {WSAECONNREFUSED, SocketErrorKind::ConnectionRefusedError},
};

} // namespace

namespace internal {

std::span<const KindRow> kind_table() {
    return KINDS;
}

// Winsock must be started once per process before any other call.
void ensure_started() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

std::string lookup_error_text(int rc) {
    return error_text(rc);
}

void set_timeout_option(Handle h, int name, double seconds) {
    const DWORD ms = seconds <= 0 ? 0 : DWORD(std::ceil(seconds * 1000.0));
    set_raw_option(h, SOL_SOCKET, name, &ms, int(sizeof ms));
}

} // namespace internal

std::string error_text(int code) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   DWORD(code), 0, text, DWORD(sizeof text), nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s.empty() ? "error " + std::to_string(code) : s;
}

bool is_send_timeout(int code) {
    return code == WSAETIMEDOUT || code == WSAEWOULDBLOCK;
}

void set_keepalive_vals(Handle h, bool on, unsigned long time_ms, unsigned long interval_ms) {
    tcp_keepalive vals{};
    vals.onoff = on ? 1 : 0;
    vals.keepalivetime = time_ms;
    vals.keepaliveinterval = interval_ms;
    DWORD returned = 0;
    if (::WSAIoctl(raw(h), SIO_KEEPALIVE_VALS, &vals, DWORD(sizeof vals), nullptr, 0, &returned, nullptr,
                   nullptr) != 0)
        throw_last();
}

// Winsock raises no SIGPIPE.
void prevent_sigpipe(Handle) noexcept {}

WakeUp::WakeUp() noexcept {
    // Winsock polls only sockets, so the pair is a loopback connection made through a
    // listener that lives only for this.
    try {
        Socket listener(listen_tcp("127.0.0.1", 0, 1));
        sockaddr_in addr{};
        internal::parse_ipv4("127.0.0.1", local_port(listener.get()), &addr);
        Socket writer = create_tcp();
        if (::connect(raw(writer.get()), reinterpret_cast<const sockaddr*>(&addr), int(sizeof addr)) != 0)
            return;
        std::string peer;
        Socket reader(accept_connection(listener.get(), &peer));
        // Another local program could have connected first; only our own end will do.
        if (peer != local_name(writer.get())) return;
        _read = reader.release();
        _write = writer.release();
    } catch (const SocketError&) {
        // No handle: waiters fall back to short slices.
    }
}

// Winsock has no flag for a single call that does not wait; the write's own time-out bounds it.
long long send_some(Handle h, const char* data, std::size_t size, bool) {
    const int n = ::send(raw(h), data, int(clamp_call(size)), 0);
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
    const int rc = ::WSASend(raw(h), parts, 2, &sent, 0, nullptr, nullptr);
    return rc == SOCKET_ERROR ? -1 : (long long)sent;
}

long long recv_some(Handle h, char* buffer, std::size_t size, bool peek) {
    const int n = ::recv(raw(h), buffer, int(clamp_call(size)), peek ? MSG_PEEK : 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// Winsock handles are not counted against a per-process descriptor limit.
int free_descriptors() {
    return -1;
}

bool raise_descriptor_limit() {
    return true;
}

// Winsock tells how much is queued only through its extended TCP statistics; not asked.
long long unsent_bytes(Handle) noexcept {
    return -1;
}

} // namespace sockets
