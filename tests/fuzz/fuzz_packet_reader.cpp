// Feeds arbitrary bytes to the peer socket's packet reader as if a peer had sent them, then
// the end of the stream. Every packet read must respect its type's payload bound, and the
// reader must end only with one of its own errors.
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
#include "net/packet.h"
#include "net/peer_socket.h"
#include "net/socket_layer.h"

namespace {

// Far above libFuzzer's input lengths, so a whole input fits in the stream before it is read.
constexpr int STREAM_BUFFER = 4 * 1024 * 1024;

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "packet reader fuzz: %s\n", why);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The socket logs each configuration; millions of lines would only slow the run.
#ifdef _WIN32
    if (!std::freopen("NUL", "w", stdout)) return 0;
#else
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
#endif
    return 0;
}

namespace {
// The reading end and the writing end of one stream.
struct Ends {
    sockets::Handle read = sockets::INVALID_HANDLE;
    sockets::Handle write = sockets::INVALID_HANDLE;
};

Ends stream_ends() {
#ifdef _WIN32
    // Winsock has no socket pair: a loopback connection stands in.
    try {
        sockets::Socket listener(sockets::listen_tcp("127.0.0.1", 0, 1));
        sockets::Socket writer(sockets::connect_tcp("127.0.0.1", sockets::local_port(listener.get()), 5.0));
        Ends ends;
        ends.read = sockets::accept_connection(listener.get(), nullptr);
        ends.write = writer.release();
        sockets::set_option(ends.write, sockets::Option::SendBuffer, STREAM_BUFFER);
        sockets::set_blocking(ends.write, false);
        return ends;
    } catch (const GlwError&) {
        fail("no loopback connection");
    }
#else
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) fail("no socket pair");
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &STREAM_BUFFER, sizeof STREAM_BUFFER);
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    return {ends[0], ends[1]};
#endif
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Ends ends = stream_ends();
    std::size_t written = 0;
    while (written < size) {
        const long long n = sockets::send_some(ends.write, reinterpret_cast<const char*>(data) + written,
                                               size - written, false);
        if (n <= 0) break; // a full stream: the rest is simply not sent
        written += std::size_t(n);
    }
    sockets::close(ends.write);

    PeerSocket socket(ends.read);
    std::size_t consumed = 0;
    for (;;) {
        try {
            const auto [type, payload] = socket.receive_data();
            if (std::uint64_t(payload.size()) > max_payload(type)) fail("payload above its bound");
            consumed += std::size_t(HEADER_SIZE) + std::size_t(payload.size());
            if (consumed > written) fail("more read than was sent");
        } catch (const GlwError&) {
            break;
        }
    }
    return 0;
}
