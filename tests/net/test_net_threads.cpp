#include <memory>

#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "net/net_error.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "net/socket_listener.h"
#include "support/net_fixture.h"
#include "support/test_env.h"
#include "support/test_main.h"

using namespace glw::test;

namespace {

constexpr int LIMIT_MS = 10000; // a failure bound only, never a speed check

// What ends the reader's loop.
enum class Ending { PeerCloses, OneByteThenClose, PeerResets, ThisSideCloses, InvalidType };

// Receives the reader's signals on this thread, queued as the main window receives them.
class Relay : public QObject {
    Q_OBJECT
public:
    explicit Relay(SocketListener* listener) {
        connect(listener, &SocketListener::new_message, this, &Relay::message);
        connect(listener, &SocketListener::new_media, this, &Relay::media);
        connect(listener, &SocketListener::peer_nickname_received, this, &Relay::nickname);
        connect(listener, &SocketListener::connection_lost, this, &Relay::lost);
    }
signals:
    void message(const QByteArray& data);
    void media(const QByteArray& data);
    void nickname(const QByteArray& data);
    void lost(const QString& reason);
};

struct Reader {
    std::unique_ptr<RawAndPeer> link = raw_and_peer();
    SocketListener* listener = new SocketListener(link->peer);
    Relay relay{listener};
    QSignalSpy messages{&relay, &Relay::message};
    QSignalSpy media{&relay, &Relay::media};
    QSignalSpy nicknames{&relay, &Relay::nickname};
    QSignalSpy lost{&relay, &Relay::lost};

    Reader() { listener->start(); }
    ~Reader() {
        link->peer->close();
        listener->wait(LIMIT_MS);
        delete listener;
    }
    // Waits until the thread is done, then lets every queued signal arrive.
    bool finished() {
        const bool done = listener->wait(LIMIT_MS);
        QCoreApplication::processEvents();
        return done;
    }
};

QString probe_path() {
    return QStringLiteral(GLW_HELPER_NET_SERVER_PROBE);
}

QStringList run_probe(QProcess& probe) {
    if (!probe.waitForFinished(LIMIT_MS)) return {"probe did not finish"};
    return QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

QStringList starting_with(const QStringList& lines, const QStringList& prefixes) {
    QStringList out;
    for (const QString& line : lines)
        for (const QString& prefix : prefixes)
            if (line.startsWith(prefix)) {
                out << line;
                break;
            }
    return out;
}

} // namespace

Q_DECLARE_METATYPE(Ending)

class TestNetThreads : public QObject {
    Q_OBJECT

private slots:
    void packets_become_signals() {
        Reader r;
        const QByteArray media = pattern(200000, 1);
        write_all(r.link->raw, packet_bytes(3, "Ada") + packet_bytes(1, "hello") + packet_bytes(2, media) +
                                   packet_bytes(1, {}));
        QTRY_COMPARE_WITH_TIMEOUT(r.messages.size(), 2, LIMIT_MS);
        QCOMPARE(r.nicknames.size(), 1);
        QCOMPARE(r.nicknames[0][0].toByteArray(), QByteArray("Ada"));
        QCOMPARE(r.messages[0][0].toByteArray(), QByteArray("hello"));
        QCOMPARE(r.messages[1][0].toByteArray(), QByteArray());
        QCOMPARE(r.media.size(), 1);
        QVERIFY(r.media[0][0].toByteArray() == media);
        QVERIFY(r.lost.isEmpty());
    }

    void how_reading_ends_data() {
        QTest::addColumn<Ending>("action");
        QTest::addColumn<bool>("stop_first");
        QTest::addColumn<QString>("expected");
        QTest::newRow("peer closes") << Ending::PeerCloses << false << "Connection lost: ConnectionError";
        QTest::newRow("one byte, then close")
            << Ending::OneByteThenClose << false << "Connection lost: ConnectionError";
        QTest::newRow("peer resets") << Ending::PeerResets << false
                                     << "Connection lost: ConnectionResetError";
        QTest::newRow("this side closes")
            << Ending::ThisSideCloses << false << "Connection lost: ConnectionError";
        QTest::newRow("this side closes after stop")
            << Ending::ThisSideCloses << true << "Connection lost: ConnectionError";
        QTest::newRow("invalid type")
            << Ending::InvalidType << false << "Listener error: 7 is not a valid DataPacketType";
        QTest::newRow("invalid type after stop") << Ending::InvalidType << true << "";
    }
    void how_reading_ends() {
        QFETCH(Ending, action);
        QFETCH(bool, stop_first);
        QFETCH(QString, expected);
        Reader r;
        // One packet first, so the reader is inside its loop, waiting, when the action comes.
        write_all(r.link->raw, packet_bytes(3, "x"));
        QTRY_COMPARE_WITH_TIMEOUT(r.nicknames.size(), 1, LIMIT_MS);
        if (stop_first) r.listener->stop();
        switch (action) {
        case Ending::PeerCloses:
            sockets::close(r.link->raw);
            r.link->raw = sockets::INVALID_HANDLE;
            break;
        case Ending::OneByteThenClose:
            write_all(r.link->raw, "\x01");
            sockets::close(r.link->raw);
            r.link->raw = sockets::INVALID_HANDLE;
            break;
        case Ending::PeerResets:
            close_with_reset(r.link->raw);
            r.link->raw = sockets::INVALID_HANDLE;
            break;
        case Ending::ThisSideCloses:
            r.link->peer->close();
            break;
        case Ending::InvalidType:
            write_all(r.link->raw, packet_bytes(7, "seven"));
            break;
        }
        QVERIFY(r.finished());
        const QStringList reasons = [&] {
            QStringList out;
            for (const auto& args : r.lost)
                out << args[0].toString();
            return out;
        }();
        QCOMPARE(reasons, expected.isEmpty() ? QStringList{} : QStringList{expected});
    }

