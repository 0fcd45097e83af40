#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which windows.h would otherwise precede with Winsock 1.
#include <windows.h>
#else
#include <fcntl.h>
#include <netdb.h>
#endif

#include <QScopeGuard>
#include <QTest>

#include "net/net_error.h"
#include "net/socket_layer.h"
#include "support/net_fixture.h"
#include "support/test_env.h"
#include "support/test_main.h"

Q_DECLARE_METATYPE(SocketErrorKind)

// A failed comparison prints the kind's name, not its number.
static char* toString(SocketErrorKind kind) {
    return qstrdup(name(kind));
}

namespace {

// None when the connect succeeded.
std::optional<SocketError> connect_failure(const std::string& host, int port, double timeout) {
    try {
        sockets::close(sockets::connect_tcp(host, port, timeout));
    } catch (const SocketError& e) {
        return e;
    }
    return std::nullopt;
}

#ifdef _WIN32
constexpr int REFUSED = WSAECONNREFUSED;
#else
constexpr int REFUSED = ECONNREFUSED;
#endif

// The system's own text for an error number, as the user is shown it.
QString system_text(int code) {
#ifdef _WIN32
    return QString::fromStdString(sockets::error_text(code));
#else
    return QString(std::strerror(code));
#endif
}

} // namespace

class TestSocketLayer : public QObject {
    Q_OBJECT

private slots:
    void error_kinds_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<SocketErrorKind>("kind");
#ifdef _WIN32
        // Winsock's numbers map to the same kinds; a receive time-out is WSAETIMEDOUT there.
        QTest::newRow("reset") << WSAECONNRESET << SocketErrorKind::ConnectionResetError;
        QTest::newRow("aborted") << WSAECONNABORTED << SocketErrorKind::ConnectionAbortedError;
        QTest::newRow("timeout") << WSAETIMEDOUT << SocketErrorKind::TimeoutError;
        QTest::newRow("shut down") << WSAESHUTDOWN << SocketErrorKind::BrokenPipeError;
        QTest::newRow("refused") << WSAECONNREFUSED << SocketErrorKind::ConnectionRefusedError;
        QTest::newRow("other") << WSAENOTSOCK << SocketErrorKind::OSError;
        QTest::newRow("would block") << WSAEWOULDBLOCK << SocketErrorKind::OSError;
#else
        QTest::newRow("reset") << ECONNRESET << SocketErrorKind::ConnectionResetError;
        QTest::newRow("aborted") << ECONNABORTED << SocketErrorKind::ConnectionAbortedError;
        QTest::newRow("receive timeout") << EAGAIN << SocketErrorKind::TimeoutError;
        QTest::newRow("system timeout") << ETIMEDOUT << SocketErrorKind::TimeoutError;
        QTest::newRow("pipe") << EPIPE << SocketErrorKind::BrokenPipeError;
        QTest::newRow("shut down") << ESHUTDOWN << SocketErrorKind::BrokenPipeError;
        QTest::newRow("refused") << ECONNREFUSED << SocketErrorKind::ConnectionRefusedError;
        QTest::newRow("other") << EBADF << SocketErrorKind::OSError;
#endif
    }
    void error_kinds() {
        QFETCH(int, code);
        QFETCH(SocketErrorKind, kind);
        const SocketError e = socket_error_from_code(code);
        QCOMPARE(e.kind(), kind);
        QCOMPARE(e.code(), code);
        QCOMPARE(QString(e.what()), system_text(code));
#ifndef _WIN32
        // A text of the system's, not the number the lookup falls back to. (Wine has no text
        // for most Winsock numbers, so there the fallback is what it shows.)
        QVERIFY2(!QString(e.what()).startsWith("error "), e.what());
#endif
    }

    // The reader shows these names to the user.
    void kind_names_data() {
        QTest::addColumn<SocketErrorKind>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("connection") << SocketErrorKind::ConnectionError << "ConnectionError";
        QTest::newRow("reset") << SocketErrorKind::ConnectionResetError << "ConnectionResetError";
        QTest::newRow("aborted") << SocketErrorKind::ConnectionAbortedError << "ConnectionAbortedError";
        QTest::newRow("timeout") << SocketErrorKind::TimeoutError << "TimeoutError";
        QTest::newRow("pipe") << SocketErrorKind::BrokenPipeError << "BrokenPipeError";
        QTest::newRow("refused") << SocketErrorKind::ConnectionRefusedError << "ConnectionRefusedError";
        QTest::newRow("other") << SocketErrorKind::OSError << "OSError";
    }
    void kind_names() {
        QFETCH(SocketErrorKind, kind);
        QFETCH(QString, text);
        QCOMPARE(QString(name(kind)), text);
    }

    void connect_outcomes() {
        // Nothing listens on a port that was free a moment ago.
        const auto refused = connect_failure("127.0.0.1", glw::test::free_port(), 5.0);
        QVERIFY(refused);
        QCOMPARE(refused->kind(), SocketErrorKind::ConnectionRefusedError);
        QCOMPARE(QString(refused->what()), system_text(REFUSED));

        for (int port : {-1, 65536, 70000}) {
            const auto bad = connect_failure("127.0.0.1", port, 5.0);
            QVERIFY(bad);
            QCOMPARE(bad->kind(), SocketErrorKind::OSError);
            QVERIFY2(QString(bad->what()).startsWith("port must be 0-65535"), bad->what());
        }

        const sockets::Handle listener = sockets::listen_tcp("127.0.0.1", 0, 1);
        const sockets::Handle client = sockets::connect_tcp("localhost", sockets::local_port(listener), 5.0);
        QCOMPARE(sockets::peer_name(client), "127.0.0.1:" + std::to_string(sockets::local_port(listener)));
        // Handed back blocking: a read waits rather than failing with EAGAIN.
        QVERIFY(sockets::wait_readable(client, 0.05) == sockets::Wait::TimedOut);
        sockets::close(client);
        sockets::close(listener);
    }

    // No child process inherits a socket: listening, connected, accepted and datagram alike.
    void sockets_are_close_on_exec() {
        const auto closes_on_exec = [](sockets::Handle h) {
#ifdef _WIN32
            DWORD flags = 0;
            return ::GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags) &&
                   !(flags & HANDLE_FLAG_INHERIT);
#else
            const int flags = ::fcntl(int(h), F_GETFD);
            return flags >= 0 && (flags & FD_CLOEXEC);
#endif
        };
        const sockets::Handle listener = sockets::listen_tcp("127.0.0.1", 0, 1);
        const sockets::Handle client = sockets::connect_tcp("127.0.0.1", sockets::local_port(listener), 5.0);
        const sockets::Handle accepted = sockets::accept_connection(listener, nullptr);
        sockets::Socket udp = sockets::create_udp();
        QVERIFY(closes_on_exec(listener));
        QVERIFY(closes_on_exec(client));
        QVERIFY(closes_on_exec(accepted));
        QVERIFY(closes_on_exec(udp.get()));
        for (const sockets::Handle h : {accepted, client, listener})
            sockets::close(h);
    }

    void connect_times_out_on_a_full_backlog() {
        // A listener that never accepts and whose queue is full drops further SYNs.
        const sockets::Handle listener = sockets::listen_tcp("127.0.0.1", 0, 0);
        const int port = sockets::local_port(listener);
        QList<sockets::Handle> queued;
        std::optional<SocketError> last;
        for (int i = 0; i < 8 && !last; ++i) {
            try {
                queued << sockets::connect_tcp("127.0.0.1", port, 0.3);
            } catch (const SocketError& e) {
                last = e;
            }
        }
        for (auto h : queued)
            sockets::close(h);
        sockets::close(listener);
        QVERIFY(last);
        QCOMPARE(last->kind(), SocketErrorKind::TimeoutError);
    }

