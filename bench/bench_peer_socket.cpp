// Throughput of PeerSocket against a plain socket loop moving the same bytes over loopback.
#include <chrono>
#include <cstdio>
#include <thread>

#include "net/packet.h"
#include "net/socket_layer.h"
#include "socket_bench.h"
#include "support/net_fixture.h"

namespace {

// Times the same packet stream three ways: through peer_socket_seconds, through a raw reader that
// ignores packet boundaries, and through one that splits header from payload. Each raw run writes
// on the calling thread while a second thread drains the other end. The fastest time of each way
// becomes a rate, and a byte shortfall in a raw run discards all the figures.
constexpr int PACKETS = 20000;
constexpr int ROUNDS = 7;

using glw::test::connect_loopback;
using glw::test::Link;
using namespace glw::bench;

// framed: the reader takes header and payload apart as any reader of this protocol must.
double run_plain(const QByteArray& packet, bool framed, bool* ok) {
    const Link link = connect_loopback();
    tune(link.raw);
    tune(link.other);
    const qsizetype total = qsizetype(PACKETS) * packet.size();
    qsizetype received = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
        pin_to(1);
        static char buffer[65536];
        while (framed && received < total) {
            if (!read_exact(link.other, buffer, 5)) break;
            const PacketHeader header = decode_header(buffer);
            // read_exact overwrites the whole array, so zero-filling it first would only add to
            // the measured time.
            QByteArray payload(qsizetype(header.length), Qt::Uninitialized);
            if (!read_exact(link.other, payload.data(), header.length)) break;
            received += 5 + payload.size();
        }
        while (!framed && received < total) {
            // One read may span packets: 65536 bytes hold two of these packets of a little over
            // 29440 bytes, plus part of a third.
            const long long n = sockets::recv_some(link.other, buffer, sizeof buffer);
            if (n <= 0) break;
            received += n;
        }
    });
    for (int i = 0; i < PACKETS; ++i)
        write_all(link.raw, packet);
    // Joining before the clock is read makes the time run to the last byte received, not the last
    // one written, and makes received safe to read here.
    reader.join();
    const double elapsed = seconds_since(start);
    sockets::close(link.raw);
    sockets::close(link.other);
    *ok = *ok && received == total;
    return elapsed;
}

} // namespace

int main() {
    pin_to(0);
    QByteArray payload;
    append_media_chunk(payload, AUDIO_TAG, QByteArray(3840, '\x3c'));
    append_media_chunk(payload, VIDEO_TAG, QByteArray(25 * 1024, '\x5a'));
    const QByteArray packet = encode_header(DataPacketType::MEDIA, std::uint64_t(payload.size())) + payload;

    bool ok = true;
    double best_peer = 1e9, best_plain = 1e9, best_framed = 1e9;
    // The three variants take turns within a round, so a slow spell on the machine is less likely
    // to hit just one.
    for (int round = 0; round < ROUNDS; ++round) {
        best_peer = std::min(best_peer, peer_socket_seconds(payload, PACKETS, &ok));
        best_plain = std::min(best_plain, run_plain(packet, false, &ok));
        best_framed = std::min(best_framed, run_plain(packet, true, &ok));
    }
    if (!ok) {
        std::fprintf(stderr, "bytes went missing\n");
        return 1;
    }
    const double mb = double(PACKETS) * double(packet.size()) / (1024.0 * 1024.0);
    const double peer_rate = mb / best_peer, plain_rate = mb / best_plain, framed_rate = mb / best_framed;
    std::printf("packets: %d of %lld bytes, best of %d rounds\n", PACKETS,
                static_cast<long long>(packet.size()), ROUNDS);
    std::printf("PeerSocket send_data/receive_data: %.1f MB/s\n", peer_rate);
    std::printf("plain send()/recv():               %.1f MB/s\n", plain_rate);
    std::printf("plain, reader split by header:     %.1f MB/s (ratio %.2f)\n", framed_rate,
                peer_rate / framed_rate);
    std::printf("ratio: %.2f (target >= 0.90)\n", peer_rate / plain_rate);
    // This row divides by the framed rate, while the ratio line above divides by the unframed one.
    std::printf(
        "TABLE\tpeer_socket\tPeerSocket / plain loop split by header (MB/s)\t%.1f\t%.1f\t%.3f\t>= 0.95\n",
        peer_rate, framed_rate, peer_rate / framed_rate);
    return 0;
}
