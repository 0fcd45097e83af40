/*
 * Sets up network conditions on loopback for tests and measures the process's own memory, threads
 * and descriptors. Socket pairs start in connect_loopback, and the wrappers then hand one end or
 * both to a PeerSocket, while the raw helpers move exact byte counts or throw. A held name lookup
 * waits on a state block shared by StuckResolver and the callback it installs. Measurements come
 * from process calls on Windows and from /proc elsewhere, and a reading that fails gives -1.
 */
#include "support/net_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h, which windows.h would otherwise precede with Winsock 1.
#include <psapi.h>
#include <tlhelp32.h>
#include <windows.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <filesystem>
#include <fstream>

#include "net/packet.h"
#include "net/peer_socket.h"

namespace glw::test {

// The mutex guards the flag and both counters; asked minus answered is the number of lookups still
// held.
struct StuckResolver::State {
    std::mutex lock;
    std::condition_variable released_signal;
    bool released = false;
    int asked = 0;
    int answered = 0;
    sockets::NameAnswer answer;
};

StuckResolver::StuckResolver(sockets::NameAnswer answer)
    : _state(std::make_shared<State>()) {
    // Filled in before the resolver is installed, so no lookup can find it half written.
    _state->answer = std::move(answer);
    // The callback holds its own shared_ptr and never this, so a lookup still waiting keeps the
    // state alive after the object is gone.
    sockets::set_resolver([state = _state](const std::string&) {
        std::unique_lock guard(state->lock);
        ++state->asked;
        // The wait gives up the lock, so asked() and release() work meanwhile. The predicate
        // absorbs spurious wakeups and lets a lookup that comes after the release straight
        // through.
        state->released_signal.wait(guard, [&] { return state->released; });
        ++state->answered;
        return state->answer;
    });
}

StuckResolver::~StuckResolver() {
    // Uninstalled before the release, so new lookups go elsewhere while the held ones are let go.
    sockets::set_resolver({});
    release();
}

int StuckResolver::asked() const {
    const std::lock_guard guard(_state->lock);
    return _state->asked;
}

int StuckResolver::answered() const {
    const std::lock_guard guard(_state->lock);
    return _state->answered;
}

void StuckResolver::release() {
    {
        const std::lock_guard guard(_state->lock);
        // Set under the lock: otherwise a lookup between testing the flag and going to sleep could
        // miss the notify. It is never reset, so a release is final.
        _state->released = true;
    }
    _state->released_signal.notify_all();
}

Link connect_loopback() {
    // Port 0: the kernel picks one, so parallel tests never collide.
    const sockets::Handle listener = sockets::listen_tcp("127.0.0.1", 0, 1);
    Link link;
    // One thread can do both ends: the kernel completes the handshake from the listen backlog, so
    // the connect returns before the accept below.
    link.raw = sockets::connect_tcp("127.0.0.1", sockets::local_port(listener), 5.0);
    link.other = sockets::accept_connection(listener, nullptr);
    sockets::close(listener);
    return link;
}

PeerPair loopback_pair() {
    const Link link = connect_loopback();
    return {std::make_shared<PeerSocket>(link.raw), std::make_shared<PeerSocket>(link.other)};
}

std::unique_ptr<RawAndPeer> raw_and_peer() {
    const Link link = connect_loopback();
    auto pair = std::make_unique<RawAndPeer>();
    pair->raw = link.raw;
    pair->peer = std::make_shared<PeerSocket>(link.other);
    return pair;
}

bool port_taken(int port) {
    // Bound, never listening: a listen here, however short, could take the port from a window
    // that is binding it at the same moment.
    const sockets::Socket owned = sockets::create_tcp();
    const sockets::Handle s = owned.get();
    sockets::set_option(s, sockets::Option::ReuseAddress, 1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // The address is left zero, so the bind covers every interface. Any bind failure counts as
    // taken, whatever its cause.
    return ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0;
}

void write_all(sockets::Handle h, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const long long n = sockets::send_some(h, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0) throw std::runtime_error("raw write failed");
        // A send may take only part of the bytes, so the next one goes on from where it stopped.
        done += qsizetype(n);
    }
}

QByteArray read_exact(sockets::Handle h, qsizetype n) {
    QByteArray out;
    char buffer[65536];
    while (out.size() < n) {
        // Never asks for more than is still missing, so bytes after the n wanted stay in the
        // socket for the next read. For n = 70000 the first call asks for 65536 and, if that is
        // filled, the second for 4464.
        const long long got =
            sockets::recv_some(h, buffer, std::size_t(std::min<qsizetype>(n - out.size(), 65536)));
        if (got <= 0) throw std::runtime_error("raw read ended early");
        out.append(buffer, qsizetype(got));
    }
    return out;
}

void end_writes(sockets::Handle h) {
#ifdef _WIN32
    ::shutdown(h, SD_SEND);
#else
    ::shutdown(h, SHUT_WR);
#endif
}

void close_with_reset(sockets::Handle h) {
    // Linger on with a zero timeout makes close drop unsent data and reset the connection.
    const linger hard{1, 0};
    ::setsockopt(h, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    sockets::close(h);
}

QByteArray packet_bytes(std::uint8_t type, const QByteArray& payload) {
    // The program's own framer; its tests hold it to hand-written bytes.
    return encode_header(DataPacketType(type), std::uint64_t(payload.size())) + payload;
}

QByteArray chunk(char tag, const QByteArray& data) {
    QByteArray out;
    append_media_chunk(out, tag, data);
    return out;
}

// The i >> 8 term keeps the bytes from repeating every 256: with seed 0, byte 0 is 0 and byte 256
// is 1.
QByteArray pattern(qsizetype size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return out;
}

#ifdef _WIN32
namespace {
PROCESS_MEMORY_COUNTERS memory_counters() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    // A zero cb marks the failure for the callers, which turn it into -1.
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) counters.cb = 0;
    return counters;
}
long kib(SIZE_T bytes) {
    return long(bytes / 1024);
}
} // namespace