    void stop_lets_the_packet_on_its_way_through() {
        Reader r;
        write_all(r.link->raw, packet_bytes(3, "x"));
        QTRY_COMPARE_WITH_TIMEOUT(r.nicknames.size(), 1, LIMIT_MS);
        r.listener->stop();
        write_all(r.link->raw, packet_bytes(1, "late"));
        // Ends after this packet by itself: the connection stays open.
        QVERIFY(r.finished());
        QCOMPARE(r.messages.size(), 1);
        QCOMPARE(r.messages[0][0].toByteArray(), QByteArray("late"));
        QVERIFY(r.lost.isEmpty());
        QVERIFY(r.link->peer->is_open());
    }

    void taken_port_is_a_server_error() {
        const int port = glw::test::free_port();
        const sockets::Handle holder = sockets::listen_tcp("0.0.0.0", port, 1);
        QProcess probe;
        probe.start(probe_path(), {QString::number(port), "serve"});
        const QStringList lines = run_probe(probe);
        sockets::close(holder);
        QCOMPARE(lines, (QStringList{"Server error: Address already in use",
                                     "listen_result 0 Address already in use", "finished"}));
    }

    void stop_ends_the_accept_thread_quietly() {
        const int port = glw::test::free_port();
        QProcess probe;
        probe.start(probe_path(), {QString::number(port), "stop"});
        QCOMPARE(run_probe(probe), (QStringList{QString("✓ Server listening on port %1").arg(port),
                                                "listen_result 1 ", "ended 1", "finished"}));
    }

    void connections_are_handed_over_in_order() {
        const int port = glw::test::free_port();
        QProcess probe;
        probe.start(probe_path(), {QString::number(port), "serve"});
        QString seen;
        while (!seen.contains("listen_result") && probe.waitForReadyRead(LIMIT_MS))
            seen += QString::fromUtf8(probe.peek(1 << 16));
        QVERIFY2(seen.contains("listen_result 1"), qPrintable(seen));
        // Both connect before either speaks; each is handed over once its first byte is there.
        const sockets::Handle first = sockets::connect_tcp("127.0.0.1", port, 5.0);
        const sockets::Handle second = sockets::connect_tcp("127.0.0.1", port, 5.0);
        write_all(first, packet_bytes(1, "first"));
        write_all(second, packet_bytes(1, "second"));
        const QString first_name = QString::fromStdString(sockets::local_name(first));
        const QString second_name = QString::fromStdString(sockets::local_name(second));
        const QStringList lines = run_probe(probe);
        sockets::close(first);
        sockets::close(second);

        const QString configured = "PeerSocket: configured (8MB buffers, keepalive, 1hr timeout)";
        QCOMPARE(starting_with(lines, {"✓", "Incoming", "PeerSocket"}),
                 (QStringList{QString("✓ Server listening on port %1").arg(port),
                              "Incoming connection from " + first_name, configured,
                              "Incoming connection from " + second_name, configured}));
        QCOMPARE(starting_with(lines, {"listen_result", "handed", "ended", "finished", "read failed"}),
                 (QStringList{"listen_result 1 ", "handed over first", "handed over second", "ended 1",
                              "finished"}));
        QCOMPARE(lines.size(), 10); // nothing else, no "Accept error" after the stop
    }

    void listener_deletes_itself_after_finishing() {
        auto* server = new ServerListener(glw::test::free_port());
        QPointer<ServerListener> alive(server);
        QSignalSpy result(server, &ServerListener::listen_result);
        connect(server, &QThread::finished, server, &QObject::deleteLater);
        server->start();
        QTRY_COMPARE_WITH_TIMEOUT(result.size(), 1, LIMIT_MS);
        QCOMPARE(result[0][0].toBool(), true);
        server->stop(); // the window drops it here without waiting
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), LIMIT_MS);
    }
};

GLW_TEST_MAIN(TestNetThreads)
#include "test_net_threads.moc"
