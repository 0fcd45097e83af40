#include "net/server_listener.h"
#include "base/error.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "net/net_error.h"
#include "net/peer_socket.h"
#include "net/secure_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int BACKLOG = 5;
// A socket the poll reported readable answers a peek at once; this only bounds the impossible.
constexpr double PEEK_WAIT_S = 0.5;
// Refusals this far apart belong to one burst.
constexpr auto BURST_QUIET = std::chrono::seconds(2);
// How soon a first packet that arrived in part is looked at again.
constexpr auto PARTIAL_LOOK = std::chrono::milliseconds(20);

struct Screened {
    std::shared_ptr<PeerSocket> socket;
    QString peer;
    Clock::time_point deadline;
    // Part of the first packet is in; looked at again at next_look rather than on readiness,
    // which bytes already waiting would report at once and for ever.
    bool partial = false;
    Clock::time_point next_look;
    int seen = 0; // bytes of the first packet in at the last look
};

// Rounded up, so a wait never ends just before its moment and spins.
int ms_until(Clock::time_point t) {
    const double ms = std::chrono::duration<double, std::milli>(t - Clock::now()).count();
    return ms <= 0 ? 0 : int(std::min(std::ceil(ms), 2147483647.0));
}

// The earlier of two poll timeouts; -1 is no limit.
int earlier(int a, int b) {
    return a < 0 ? b : b < 0 ? a : std::min(a, b);
}

void log_no_data(const Screened& s) {
    if (s.partial)
        log_line(QStringLiteral("No complete first packet from %1 within 2 s — ignored").arg(s.peer));
    else
        log_line(QStringLiteral("No data from %1 within 2 s — probe ignored").arg(s.peer));
}

enum class Screen { PASSED, WAITING, REFUSED };

// A caller's first packet is its NICKNAME; only once all of it is in does the connection go
// on to ring. It stays unread, for the reader.
Screen first_packet_arrived(Screened& s, QByteArray* nickname) {
    try {
        char head[HEADER_SIZE + MAX_NICKNAME_PAYLOAD];
        const int n = s.socket->peek(head, int(sizeof head), PEEK_WAIT_S);
        if (n == 0) {
            if (s.partial)
                log_line(QStringLiteral("Incomplete first packet from %1 — ignored").arg(s.peer));
            else
                log_line(QStringLiteral("Probe / empty connection from %1 — ignored").arg(s.peer));
            return Screen::REFUSED;
        }
        // No packet starts with 0: this is the self-test's byte, or another program's probe.
        if (head[0] == 0) {
            log_line(QStringLiteral("✓ Test connection from %1 reached the server — closed").arg(s.peer));
            return Screen::REFUSED;
        }
        // A caller of ours opens with its offer of protection instead, and sends its name later.
        if (std::uint8_t(head[0]) == std::uint8_t(DataPacketType::MEDIA)) {
            if (n < HEADER_SIZE) {
                s.partial = true;
                s.next_look = Clock::now() + PARTIAL_LOOK;
                return Screen::WAITING;
            }
            const PacketHeader header = decode_header(head);
            if (header.length <= glw::secure::MAX_OFFER_PAYLOAD &&
                std::size_t(n) >= HEADER_SIZE + std::size_t(header.length)) {
                const QByteArray payload(head + HEADER_SIZE, qsizetype(header.length));
                if (glw::secure::parse_offer_payload(payload)) {
                    s.socket->set_offer(payload);
                    s.socket->set_blocking_no_timeout();
                    return Screen::PASSED;
                }
            }
            if (header.length > glw::secure::MAX_OFFER_PAYLOAD ||
                std::size_t(n) >= HEADER_SIZE + header.length) {
                log_line(QStringLiteral("Not a call from %1: its first packet is not a nickname — ignored")
                             .arg(s.peer));
                return Screen::REFUSED;
            }
            s.partial = true;
            s.next_look = Clock::now() + PARTIAL_LOOK;
            return Screen::WAITING;
        }
        if (std::uint8_t(head[0]) != std::uint8_t(DataPacketType::NICKNAME)) {
            log_line(QStringLiteral("Not a call from %1: its first packet is not a nickname — ignored")
                         .arg(s.peer));
            return Screen::REFUSED;
        }
        if (n >= HEADER_SIZE) {
            const PacketHeader header = decode_header(head);
            if (header.length > MAX_NICKNAME_PAYLOAD) {
                log_line(QStringLiteral("Not a call from %1: its nickname claims %2 bytes — ignored")
                             .arg(s.peer)
                             .arg(header.length));
                return Screen::REFUSED;
            }
            if (std::size_t(n) >= HEADER_SIZE + std::size_t(header.length)) {
                *nickname = QByteArray(head + HEADER_SIZE, qsizetype(header.length));
                s.socket->set_blocking_no_timeout();
                return Screen::PASSED;
            }
        }
        s.partial = true;
        s.seen = n;
        s.next_look = Clock::now() + PARTIAL_LOOK;
        return Screen::WAITING;
    } catch (const SocketError& e) {
        if (e.kind() == SocketErrorKind::TimeoutError) {
            log_no_data(s);
            return Screen::REFUSED;
        }
        log_line(QStringLiteral("Peek error from %1: %2 — ignored").arg(s.peer, error_message(e)));
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Peek error from %1: %2 — ignored").arg(s.peer, error_message(e)));
    }
    return Screen::REFUSED;
}

} // namespace

ListenerEvents& listener_events() {
    static ListenerEvents events;
    return events;
}

