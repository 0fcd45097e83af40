#pragma once

// Loopback connections and hand-made wire bytes, for the tests and benchmarks of the wire
// code and the raw peers of the call tests.

#include <cstdint>
#include <memory>

#include <QByteArray>

#include "net/socket_layer.h"

class PeerSocket;

namespace glw::test {

// One loopback connection: a raw end for writing any bytes, and the other end to test.
struct Link {
    sockets::Handle raw = sockets::INVALID_HANDLE;
    sockets::Handle other = sockets::INVALID_HANDLE;
};
Link connect_loopback();

// Both ends of one loopback connection wrapped: what one sends, the other reads.
struct PeerPair {
    std::shared_ptr<PeerSocket> a, b;
};
PeerPair loopback_pair();

// The raw end of a loopback connection, closed with this, and a PeerSocket on the other.
struct RawAndPeer {
    sockets::Handle raw = sockets::INVALID_HANDLE;
    std::shared_ptr<PeerSocket> peer;
    ~RawAndPeer() { sockets::close(raw); }
};
std::unique_ptr<RawAndPeer> raw_and_peer();

// A port on 127.0.0.1 where a connect hangs like a host that does not answer: a listener with
// no backlog whose one slot a connect that is never accepted holds, so further SYNs are dropped.
struct DeadAddress {
    DeadAddress();
    sockets::Socket listener;
    sockets::Socket held;
    int port = 0;
};

// A name resolver that answers nothing until released, as a resolver whose server is gone
// would: installed in place of the system's while this lives. Its state outlives it, since a
// lookup left behind may still be inside it; the destructor releases it and restores the system.
class StuckResolver {
public:
    // What a released lookup answers.
    explicit StuckResolver(sockets::NameAnswer answer = {});
    ~StuckResolver();
    StuckResolver(const StuckResolver&) = delete;
    StuckResolver& operator=(const StuckResolver&) = delete;

    // Lookups that have reached it, and of them those that have left it.
    int asked() const;
    int answered() const;
    void release();

private:
    struct State;
    std::shared_ptr<State> _state;
};

// Whether something listens on the port, found by trying to bind it ourselves: a connect
// would itself be an inbound call to screen.
bool port_taken(int port);

// Throw on a failed or short transfer.
void write_all(sockets::Handle h, const QByteArray& bytes);
QByteArray read_exact(sockets::Handle h, qsizetype n);
// Ends this side's writes: the far end reads the end of the stream.
void end_writes(sockets::Handle h);
// Sends RST instead of FIN on close.
void close_with_reset(sockets::Handle h);

// One packet as it goes on the wire, with any type byte, valid or not.
QByteArray packet_bytes(std::uint8_t type, const QByteArray& payload);
// One media chunk as append_media_chunk writes it, for building payloads by concatenation.
QByteArray chunk(char tag, const QByteArray& data);
// A payload whose bytes all depend on their position, so a shifted or mixed stream shows.
QByteArray pattern(qsizetype size, int seed);

// Peak virtual size of this process in KiB: an allocation shows here even before it is
// touched. -1 where the system does not tell (it does on Linux).
long vm_peak_kib();
// Peak resident size of this process in KiB (the high-water mark); -1 where not told.
long rss_peak_kib();
// Resident size now, in KiB; -1 where not told.
long rss_kib();
// Open descriptors and threads of this process now (Linux /proc); -1 where not told.
int open_descriptors();
int thread_count();

} // namespace glw::test
