#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "net/net_error.h"
#include "net/socket_layer.h"

// Between the socket layer's own files only: socket_layer_shared.cpp holds what needs no system
// header, socket_layer_bsd.cpp the calls that Winsock and BSD sockets have in common (over
// socket_native.h), and the platform file (socket_layer_posix.cpp or socket_layer_win.cpp) the rest.
namespace sockets::internal {

// --- In socket_layer_bsd.cpp ---

// How one Option is set here; defined is false where the platform has no such option.
struct OptionRow {
    Option option;
    int level;
    int name;
    bool defined;
    // The value given is divided by this: UserTimeout comes in milliseconds, some systems count seconds.
    int divisor = 1;
};
std::span<const OptionRow> option_table();

// An OSError carrying the platform's "invalid argument" number.
SocketError invalid_argument(const std::string& message);
void set_int_option(Handle h, int level, int name, int value);
int get_int_option(Handle h, int level, int name);

enum class PollFor { Read, Write };
// One poll of one socket: above 0 ready, 0 timed out, below 0 failed (see last_error()).
// timeout_ms -1 waits without limit.
int poll_once(Handle h, PollFor what, int timeout_ms);

// --- Provided by the platform file ---

// An error number the reader names; every number not listed is an OSError.
struct KindRow {
    int code;
    SocketErrorKind kind;
};
std::span<const KindRow> kind_table();

// WSAStartup on Windows, nothing elsewhere; made by every entry point that may be the first call.
void ensure_started();
// The text for getaddrinfo's failure rc.
std::string lookup_error_text(int rc);
// SO_RCVTIMEO or SO_SNDTIMEO, in the unit and type that the platform takes.
void set_timeout_option(Handle h, int name, double seconds);

// --- In socket_layer_shared.cpp ---

[[noreturn]] inline void throw_last() {
    throw last_socket_error();
}

// When a wait gives up; 0 or negative seconds: never.
class Deadline {
public:
    explicit Deadline(double seconds);
    // False for a deadline that never comes.
    bool passed() const;
    // For the next poll: -1 without a deadline, 0 once it has passed.
    int poll_ms() const;

private:
    using Clock = std::chrono::steady_clock;
    bool _unlimited;
    std::chrono::time_point<Clock, std::chrono::duration<double>> _at;
};

// Polls until ready or the deadline, retrying after signals: 1 ready, 0 timed out, -1 failed.
int poll_until(Handle h, PollFor what, const Deadline& deadline);

bool valid_port(int port);
// Throws the OSError that names the allowed range.
void check_port(int port);

// "a.b.c.d:port" from the four address bytes in network order.
std::string format_address(const unsigned char (&ip)[4], int port);
// The address of an "ip:port" text.
std::string ip_part(const std::string& address);
// Appends ip unless it is empty or already listed.
void append_unique(std::vector<std::string>& ips, const std::string& ip);

} // namespace sockets::internal
