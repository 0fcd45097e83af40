#pragma once

// What the socket benchmarks share: the same socket options PeerSocket sets, threads kept on
// cores of their own, whole writes and reads, and PeerSocket's own timing loop.

#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

#include <QByteArray>

#include "net/noise.h"
#include "net/packet.h"
#include "net/peer_socket.h"
#include "net/record_pool.h"
#include "net/socket_layer.h"
#include "support/net_fixture.h"

namespace glw::bench {

// The same options PeerSocket sets, so a comparison measures the code, not the options.
inline void tune(sockets::Handle h) {
    sockets::set_option(h, sockets::Option::NoDelay, 1);
    sockets::set_option(h, sockets::Option::SendBuffer, 8 * 1024 * 1024);
    sockets::set_option(h, sockets::Option::ReceiveBuffer, 8 * 1024 * 1024);
}

// Writer and reader each keep one core of their own in every run, so a comparison is not
// decided by where the scheduler happens to put the two threads. The cores are those allowed
// at the first call: a thread started after the first pin inherits only that one core. Linux
// only; elsewhere the scheduler decides.
#ifdef __linux__
inline const std::vector<int>& allowed_cpus() {
    static const std::vector<int> cpus = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        std::vector<int> allowed;
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) allowed.push_back(c);
        return allowed;
    }();
    return cpus;
}

inline void pin_to(int slot) {
    const std::vector<int>& cpus = allowed_cpus();
    if (cpus.size() < 2) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[std::size_t(slot) % cpus.size()], &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Gives the calling thread back every core it started with, so that threads and processes
// started afterwards are not all squeezed onto the one core of the last pin.
inline void unpin() {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : allowed_cpus())
        CPU_SET(c, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}
#else
inline void pin_to(int) {}
inline void unpin() {}
#endif

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline bool read_exact(sockets::Handle h, char* into, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const long long got = sockets::recv_some(h, into + done, n - done);
        if (got <= 0) return false;
        done += std::size_t(got);
    }
    return true;
}

inline void write_all(sockets::Handle h, const QByteArray& bytes) {
    for (qsizetype done = 0; done < bytes.size();) {
        const long long n = sockets::send_some(h, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n <= 0) return;
        done += n;
    }
}

// Seconds for `packets` MEDIA packets of `payload` through a loopback PeerSocket pair, the reader
// on a core of its own; `ok` goes false when fewer bytes arrived than were sent.
// Both ends given the keys of a handshake made in memory: what a protected call's sockets do.
inline void protect_pair(PeerSocket& sender, PeerSocket& receiver, glw::noise::Cipher cipher) {
    // A large packet's records are sealed and opened on worker threads besides the writer and
    // reader, which would inherit the one core of the thread that starts them: they run where
    // the program's would, on any core.
    glw::secure::RecordPool::set_worker_start(&unpin);
    const glw::noise::KeyPair a = glw::noise::KeyPair::generate(), b = glw::noise::KeyPair::generate();
    glw::noise::HandshakeState init(true, {}, a, std::nullopt, cipher),
        resp(false, {}, b, std::nullopt, cipher);
    resp.read_message(*init.write_message({}));
    init.read_message(*resp.write_message({}));
    resp.read_message(*init.write_message({}));
    auto [init_send, init_receive] = init.split();
    auto [resp_send, resp_receive] = resp.split();
    sender.protect(std::move(init_send), std::move(init_receive));
    receiver.protect(std::move(resp_send), std::move(resp_receive));
}

inline double peer_socket_seconds(const QByteArray& payload, int packets, bool* ok,
                                  std::optional<glw::noise::Cipher> protect = std::nullopt) {
    const glw::test::Link link = glw::test::connect_loopback();
    PeerSocket sender(link.raw), receiver(link.other);
    if (protect) protect_pair(sender, receiver, *protect);
    qsizetype received = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
        pin_to(1);
        for (int i = 0; i < packets; ++i)
            received += receiver.receive_data().second.size();
    });
    for (int i = 0; i < packets; ++i)
        sender.send_data(payload, DataPacketType::MEDIA);
    reader.join();
    const double elapsed = seconds_since(start);
    *ok = *ok && received == qsizetype(packets) * payload.size();
    return elapsed;
}

} // namespace glw::bench