// Windows' nearest to the address space a process reserved is what it committed.
long vm_peak_kib() {
    const PROCESS_MEMORY_COUNTERS c = memory_counters();
    return c.cb ? kib(c.PeakPagefileUsage) : -1;
}

long rss_peak_kib() {
    const PROCESS_MEMORY_COUNTERS c = memory_counters();
    return c.cb ? kib(c.PeakWorkingSetSize) : -1;
}

long rss_kib() {
    const PROCESS_MEMORY_COUNTERS c = memory_counters();
    return c.cb ? kib(c.WorkingSetSize) : -1;
}

// Every kernel handle, sockets among them: what a leaked descriptor is on Linux.
int open_descriptors() {
    DWORD count = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? int(count) : -1;
}

int thread_count() {
    // The snapshot holds the threads of the whole system, hence the filter by owner process below.
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = ::GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++count;
    ::CloseHandle(snapshot);
    return count;
}
#else
namespace {
// The wanted key includes its colon, as the file's first word on a line does; other lines are
// skipped to their end.
long status_kib(const char* wanted) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == wanted) {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}
} // namespace

long vm_peak_kib() {
    return status_kib("VmPeak:");
}

long rss_peak_kib() {
    return status_kib("VmHWM:");
}

long rss_kib() {
    return status_kib("VmRSS:");
}

namespace {
int entries_in(const char* folder) {
    // With an error code the iterator reports failures here instead of throwing, and a failure
    // partway discards the count.
    std::error_code failed;
    int count = 0;
    for (std::filesystem::directory_iterator it(folder, failed), end; !failed && it != end;
         it.increment(failed))
        ++count;
    return failed ? -1 : count;
}
} // namespace

// The descriptor opened to list the folder is counted too, so compare two readings rather than
// rely on one.
int open_descriptors() {
    return entries_in("/proc/self/fd");
}

int thread_count() {
    return entries_in("/proc/self/task");
}
#endif

DeadAddress::DeadAddress() {
    listener = sockets::Socket(sockets::listen_tcp("127.0.0.1", 0, 0));
    port = sockets::local_port(listener.get());
    // Completes without an accept and stays queued, which fills the slot; the port must be read
    // first, since the kernel chose it.
    held = sockets::Socket(sockets::connect_tcp("127.0.0.1", port, 5.0));
}

} // namespace glw::test
