#include "support/net_fixture.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#ifdef __linux__
#include <filesystem>
#include <fstream>
#endif

#include "net/packet.h"
#include "net/peer_socket.h"

namespace glw::test {

Link connect_loopback() {
    // Port 0: the kernel picks one, so parallel tests never collide.
    const sockets::Handle listener = sockets::listen_tcp("127.0.0.1", 0, 1);
    Link link;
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
    return ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0;
}

void write_all(sockets::Handle h, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const long long n = sockets::send_some(h, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0) throw std::runtime_error("raw write failed");
        done += qsizetype(n);
    }
}

QByteArray read_exact(sockets::Handle h, qsizetype n) {
    QByteArray out;
    char buffer[65536];
    while (out.size() < n) {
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

QByteArray pattern(qsizetype size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return out;
}

namespace {
long status_kib(const char* wanted) {
#ifdef __linux__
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
#else
    (void)wanted;
#endif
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
    std::error_code failed;
    int count = 0;
    for (std::filesystem::directory_iterator it(folder, failed), end; !failed && it != end;
         it.increment(failed))
        ++count;
    return failed ? -1 : count;
}
} // namespace

int open_descriptors() {
    return entries_in("/proc/self/fd");
}

int thread_count() {
    return entries_in("/proc/self/task");
}

DeadAddress::DeadAddress() {
    listener = sockets::Socket(sockets::listen_tcp("127.0.0.1", 0, 0));
    port = sockets::local_port(listener.get());
    held = sockets::Socket(sockets::connect_tcp("127.0.0.1", port, 5.0));
}

} // namespace glw::test