#ifdef _WIN32
    // SIO_KEEPALIVE_VALS cannot be read back (and Wine answers 0 for the per-option values it
    // sets), so this holds the call to its outcome: taken on a socket, a failure otherwise.
    // What waits unsent rises while the peer does not read and falls back to nothing once it
    // has read all; a platform that cannot tell says so rather than claiming an empty queue.
    void unsent_bytes_follow_the_reader() {
        const glw::test::Link link = glw::test::connect_loopback();
        const auto close_both = qScopeGuard([&] {
            sockets::close(link.raw);
            sockets::close(link.other);
        });
#ifndef __linux__
        QCOMPARE(sockets::unsent_bytes(link.raw), -1LL);
        QSKIP("the send queue is read on Linux only");
#endif
        QCOMPARE(sockets::unsent_bytes(link.raw), 0LL);
        const QByteArray block(64 * 1024, 'x');
        long long written = 0;
        for (;;) {
            const long long n =
                sockets::send_some(link.raw, block.constData(), std::size_t(block.size()), false);
            if (n <= 0) break;
            written += n;
        }
        QVERIFY(written > 0);
        const long long unsent = sockets::unsent_bytes(link.raw);
        QVERIFY2(unsent > 0 && unsent <= written, qPrintable(QString("%1 of %2").arg(unsent).arg(written)));
        QCOMPARE(glw::test::read_exact(link.other, qsizetype(written)).size(), qsizetype(written));
        QTRY_COMPARE(sockets::unsent_bytes(link.raw), 0LL);
        QCOMPARE(sockets::unsent_bytes(sockets::INVALID_HANDLE), -1LL);
    }

    void keepalive_vals() {
        const sockets::Socket listener(sockets::listen_tcp("127.0.0.1", 0, 1));
        const sockets::Socket client(
            sockets::connect_tcp("127.0.0.1", sockets::local_port(listener.get()), 5.0));
        sockets::set_keepalive_vals(client.get(), true, 45000, 15000);
        QVERIFY_THROWS_EXCEPTION(SocketError,
                                 sockets::set_keepalive_vals(sockets::INVALID_HANDLE, true, 1000, 1000));
    }
