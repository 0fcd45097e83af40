// Feeds arbitrary bytes to the two readers a protected call adds, as if a peer had sent them:
//  first byte even: the callee's answer and handshake messages, to a caller negotiating;
//  first byte odd:  a packet stream sealed into records with known keys, one byte of it then
//                   changed where the input says (or none), to a protected reader; with the
//                   first byte's second bit set, under AES-GCM where it runs.
// The negotiation must end plain, protected, or with one of the program's own errors; the
// protected reader must deliver exactly the packets sealed until the change, then fail.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "base/error.h"
#include "net/noise.h"
#include "net/packet.h"
#include "net/peer_socket.h"
#include "net/secure_channel.h"
#include "net/secure_session.h"
#include "net/socket_layer.h"

namespace {

constexpr int STREAM_BUFFER = 4 * 1024 * 1024;

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "secure stream fuzz: %s\n", why);
    std::abort();
}

struct Ends {
    sockets::Handle read = sockets::INVALID_HANDLE;
    sockets::Handle write = sockets::INVALID_HANDLE;
};

Ends stream_ends() {
#ifdef _WIN32
    try {
        sockets::Socket listener(sockets::listen_tcp("127.0.0.1", 0, 1));
        sockets::Socket writer(sockets::connect_tcp("127.0.0.1", sockets::local_port(listener.get()), 5.0));
        Ends ends;
        ends.read = sockets::accept_connection(listener.get(), nullptr);
        ends.write = writer.release();
        sockets::set_option(ends.write, sockets::Option::SendBuffer, STREAM_BUFFER);
        sockets::set_option(ends.read, sockets::Option::SendBuffer, STREAM_BUFFER);
        sockets::set_blocking(ends.write, false);
        return ends;
    } catch (const GlwError&) {
        fail("no loopback connection");
    }
#else
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) fail("no socket pair");
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &STREAM_BUFFER, sizeof STREAM_BUFFER);
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &STREAM_BUFFER, sizeof STREAM_BUFFER);
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    return {ends[0], ends[1]};
#endif
}

// Writes what fits and ends the stream; the peer's end stays open for what we send back.
std::size_t feed(const Ends& ends, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const long long n = sockets::send_some(ends.write, data + written, size - written, false);
        if (n <= 0) break;
        written += std::size_t(n);
    }
    sockets::shutdown_send(ends.write);
    return written;
}

std::shared_ptr<const glw::noise::KeyPair> identity() {
    static const auto pair =
        std::make_shared<const glw::noise::KeyPair>(glw::noise::KeyPair::from_secret(QByteArray(32, '\x42')));
    return pair;
}

void negotiation(const char* data, std::size_t size) {
    const Ends ends = stream_ends();
    feed(ends, data, size);
    PeerSocket socket(ends.read);
    socket.await_protection();
    glw::secure::Negotiation n;
    n.role = glw::secure::Negotiation::Role::CALLER;
    n.identity = identity();
    try {
        const glw::secure::Negotiated result = glw::secure::negotiate(socket, n);
        // Forging the responder's messages without its key is not possible: only plain.
        if (result.encrypted) fail("a handshake completed with a forged peer");
        if (!result.first_packet) fail("plain without the peer's first packet");
        if (std::uint64_t(result.first_packet->second.size()) > max_payload(result.first_packet->first))
            fail("payload above its bound");
    } catch (const GlwError&) {
    }
    sockets::close(ends.write);
}

void records(const char* data, std::size_t size, glw::noise::Cipher cipher) {
    // Two bytes say where one byte of the sealed stream is changed; 0xFFFF: nowhere.
    if (size < 2) return;
    const std::size_t change_at = (std::size_t(std::uint8_t(data[0])) << 8) | std::uint8_t(data[1]);
    const QByteArrayView plain(data + 2, qsizetype(size - 2));

    glw::noise::HandshakeState init(true, {}, *identity(),
                                    glw::noise::KeyPair::from_secret(QByteArray(32, '\x01')), cipher);
    glw::noise::HandshakeState resp(false, {}, glw::noise::KeyPair::from_secret(QByteArray(32, '\x02')),
                                    glw::noise::KeyPair::from_secret(QByteArray(32, '\x03')), cipher);
    resp.read_message(*init.write_message({}));
    init.read_message(*resp.write_message({}));
    resp.read_message(*init.write_message({}));
    auto [send, unused] = init.split();
    auto [unused_send, receive] = resp.split();

    // Sealed in pieces the input's own bytes decide, so records of many sizes come up.
    QByteArray sealed;
    for (qsizetype at = 0; at < plain.size();) {
        const qsizetype piece =
            std::min<qsizetype>(plain.size() - at, 1 + qsizetype(std::uint8_t(plain[at])) * 97);
        if (!glw::secure::seal_records(send, plain.sliced(at, piece), {}, sealed)) fail("cannot seal");
        at += piece;
    }
    const bool changed = change_at < std::size_t(sealed.size());
    if (changed) sealed[qsizetype(change_at)] = char(sealed[qsizetype(change_at)] ^ 0x5A);

    const Ends ends = stream_ends();
    const std::size_t written = feed(ends, sealed.constData(), std::size_t(sealed.size()));
    PeerSocket socket(ends.read);
    socket.protect(glw::noise::CipherState(), std::move(receive));
    // The packets the plaintext holds, read the plain way, are what must come out.
    qsizetype at = 0;
    for (;;) {
        try {
            const auto [type, payload] = socket.receive_data();
            if (std::uint64_t(payload.size()) > max_payload(type)) fail("payload above its bound");
            if (at + HEADER_SIZE > plain.size()) fail("a packet the plaintext does not hold");
            const PacketHeader header = decode_header(plain.data() + at);
            if (header.type != std::uint8_t(type) || header.length != std::uint32_t(payload.size()) ||
                plain.sliced(at + HEADER_SIZE, payload.size()) != payload)
                fail("a packet other than the one sealed");
            at += HEADER_SIZE + payload.size();
        } catch (const glw::secure::IntegrityError&) {
            if (!changed && written == std::size_t(sealed.size()))
                fail("an unchanged record failed its check");
            break;
        } catch (const GlwError&) {
            break;
        }
    }
    sockets::close(ends.write);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifdef _WIN32
    if (!std::freopen("NUL", "w", stdout)) return 0;
#else
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const char* rest = reinterpret_cast<const char*>(data) + 1;
    if (data[0] % 2 == 0)
        negotiation(rest, size - 1);
    else if ((data[0] & 2) && glw::noise::available(glw::noise::Cipher::AESGCM))
        records(rest, size - 1, glw::noise::Cipher::AESGCM);
    else
        records(rest, size - 1, glw::noise::Cipher::CHACHAPOLY);
    return 0;
}
