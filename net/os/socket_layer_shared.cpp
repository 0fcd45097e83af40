/*
 * Holds the socket layer's logic that needs no system call of its own: time limits, port checks,
 * address texts, and the lookups of options and error kinds. The timed waits build a Deadline and
 * pass it to poll_until, which repeats the platform's poll_once with the time that is left.
 * Options and error numbers are looked up in tables that the other files supply, so a platform
 * differs by its rows and not by code here. Nothing is kept between calls.
 */
#include "net/os/socket_layer_shared.h"

#include <algorithm>
#include <cmath>

namespace sockets {

namespace internal {

// _at is computed from _unlimited, so that member must stay declared first.
Deadline::Deadline(double seconds)
    : _unlimited(seconds <= 0)
    , _at(Clock::now() + std::chrono::duration<double>(_unlimited ? 0.0 : seconds)) {}

bool Deadline::passed() const {
    return !_unlimited && Clock::now() >= _at;
}

int Deadline::poll_ms() const {
    if (_unlimited) return -1;
    const double left = std::chrono::duration<double>(_at - Clock::now()).count();
    if (left <= 0) return 0;
    // Rounded up, so a short wait never becomes a busy 0.
    const double ms = std::ceil(left * 1000.0);
    // 0.4 ms left become 1. The cap, about 24.8 days, keeps the conversion to int in range; a
    // longer wait ends early with 0.
    return ms > 2147483647.0 ? 2147483647 : int(ms);
}

int poll_until(Handle h, PollFor what, const Deadline& deadline) {
    for (;;) {
        // The time left is worked out anew each round, so signals do not lengthen the wait.
        const int rc = poll_once(h, what, deadline.poll_ms());
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        if (!is_interrupted(last_error())) return -1;
    }
}

bool valid_port(int port) {
    return port >= 0 && port <= 65535;
}

void check_port(int port) {
    if (!valid_port(port)) throw invalid_argument("port must be 0-65535, not " + std::to_string(port));
}

std::string format_address(const unsigned char (&ip)[4], int port) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]) + ":" + std::to_string(port);
}

std::string ip_part(const std::string& address) {
    // A text without a colon comes back whole.
    return address.substr(0, address.rfind(':'));
}

void append_unique(std::vector<std::string>& ips, const std::string& ip) {
    if (!ip.empty() && std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
}

namespace {
const OptionRow* find_option(Option option) {
    for (const OptionRow& row : option_table())
        if (row.option == option) return row.defined ? &row : nullptr;
    return nullptr;
}
} // namespace

} // namespace internal

SocketErrorKind error_kind(int code) {
    for (const internal::KindRow& row : internal::kind_table())
        if (row.code == code) return row.kind;
    return SocketErrorKind::OSError;
}

bool option_supported(Option option) {
    return internal::find_option(option) != nullptr;
}

void set_option(Handle h, Option option, int value) {
    const internal::OptionRow* row = internal::find_option(option);
    if (!row) throw internal::invalid_argument("socket option not available on this platform");
    // Whole-number division: with a divisor of 1000, 2500 is set as 2, which get_option scales
    // back to 2000.
    internal::set_int_option(h, row->level, row->name, value / row->divisor);
}

int get_option(Handle h, Option option) {
    const internal::OptionRow* row = internal::find_option(option);
    if (!row) throw internal::invalid_argument("socket option not available on this platform");
    return internal::get_int_option(h, row->level, row->name) * row->divisor;
}

int wake_slice(const WakeUp* wake, int timeout_ms) {
    // With a handle the signal itself ends the poll, so the full time may be used. Without one the
    // wait is capped, and an unlimited -1 becomes WAKE_SLICE_MS.
    if (!wake || wake->handle() != INVALID_HANDLE) return timeout_ms;
    return timeout_ms < 0 || timeout_ms > WAKE_SLICE_MS ? WAKE_SLICE_MS : timeout_ms;
}

namespace {
Wait wait_for(Handle h, internal::PollFor what, double timeout_seconds) {
    // Zero seconds wait without limit here; they do not mean a quick look.
    const int rc = internal::poll_until(h, what, internal::Deadline(timeout_seconds));
    return rc > 0 ? Wait::Ready : rc == 0 ? Wait::TimedOut : Wait::Failed;
}
} // namespace

Wait wait_readable(Handle h, double timeout_seconds) {
    return wait_for(h, internal::PollFor::Read, timeout_seconds);
}

Wait wait_writable(Handle h, double timeout_seconds) {
    return wait_for(h, internal::PollFor::Write, timeout_seconds);
}

} // namespace sockets