#endif

    // A resolver that never answers holds neither a connect nor an address lookup past its
    // deadline or its cancel; the lookup left behind finishes on its own once the resolver
    // answers after all.
    void stuck_resolver_is_left_behind_data() {
        QTest::addColumn<bool>("connect");
        QTest::addColumn<bool>("cancel");
        QTest::newRow("connect, deadline") << true << false;
        QTest::newRow("connect, cancel") << true << true;
        QTest::newRow("addresses, deadline") << false << false;
        QTest::newRow("addresses, cancel") << false << true;
    }
    void stuck_resolver_is_left_behind() {
        QFETCH(bool, connect);
        QFETCH(bool, cancel);
        const sockets::Socket listener(sockets::listen_tcp("127.0.0.1", 0, 1));
        const int port = sockets::local_port(listener.get());
        glw::test::StuckResolver resolver({0, {"127.0.0.1"}});
        sockets::WakeUp wake;
        const double timeout_s = cancel ? 600.0 : 0.3;
        auto call = std::async(std::launch::async, [&]() -> QString {
            if (!connect)
                return sockets::resolve_ipv4("peer.test", timeout_s, &wake).empty() ? "none" : "found";
            try {
                const sockets::Handle h = sockets::connect_tcp("peer.test", port, timeout_s, &wake);
                if (h == sockets::INVALID_HANDLE) return "cancelled";
                sockets::close(h);
                return "connected";
            } catch (const SocketError& e) {
                return name(e.kind());
            }
        });
        // Should the call hang after all, its future's wait at the end must not hang the test too.
        const auto unblock = qScopeGuard([&] { resolver.release(); });
        QTRY_COMPARE_WITH_TIMEOUT(resolver.asked(), 1, 10000);
        if (cancel) wake.signal();
        QVERIFY(call.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
        QCOMPARE(resolver.answered(), 0);
        QCOMPARE(call.get(),
                 connect ? (cancel ? QString("cancelled") : QString("TimeoutError")) : QString("none"));
        resolver.release();
        QTRY_COMPARE_WITH_TIMEOUT(resolver.answered(), 1, 10000);
    }

    // What the resolver answers is what a connect and an address lookup use; an address
    // literal never asks it.
    void resolver_answers() {
        const sockets::Socket listener(sockets::listen_tcp("127.0.0.1", 0, 4));
        const int port = sockets::local_port(listener.get());
        {
            glw::test::StuckResolver resolver({0, {"127.0.0.2", "127.0.0.1", "127.0.0.2", "not an address"}});
            resolver.release();
            QCOMPARE(sockets::resolve_ipv4("peer.test", 10.0),
                     (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));
            // The first address refuses; the connect goes on to the next.
            QVERIFY(!connect_failure("peer.test", port, 10.0));
            QVERIFY(!connect_failure("127.0.0.1", port, 10.0));
            QCOMPARE(resolver.asked(), 2);
        }
        glw::test::StuckResolver unknown({EAI_NONAME, {}});
        unknown.release();
        QVERIFY(sockets::resolve_ipv4("peer.test", 10.0).empty());
        const auto failure = connect_failure("peer.test", port, 10.0);
        QVERIFY(failure);
        QCOMPARE(failure->kind(), SocketErrorKind::OSError);
    }

    void address_discovery() {
        QCOMPARE(sockets::route_source_address("127.0.0.1", 9), std::string("127.0.0.1"));
        QCOMPARE(sockets::route_source_address("not an address", 9), std::string());
        QVERIFY(!sockets::host_name().empty());
        const auto local = sockets::resolve_ipv4("localhost", 10.0);
        QVERIFY(std::find(local.begin(), local.end(), "127.0.0.1") != local.end());
        QVERIFY(sockets::resolve_ipv4("no-such-host.invalid", 10.0).empty());
    }
};

GLW_TEST_MAIN(TestSocketLayer)
#include "test_socket_layer.moc"
