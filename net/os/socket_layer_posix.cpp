// The socket layer's BSD-socket parts that Winsock does otherwise (Linux, macOS).
#include "net/socket_layer.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include "net/net_error.h"
#include "net/os/socket_layer_shared.h"
#include "net/os/socket_native.h"

namespace sockets {

namespace {

#ifdef MSG_NOSIGNAL
// Makes a send to a closed connection fail with EPIPE instead of raising SIGPIPE, which would end
// the process by default.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

// EAGAIN and EWOULDBLOCK are the same number on Linux. error_kind takes the first row that
// matches, so the double entry does no harm.
constexpr internal::KindRow KINDS[] = {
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

#if !defined(__linux__)
// Reads the flags first and adds to them, because setting flag alone would clear the others.
void set_flag(int fd, int get, int set, int flag) {
    const int flags = ::fcntl(fd, get, 0);
    if (flags >= 0) ::fcntl(fd, set, flags | flag);
}
#endif

} // namespace

namespace internal {

std::span<const KindRow> kind_table() {
    return KINDS;
}

// BSD sockets are there without being started.
void ensure_started() {}

std::string lookup_error_text(int rc) {
    return rc == EAI_SYSTEM ? error_text(errno) : ::gai_strerror(rc);
}

void set_timeout_option(Handle h, int name, double seconds) {
    timeval tv{};
    // Zero or negative seconds leave tv at zero, which waits without limit. 1.5 seconds become
    // tv_sec 1 and tv_usec 500000.
    if (seconds > 0) {
        tv.tv_sec = time_t(seconds);
        tv.tv_usec = suseconds_t((seconds - double(tv.tv_sec)) * 1e6);
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1; // zero would mean "no timeout"
    }
    set_raw_option(h, SOL_SOCKET, name, &tv, sizeof tv);
}

} // namespace internal

std::string error_text(int code) {
    return std::strerror(code);
}

// A send made with wait false reports the same numbers when the send buffer is full.
bool is_send_timeout(int code) {
    // ETIMEDOUT is not among them: that is the system giving the connection up.
    return code == EAGAIN || code == EWOULDBLOCK;
}

// Does nothing here and reports no error; on these systems the times are set through the KeepIdle
// and KeepInterval options.
void set_keepalive_vals(Handle, bool, unsigned long, unsigned long) {}

void prevent_sigpipe(Handle h) noexcept {
#if defined(SO_NOSIGPIPE)
    // Covers the systems that stop the signal per socket; elsewhere SEND_FLAGS does it for each
    // send.
    const int one = 1;
    ::setsockopt(h, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
    (void)h;
#endif
}

// A failure is not thrown: the object is left without handles, and wake_slice then keeps the waits
// short so that the flag is still noticed.
WakeUp::WakeUp() noexcept {
    int fds[2];
#if defined(__linux__)
    // Setting both flags in the same call leaves no moment in which a program started by another
    // thread could inherit the pipe. Non-blocking keeps signal() from ever stalling.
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

// MSG_DONTWAIT holds for this one call, so the socket itself stays blocking. The result may be
// less than size, and -1 leaves the reason in errno.
long long send_some(Handle h, const char* data, std::size_t size, bool wait) {
    return ::send(h, data, size, SEND_FLAGS | (wait ? 0 : MSG_DONTWAIT));
}

// Sends both pieces in one call without joining them in a buffer. The result counts across both:
// with a first_size of 10, a result of 30 means all of first and 20 bytes of second.
long long send_pair(Handle h, const char* first, std::size_t first_size, const char* second,
                    std::size_t second_size, bool wait) {
    iovec parts[2];
    // iov_base is not const because receiving uses the same struct; sendmsg only reads from it.
    parts[0].iov_base = const_cast<char*>(first);
    parts[0].iov_len = first_size;
    parts[1].iov_base = const_cast<char*>(second);
    parts[1].iov_len = second_size;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    return ::sendmsg(h, &message, SEND_FLAGS | (wait ? 0 : MSG_DONTWAIT));
}

// With peek the bytes stay queued, and the next call gets them again.
long long recv_some(Handle h, char* buffer, std::size_t size, bool peek) {
    return ::recv(h, buffer, size, peek ? MSG_PEEK : 0);
}

// Returns -1 when the number is unknown or there is no limit, so callers must not take it for
// "none free".
int free_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
#if defined(__APPLE__)
    const char* listing = "/dev/fd";
#else
    const char* listing = "/proc/self/fd";
#endif
    // Listing the open ones costs one descriptor itself: none left means none free.
    DIR* dir = ::opendir(listing);
    if (!dir) return errno == EMFILE || errno == ENFILE ? 0 : -1;
    long open = -1; // the listing's own descriptor
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++open;
    ::closedir(dir);
    // With a soft limit of 1024 and 24 names listed, the listing's own among them, open ends at 23
    // and 1001 are free.
    const long free = long(limit.rlim_cur) - open;
    // The limit may have been lowered below the number already open, which gives 0; the upper cap
    // keeps the result within int.
    return free < 0 ? 0 : free > 1 << 30 ? 1 << 30 : int(free);
}

bool raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur == limit.rlim_max) return true;
#if defined(__APPLE__)
    // macOS refuses a soft limit above OPEN_MAX even when the hard one is unlimited.
    if (limit.rlim_max > rlim_t(OPEN_MAX)) limit.rlim_max = OPEN_MAX;
#endif
    // A process may raise its soft limit up to the hard one without special rights.
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

long long unsent_bytes(Handle h) noexcept {
#if defined(__linux__)
    // SIOCOUTQNSD counts only the bytes not yet sent, leaving out those sent but not yet
    // acknowledged.
    int unsent = 0;
    if (::ioctl(h, SIOCOUTQNSD, &unsent) == 0) return unsent;
#else
    (void)h;
#endif
    return -1;
}

} // namespace sockets
