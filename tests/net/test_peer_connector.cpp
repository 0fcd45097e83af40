/*
 * Runs PeerConnector threads against loopback addresses that refuse, hang or accept, and against a
 * name that never resolves. Each run must end in a single connected or failed signal, or in
 * neither if it was cancelled or dropped first. Results reach the test thread through its event
 * loop, so a cancel can still overtake a connection already made. A connector deletes itself when
 * it is done, unless the test deletes it earlier.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include "net/peer_connector.h"
#include "net/peer_socket.h"
#include "support/net_fixture.h"
#include "support/test_env.h"
#include "support/test_main.h"

// A failed comparison prints the kind's name, not its number.
static char* toString(SocketErrorKind kind) {
    // QtTest frees the returned text with delete[], which is why it has to be a qstrdup copy.
    return qstrdup(name(kind));
}

namespace {

constexpr int LIMIT_MS = 10000; // a failure bound only, never a speed check

// A port on 127.0.0.1 that does not answer: a listener that never accepts, whose one backlog
// slot is taken, drops further SYNs, so a connect to it hangs until its time-out.
class DeadAddress {
public:
    // Connects until one attempt times out, which proves that the queue is full. Successful
    // sockets are kept, because closing them could give the slot back. Several attempts are
    // allowed since systems differ in how many connections a backlog of 0 admits; an error other
    // than a time-out is passed on.
    DeadAddress()
        : _listener(sockets::listen_tcp("127.0.0.1", 0, 0)) {
        for (int i = 0; i < 8; ++i) {
            try {
                _queued.emplace_back(sockets::connect_tcp("127.0.0.1", port(), 0.3));
            } catch (const SocketError& e) {
                if (e.kind() == SocketErrorKind::TimeoutError) return;
                throw;
            }
        }
    }
    // The listener asked for port 0, so the system chose the number and it has to be read back.
    int port() const { return sockets::local_port(_listener.get()); }

private:
    sockets::Socket _listener;
    std::vector<sockets::Socket> _queued;
};

// The connector comes first because the members after it are initialised from it. It is started in
// the constructor's body, when both spies are already attached, so even an immediate failure is
// recorded.
struct Connect {
    PeerConnector* connector;
    QPointer<PeerConnector> alive{connector};
    QSignalSpy connected{connector, &PeerConnector::connected};
    QSignalSpy failed{connector, &PeerConnector::failed};

    Connect(const QString& host, int port, double timeout_s)
        : connector(new PeerConnector(host, port, timeout_s)) {
        connector->start();
    }
};

} // namespace

class TestPeerConnector : public QObject {
    Q_OBJECT

private slots:
    void failures_data() {
        QTest::addColumn<bool>("dead");
        QTest::addColumn<SocketErrorKind>("kind");
        QTest::addColumn<QString>("message");
#ifdef _WIN32
        // The system's own texts, whatever language Windows speaks.
        QTest::newRow("refused") << false << SocketErrorKind::ConnectionRefusedError
                                 << QString::fromStdString(sockets::error_text(WSAECONNREFUSED));
        QTest::newRow("no answer") << true << SocketErrorKind::TimeoutError
                                   << QString::fromStdString(sockets::error_text(WSAETIMEDOUT));
#else
        QTest::newRow("refused") << false << SocketErrorKind::ConnectionRefusedError << "Connection refused";
        QTest::newRow("no answer") << true << SocketErrorKind::TimeoutError << "Connection timed out";
#endif
    }
    void failures() {
        QFETCH(bool, dead);
        QFETCH(SocketErrorKind, kind);
        QFETCH(QString, message);
        // Built just for the row that needs it, as filling the queue costs a 0.3 s time-out. It is
        // declared before the connector so that the address stays dead throughout the attempt.
        std::optional<DeadAddress> dead_address;
        if (dead) dead_address.emplace();
        // Nothing listens on a port that was free a moment ago.
        Connect c("127.0.0.1", dead ? dead_address->port() : glw::test::free_port(), 1.0);
        // The signal carries the kind of error first and its text second.
        QTRY_COMPARE_WITH_TIMEOUT(c.failed.size(), 1, LIMIT_MS);
        QCOMPARE(c.failed[0][0].value<SocketErrorKind>(), kind);
        QCOMPARE(c.failed[0][1].toString(), message);
        QVERIFY(c.connected.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(c.alive.isNull(), LIMIT_MS); // deleted itself
    }

    void connects_by_host_name() {
        const sockets::Socket listener(sockets::listen_tcp("127.0.0.1", 0, 1));
        const int port = sockets::local_port(listener.get());
        Connect c("localhost", port, 5.0);
        QTRY_COMPARE_WITH_TIMEOUT(c.connected.size(), 1, LIMIT_MS);
        QVERIFY(c.failed.isEmpty());
        const auto peer = c.connected[0][0].value<std::shared_ptr<PeerSocket>>();
        QVERIFY(peer && peer->is_open());
        QCOMPARE(peer->peer_address(), QString("127.0.0.1:%1").arg(port));
        // The system completes a connection as soon as it is queued, so the connector could
        // succeed before this accept.
        const sockets::Socket remote(sockets::accept_connection(listener.get(), nullptr));
        peer->send_data("Ada", DataPacketType::NICKNAME);
        QCOMPARE(glw::test::read_exact(remote.get(), 8), glw::test::packet_bytes(3, "Ada"));
        QTRY_VERIFY_WITH_TIMEOUT(c.alive.isNull(), LIMIT_MS);
    }

    void cancel_during_a_hanging_connect() {
        const DeadAddress dead;
        std::atomic<bool> waiting{false};
        sockets::set_connect_wait_hook([&] { waiting = true; });
        // The hook refers to a local variable and is global to the sockets code. The guard removes
        // it even when a failed check returns early.
        const auto unhook = qScopeGuard([] { sockets::set_connect_wait_hook({}); });
        Connect c("127.0.0.1", dead.port(), 60.0);
        QTRY_VERIFY_WITH_TIMEOUT(waiting.load(), LIMIT_MS); // inside the connect
        QElapsedTimer clock;
        clock.start();
        c.connector->cancel();
        QVERIFY(c.connector->wait(LIMIT_MS));
        // The connect's own time-out is 60 s, so ending within a second shows that cancel()
        // interrupted the wait.
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString("%1 ms").arg(clock.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(c.alive.isNull(), LIMIT_MS);
        QVERIFY(c.connected.isEmpty());
        QVERIFY(c.failed.isEmpty());
    }

    // A connector dropped while the resolver never answers its name goes at once, without a
    // word; the lookup is left behind.
    void dropped_during_a_lookup_that_never_ends() {
        glw::test::StuckResolver resolver;
        Connect c("peer.test", 8765, 60.0);
        // Deleting before the lookup has begun would not test anything, so wait until the resolver
        // has been asked.
        QTRY_COMPARE_WITH_TIMEOUT(resolver.asked(), 1, LIMIT_MS);
        delete c.connector;
        QVERIFY(c.alive.isNull());
        // Gives any signal still queued a chance to arrive before the spies are checked.
        QCoreApplication::processEvents();
        QVERIFY(c.connected.isEmpty());
        QVERIFY(c.failed.isEmpty());
        QCOMPARE(resolver.answered(), 0);
    }

    void cancel_after_connecting_closes_the_connection() {
        const sockets::Socket listener(sockets::listen_tcp("127.0.0.1", 0, 1));
        Connect c("127.0.0.1", sockets::local_port(listener.get()), 5.0);
        // Connected, but the result has not been delivered to this thread yet.
        QVERIFY(c.connector->wait(LIMIT_MS));
        // wait() blocks without running events, so the finished connection is still undelivered
        // here. cancel() must both suppress the signal and close the socket.
        c.connector->cancel();
        QTRY_VERIFY_WITH_TIMEOUT(c.alive.isNull(), LIMIT_MS);
        QVERIFY(c.connected.isEmpty());
        QVERIFY(c.failed.isEmpty());
        // The connection was completed before it was closed, so it can still be accepted. Reading
        // 0 bytes then means an orderly end of the stream.
        const sockets::Socket remote(sockets::accept_connection(listener.get(), nullptr));
        char byte;
        QCOMPARE(sockets::recv_some(remote.get(), &byte, 1), 0LL); // closed
    }
};

GLW_TEST_MAIN(TestPeerConnector)
#include "test_peer_connector.moc"
