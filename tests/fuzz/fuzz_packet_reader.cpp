// Feeds arbitrary bytes to the peer socket's packet reader as if a peer had sent them, then
// the end of the stream. Every packet read must respect its type's payload bound, and the
// reader must end only with one of its own errors.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/error.h"
#include "net/packet.h"
#include "net/peer_socket.h"

namespace {

// Far above libFuzzer's input lengths, so a whole input fits in the stream before it is read.
constexpr int STREAM_BUFFER = 4 * 1024 * 1024;

void fail(const char* why) {
    std::fprintf(stderr, "packet reader fuzz: %s\n", why);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The socket logs each configuration; millions of lines would only slow the run.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) fail("no socket pair");
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &STREAM_BUFFER, sizeof STREAM_BUFFER);
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(ends[1], data + written, size - written);
        if (n <= 0) break; // a full stream: the rest is simply not sent
        written += std::size_t(n);
    }
    ::close(ends[1]);

    PeerSocket socket(ends[0]);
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
