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
#include "support/queued_spy.h"
#include "support/test_main.h"

using namespace glw::test;

namespace {

constexpr int LIMIT_MS = 10000; // a failure bound only, never a speed check
// A peer gone without a word is noticed by then, whether data were in flight or not.
constexpr double NOTICED_WITHIN_S = 30.0;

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
        QCOMPARE(int_option(peer, IPPROTO_TCP, TCP_USER_TIMEOUT), USER_TIMEOUT_MS);
        QCOMPARE(timeout_option(peer, SO_RCVTIMEO), 3600.0);
        QCOMPARE(timeout_option(peer, SO_SNDTIMEO), SEND_STALL_LIMIT_S);
        // An admitted inbound call: no receive time-out, the same send stall bound.
        link->peer->set_blocking_no_timeout();
        QCOMPARE(timeout_option(peer, SO_RCVTIMEO), 0.0);
        QCOMPARE(timeout_option(peer, SO_SNDTIMEO), SEND_STALL_LIMIT_S);
    }

    // What the kernel granted bounds how long an idle connection outlives its peer. Linux sends
    // the first probe after the idle time and one each interval, and then gives up at the first
    // probe time past the user time-out (by that, not by the count, once one is set).
    void an_idle_link_gives_up_within_the_bound() {
        auto link = raw_and_peer();
        const PeerSocket& peer = *link->peer;
        QCOMPARE(int_option(peer, SOL_SOCKET, SO_KEEPALIVE), 1);
        const int idle = int_option(peer, IPPROTO_TCP, TCP_KEEPIDLE);
        const int interval = int_option(peer, IPPROTO_TCP, TCP_KEEPINTVL);
        const int count = int_option(peer, IPPROTO_TCP, TCP_KEEPCNT);
        const int user_timeout_ms = int_option(peer, IPPROTO_TCP, TCP_USER_TIMEOUT);
        QVERIFY(idle > 0 && interval > 0 && count > 0 && user_timeout_ms > 0);
        int probes = 1;
        while (idle + probes * interval < user_timeout_ms / 1000.0)
            ++probes;
        const int given_up_s = idle + probes * interval;
        QVERIFY2(given_up_s <= NOTICED_WITHIN_S,
                 qPrintable(QString("idle %1 s, interval %2 s, user time-out %3 ms: given up after %4 s")
                                .arg(idle)
                                .arg(interval)
                                .arg(user_timeout_ms)
                                .arg(given_up_s)));
        // Where the user time-out is missing, the count ends it no later.
        QVERIFY(idle + count * interval <= NOTICED_WITHIN_S);
    }

    void a_peer_that_never_drains_is_lost() {
        auto link = raw_and_peer();
        link->peer->set_send_stall_limit(1.0);
        auto* reader = new SocketListener(link->peer);
        glw::test::QueuedSpy lost(reader, &SocketListener::connection_lost);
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
        QTRY_COMPARE(lost.size(), 1);
        QCOMPARE(lost[0][0].toString(), QString("Connection lost: the peer stopped receiving"));
        delete reader;
    }

    // Whichever of the reader and the sender meets the time-out first, the reader reports it;
    // with nothing sent at all, keep-alive finds out as soon.
    void a_vanished_peer_is_noticed_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("reader and sender at once") << QStringList{};
        QTest::newRow("sender first") << QStringList{"sender-first"};
        QTest::newRow("nothing sent") << QStringList{"idle"};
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
        // Without the user time-out, retransmissions would go on for about 15 minutes, and an idle
        // link would wait for keep-alive's system defaults (two hours).
        QVERIFY2(lost.captured(2).toDouble() <= NOTICED_WITHIN_S, qPrintable(output));
    }
};

GLW_TEST_MAIN(TestPeerLoss)
#include "test_peer_loss.moc"
