#include <chrono>
#include <future>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "net/net_error.h"
#include "net/peer_socket.h"
#include "net/socket_listener.h"
#include "support/net_fixture.h"
#include "support/test_main.h"

using namespace glw::test;

namespace {

constexpr int LIMIT_MS = 10000; // a failure bound only, never a speed check

int int_option(const PeerSocket& peer, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(peer.poll_handle(), level, name, &value, &size);
    return value;
}

double timeout_option(const PeerSocket& peer, int name) {
    timeval tv{};
    socklen_t size = sizeof tv;
    ::getsockopt(peer.poll_handle(), SOL_SOCKET, name, &tv, &size);
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

} // namespace

class TestPeerLoss : public QObject {
    Q_OBJECT

private slots:
    void time_outs_as_configured() {
        auto link = raw_and_peer();
        const PeerSocket& peer = *link->peer;
        QCOMPARE(int_option(peer, IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
        QCOMPARE(timeout_option(peer, SO_RCVTIMEO), 3600.0);
        QCOMPARE(timeout_option(peer, SO_SNDTIMEO), SEND_STALL_LIMIT_S);
        // An admitted inbound call: no receive time-out, the same send stall bound.
        link->peer->set_blocking_no_timeout();
        QCOMPARE(timeout_option(peer, SO_RCVTIMEO), 0.0);
        QCOMPARE(timeout_option(peer, SO_SNDTIMEO), SEND_STALL_LIMIT_S);
    }

    void a_peer_that_never_drains_is_lost() {
        auto link = raw_and_peer();
        link->peer->set_send_stall_limit(1.0);
        auto* reader = new SocketListener(link->peer);
        QSignalSpy lost(reader, &SocketListener::connection_lost);
        reader->start();
        // The raw end never reads: this cannot leave, and must not wait for ever.
        auto media_send = std::async(std::launch::async, [&] {
            try {
                link->peer->send_data(pattern(32 * 1024 * 1024, 1), DataPacketType::MEDIA);
            } catch (const SocketError& e) {
                return QString::fromUtf8(e.what());
            }
            return QString("sent");
        });
        QVERIFY(media_send.wait_for(std::chrono::milliseconds(LIMIT_MS)) == std::future_status::ready);
        QCOMPARE(media_send.get(), QString("The peer stopped receiving"));
        QVERIFY(link->peer->send_stalled());
        QVERIFY(reader->wait(LIMIT_MS)); // the shutdown ended its read
        QCOMPARE(lost.size(), 1);
        QCOMPARE(lost[0][0].toString(), QString("Connection lost: the peer stopped receiving"));
        delete reader;
    }

    // Whichever of the reader and the sender meets the time-out first, the reader reports it.
    void a_vanished_peer_is_noticed_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("reader and sender at once") << QStringList{};
        QTest::newRow("sender first") << QStringList{"sender-first"};
    }
    void a_vanished_peer_is_noticed() {
        QFETCH(QStringList, arguments);
        QProcess probe;
        probe.start(QStringLiteral(GLW_HELPER_NET_VANISH_PROBE), arguments);
        QVERIFY(probe.waitForFinished(150000));
        const QString output = QString::fromUtf8(probe.readAllStandardOutput());
        const QRegularExpressionMatch skip =
            QRegularExpression("^skip: (.*)$", QRegularExpression::MultilineOption).match(output);
        if (skip.hasMatch()) QSKIP(qPrintable("no private network namespace here: " + skip.captured(1)));
        const QRegularExpressionMatch lost =
            QRegularExpression("^lost (.*) after ([0-9.]+) s$", QRegularExpression::MultilineOption)
                .match(output);
        QVERIFY2(lost.hasMatch(), qPrintable(output));
        QCOMPARE(lost.captured(1), QString("Connection lost: TimeoutError"));
        // The user time-out is 30 s; without it, retransmissions would go on for about 15 minutes.
        QVERIFY2(lost.captured(2).toDouble() < 45.0, qPrintable(output));
    }
};

GLW_TEST_MAIN(TestPeerLoss)
#include "test_peer_loss.moc"