ServerListener::ServerListener(int port, QObject* parent)
    : QThread(parent)
    , port(port) {
    qRegisterMetaType<std::shared_ptr<PeerSocket>>();
    // Made here, on the thread that starts listeners, rather than first on an accept thread.
    listener_events();
}

ServerListener::~ServerListener() {
    // Normally deleted after finishing; if not, the loop wakes at once.
    stop();
    wait();
}

void ServerListener::stop() {
    // The accept thread owns the listening socket and closes it itself when it leaves its loop,
    // so this never races a wait on that descriptor.
    running = false;
    _wake.signal();
}

void ServerListener::run() {
    // Owned by this thread alone and closed when it leaves run(), as are the connections
    // still being screened.
    sockets::Socket server_socket;
    try {
        server_socket = sockets::Socket(sockets::listen_tcp("0.0.0.0", port, BACKLOG));
    } catch (const std::exception& e) {
        const QString error = error_message(e);
        log_line("Server error: " + error);
        emit listen_result(false, error);
        return;
    }
    listening = true;
    emit listening_changed(true);
    emit listener_events().listening_changed(this, true);
    log_line(QStringLiteral("✓ Server listening on port %1").arg(port));
    emit listen_result(true, QString());

    std::vector<Screened> screening; // in order of arrival
    std::vector<sockets::Watch> watches;
    int refused = 0; // closed to make room in the current burst
    Clock::time_point last_refused;
    bool accept_failing = false; // logged once per episode
    Clock::time_point accept_again;

    const auto accept_failed = [&](const std::exception& e) {
        if (running && !accept_failing) log_line("Accept error: " + error_message(e));
        accept_failing = true;
        accept_again = Clock::now() + std::chrono::milliseconds(ACCEPT_RETRY_MS);
    };

    while (running) {
        const bool may_accept = Clock::now() >= accept_again;
        watches.assign({{_wake.handle()}, {may_accept ? server_socket.get() : sockets::INVALID_HANDLE}});
        int timeout_ms = may_accept ? -1 : ms_until(accept_again);
        for (const Screened& s : screening) {
            watches.push_back({s.partial ? sockets::INVALID_HANDLE : s.socket->poll_handle()});
            timeout_ms =
                earlier(timeout_ms, ms_until(s.partial ? std::min(s.deadline, s.next_look) : s.deadline));
        }
        if (refused > 0) timeout_ms = earlier(timeout_ms, ms_until(last_refused + BURST_QUIET));

        const int ready = sockets::wait_any(watches, sockets::wake_slice(&_wake, timeout_ms));
        if (!running) break;
        if (ready < 0) {
            accept_failed(last_socket_error());
            continue;
        }

        // Those that passed go out in the order they arrived.
        const Clock::time_point now = Clock::now();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < screening.size(); ++i) {
            Screened& s = screening[i];
            Screen outcome = Screen::WAITING;
            QByteArray nickname;
            if (watches[i + 2].ready || (s.partial && now >= s.next_look))
                outcome = first_packet_arrived(s, &nickname);
            if (outcome == Screen::WAITING && _on_partial) _on_partial(s.peer, s.seen);
            if (outcome == Screen::PASSED) {
                emit new_connection(std::move(s.socket), nickname);
                continue;
            }
            if (outcome == Screen::WAITING && now >= s.deadline) {
                log_no_data(s);
                outcome = Screen::REFUSED;
            }
            if (outcome == Screen::WAITING) {
                if (kept != i) screening[kept] = std::move(s);
                ++kept;
                continue;
            }
            s.socket->close();
        }
        screening.resize(kept);

        if (refused > 0 && now - last_refused >= BURST_QUIET) {
            log_line(QStringLiteral("⚠ Closed %1 silent connections while screening was full").arg(refused));
            refused = 0;
        }

        if (!watches[1].ready) continue;
        const int free = sockets::free_descriptors();
        if (free >= 0 && free < DESCRIPTOR_RESERVE) {
            // Left in the backlog, to be taken once descriptors are free again.
            if (!accept_failing)
                log_line(
                    QStringLiteral("⚠ Only %1 descriptors left — new connections wait until some are free")
                        .arg(free));
            accept_failing = true;
            accept_again = Clock::now() + std::chrono::milliseconds(ACCEPT_RETRY_MS);
            continue;
        }
        try {
            std::string peer;
            sockets::Socket accepted(sockets::accept_connection(server_socket.get(), &peer));
            accept_failing = false;
            // Full: the connection that has been silent longest makes room. Refusing the newest
            // instead would let a flood of silent connections lock every real caller out, whose
            // first byte follows its connect at once.
            if (screening.size() >= std::size_t(MAX_SCREENING)) {
                if (refused++ == 0)
                    log_line(QStringLiteral("⚠ Screening %1 connections — closing the longest silent ones")
                                 .arg(MAX_SCREENING));
                last_refused = Clock::now();
                screening.front().socket->close();
                screening.erase(screening.begin());
            }
            log_line("Incoming connection from " + QString::fromStdString(peer));
            // Configures the connection here, on this thread.
            auto peer_socket = std::make_shared<PeerSocket>(accepted.get());
            accepted.release(); // the PeerSocket closes it from here on
            const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(SCREEN_WAIT_S));
            screening.push_back({std::move(peer_socket),
                                 peer.empty() ? QStringLiteral("unknown") : QString::fromStdString(peer),
                                 deadline,
                                 false,
                                 {}});
        } catch (const std::exception& e) {
            accept_failed(e);
        }
    }

    // Closed before it is reported, so nobody is told "not listening" while it still accepts.
    server_socket = sockets::Socket();
    listening = false;
    emit listening_changed(false);
    emit listener_events().listening_changed(this, false);
}
