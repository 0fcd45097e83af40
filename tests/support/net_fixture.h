#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <QByteArray>

#include <fstream>

#include <sys/socket.h>
#include <unistd.h>

#include "net/packet.h"
#include "net/peer_socket.h"
#include "net/socket_layer.h"

namespace nettest {

// One loopback connection: a raw end for writing any bytes, and the other end to test.
struct Link {
    sockets::Handle raw = sockets::INVALID_HANDLE;
    sockets::Handle other = sockets::INVALID_HANDLE;
};

inline Link connect_loopback() {
    // Port 0: the kernel picks one, so parallel tests never collide.
    const sockets::Handle listener = sockets::listen_tcp("127.0.0.1", 0, 1);
    Link link;
    link.raw = sockets::connect_tcp("127.0.0.1", sockets::local_port(listener), 5.0);
    link.other = sockets::accept_connection(listener, nullptr);
    sockets::close(listener);
    return link;
}

struct RawAndPeer {
    sockets::Handle raw = sockets::INVALID_HANDLE;
    std::shared_ptr<PeerSocket> peer;
    ~RawAndPeer() { sockets::close(raw); }
};

inline std::unique_ptr<RawAndPeer> raw_and_peer() {
    const Link link = connect_loopback();
    auto pair = std::make_unique<RawAndPeer>();
    pair->raw = link.raw;
    pair->peer = std::make_shared<PeerSocket>(link.other);
    return pair;
}

inline void write_all(sockets::Handle h, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const long long n = sockets::send_some(h, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0) throw std::runtime_error("raw write failed");
        done += qsizetype(n);
    }
}

inline QByteArray read_exact(sockets::Handle h, qsizetype n) {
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

inline QByteArray packet_bytes(std::uint8_t type, const QByteArray& payload) {
    QByteArray out;
    out.append(char(type));
    const auto n = std::uint32_t(payload.size());
    out.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    return out + payload;
}

// A payload whose bytes all depend on their position, so a shifted or mixed stream shows.
inline QByteArray pattern(qsizetype size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return out;
}

// Sends RST instead of FIN on close.
inline void close_with_reset(sockets::Handle h) {
    const linger hard{1, 0};
    ::setsockopt(h, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    sockets::close(h);
}

// Peak virtual size of this process in KiB: an allocation shows here even before it is touched.
inline long vm_peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmPeak:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

} // namespace nettest
