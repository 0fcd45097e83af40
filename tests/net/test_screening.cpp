#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "support/net_fixture.h"
#include "support/queued_spy.h"
#include "support/stdout_capture.h"
#include "support/test_env.h"
#include "support/test_main.h"

using glw::test::packet_bytes;
using glw::test::StdoutCapture;
using glw::test::write_all;

namespace {

constexpr int LIMIT_MS = 20000; // a failure bound only, never a speed check
constexpr int CAP = ServerListener::MAX_SCREENING;

sockets::Socket dial(int port) {
    return sockets::Socket(sockets::connect_tcp("127.0.0.1", port, 10.0));
}

QString name_of(const sockets::Socket& s) {
    return QString::fromStdString(sockets::local_name(s.get()));
}

// Whether the server has closed this connection, without waiting.
bool closed_by_server(const sockets::Socket& s) {
    sockets::Watch watch{s.get()};
    if (sockets::wait_any({&watch, 1}, 0) <= 0) return false;
    // Readable: the peek returns at once, with a byte or the end.
    char c;
    return sockets::recv_some(s.get(), &c, 1, true) <= 0;
}

// Waits until the accept thread has taken the connection: it either logged it or closed it.
// Dialling the next one only then keeps the small listen backlog from dropping connects.
bool taken(const StdoutCapture& out, const sockets::Socket& s) {
    const QString line = "Incoming connection from " + name_of(s) + "\n";
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < LIMIT_MS) {
        if (closed_by_server(s) || out.text().contains(line)) return true;
        QTest::qWait(1);
    }
    return false;
}

struct Server {
    ServerListener listener{glw::test::free_port()};
    glw::test::QueuedSpy passed{&listener, &ServerListener::new_connection};

    bool start() {
        glw::test::QueuedSpy up(&listener, &ServerListener::listen_result);
        listener.start();
        return up.wait(LIMIT_MS) && up[0][0].toBool();
    }
    // Set on the listener's thread as it finishes. QThread::wait orders what follows it, but
    // inside Qt, where ThreadSanitizer cannot see it: the next round's server is built where
    // this one was, and would look like a race with this one's thread.
    std::atomic<bool> finished{false};

    Server() {
        QObject::connect(
            &listener, &QThread::finished, &listener,
            [this] { finished.store(true, std::memory_order_release); }, Qt::DirectConnection);
    }
    ~Server() {
        listener.stop();
        listener.wait();
        finished.load(std::memory_order_acquire);
    }
};

QString probe_path() {
    return QStringLiteral(GLW_HELPER_NET_SERVER_PROBE);
}

// User and system CPU time a process has used so far.
double cpu_seconds(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    // The fields after the command name, which is in parentheses and may hold spaces.
    const QString text = QString::fromUtf8(stat.readAll());
    const QStringList fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

bool wait_for_output(QProcess& probe, const QString& text, int count = 1) {
    QElapsedTimer clock;
    clock.start();
    while (QString::fromUtf8(probe.peek(1 << 20)).count(text) < count) {
        if (clock.elapsed() > LIMIT_MS || probe.state() == QProcess::NotRunning) return false;
        probe.waitForReadyRead(100);
    }
    return true;
}

} // namespace

class TestScreening : public QObject {
    Q_OBJECT

private slots:
    void a_caller_passes_amid_a_flood_of_silent_connections() {
        constexpr int FLOOD = 200;
        constexpr int AT_ONCE = CAP - 2; // the caller still finds room
        StdoutCapture out;
        Server server;
        QVERIFY(server.start());
        const int port = server.listener.port;

        std::vector<sockets::Socket> open;
        QStringList silent;
        int closed = 0;
        QElapsedTimer clock;
        clock.start();
        while ((silent.size() < FLOOD || !open.empty()) && clock.elapsed() < 120000) {
            while (silent.size() < FLOOD && int(open.size()) < AT_ONCE) {
                open.push_back(dial(port));
                QVERIFY(taken(out, open.back()));
                silent << name_of(open.back());
                if (silent.size() != FLOOD / 2) continue;
                // Screening one at a time would keep it waiting behind the silent ones for a minute.
                const sockets::Socket caller = dial(port);
                write_all(caller.get(), packet_bytes(3, "Cal"));
                QTRY_COMPARE_WITH_TIMEOUT(server.passed.size(), 1, 3000);
                const auto peer = server.passed[0][0].value<std::shared_ptr<PeerSocket>>();
                QCOMPARE(peer->peer_address(), name_of(caller));
                // Its first byte was left for the reader.
                QCOMPARE(peer->receive_data().second, QByteArray("Cal"));
            }
            closed += int(std::erase_if(open, [](const sockets::Socket& s) { return closed_by_server(s); }));
            QTest::qWait(10);
        }
        QCOMPARE(closed, FLOOD);
        QCOMPARE(server.passed.size(), 1);
        // Once the flood is over, the next caller is served as the first was.
        const sockets::Socket late = dial(port);
        write_all(late.get(), packet_bytes(3, "Late"));
        QTRY_COMPARE_WITH_TIMEOUT(server.passed.size(), 2, 3000);
        QCOMPARE(server.passed[1][0].value<std::shared_ptr<PeerSocket>>()->receive_data().second,
                 QByteArray("Late"));
        const QStringList lines = out.text().split('\n');
        for (const QString& name : silent)
            QVERIFY2(lines.contains("No data from " + name + " within 2 s — probe ignored"),
                     qPrintable(name));
        QVERIFY(!out.text().contains("⚠"));
    }

    // Only a whole first NICKNAME packet makes a caller; everything else is closed, each with
    // its own line, and a nickname that arrives in pieces still passes.
    void outcomes_of_screening() {
        StdoutCapture out;
        Server server;
        std::mutex partial_lock;
        std::map<QString, int> partial_seen; // bytes of a first packet the screening has looked at
        server.listener.set_on_partial([&](const QString& peer, int bytes) {
            const std::lock_guard guard(partial_lock);
            partial_seen[peer] = bytes;
        });
        const auto seen_of = [&](const QString& peer) {
            const std::lock_guard guard(partial_lock);
            return partial_seen.count(peer) ? partial_seen[peer] : 0;
        };
        QVERIFY(server.start());
        const int port = server.listener.port;

        sockets::Socket empty = dial(port);
        QVERIFY(taken(out, empty));
        const QString empty_name = name_of(empty);
        empty = sockets::Socket();
        sockets::Socket reset = dial(port);
        QVERIFY(taken(out, reset));
        const QString reset_name = name_of(reset);
        glw::test::close_with_reset(reset.release());
        // One zero byte and gone, as the self-test does: no caller's first packet.
        sockets::Socket zero = dial(port);
        QVERIFY(taken(out, zero));
        write_all(zero.get(), QByteArray(1, '\0'));
        const QString zero_name = name_of(zero);
        sockets::Socket chat_first = dial(port);
        QVERIFY(taken(out, chat_first));
        write_all(chat_first.get(), packet_bytes(1, "hi"));
        sockets::Socket huge_name = dial(port);
        QVERIFY(taken(out, huge_name));
        write_all(huge_name.get(), QByteArray::fromHex("0300001389")); // claims 5001 bytes
        // Half a nickname, then nothing: a dribbler does not get to ring.
        sockets::Socket half = dial(port);
        QVERIFY(taken(out, half));
        write_all(half.get(), packet_bytes(3, "Dribble").left(7));
        // A nickname in three pieces, the header itself cut in two.
        sockets::Socket pieces = dial(port);
        QVERIFY(taken(out, pieces));
        const QByteArray name_packet = packet_bytes(3, "Pieces");
        // The screening looks at each piece on its own.
        write_all(pieces.get(), name_packet.left(2));
        QTRY_COMPARE_WITH_TIMEOUT(seen_of(name_of(pieces)), 2, LIMIT_MS);
        write_all(pieces.get(), name_packet.mid(2, 5));
        QTRY_COMPARE_WITH_TIMEOUT(seen_of(name_of(pieces)), 7, LIMIT_MS);
        QCOMPARE(server.passed.size(), 0);
        write_all(pieces.get(), name_packet.mid(7));

        QTRY_COMPARE_WITH_TIMEOUT(server.passed.size(), 1, LIMIT_MS);
        const auto peer = server.passed[0][0].value<std::shared_ptr<PeerSocket>>();
        QCOMPARE(peer->peer_address(), name_of(pieces));
        // The whole packet was left for the reader.
        QCOMPARE(peer->receive_data().second, QByteArray("Pieces"));
        const struct {
            QString line;
        } expected[] = {
            {"Probe / empty connection from " + empty_name + " — ignored"},
            {"Peek error from " + reset_name + ": Connection reset by peer — ignored"},
            {"✓ Test connection from " + zero_name + " reached the server — closed"},
            {"Not a call from " + name_of(chat_first) + ": its first packet is not a nickname — ignored"},
            {"Not a call from " + name_of(huge_name) + ": its nickname claims 5001 bytes — ignored"},
            {"No complete first packet from " + name_of(half) + " within 2 s — ignored"},
        };
        for (const auto& e : expected)
            QTRY_VERIFY2_WITH_TIMEOUT(out.text().contains(e.line + "\n"), qPrintable(e.line), LIMIT_MS);
        for (const sockets::Socket* refused : {&zero, &chat_first, &huge_name, &half})
            QTRY_VERIFY_WITH_TIMEOUT(closed_by_server(*refused), LIMIT_MS);
        QCOMPARE(server.passed.size(), 1);
    }

    // Beyond the cap the longest silent connection is closed to make room, so a real caller
    // that follows a flood is still screened and passes.
    void beyond_the_cap_the_longest_silent_make_room() {
        constexpr int EXTRA = 8;
        StdoutCapture out;
        Server server;
        QVERIFY(server.start());
        std::vector<sockets::Socket> conns;
        for (int i = 0; i < CAP + EXTRA; ++i) {
            conns.push_back(dial(server.listener.port));
            QVERIFY(taken(out, conns.back()));
        }
        sockets::Socket caller = dial(server.listener.port);
        QVERIFY(taken(out, caller));
        write_all(caller.get(), packet_bytes(3, "Caller"));
        QTRY_COMPARE_WITH_TIMEOUT(server.passed.size(), 1, LIMIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(
            out.text().contains("⚠ Closed 9 silent connections while screening was full"), LIMIT_MS);
        const QString all = out.text();
        QCOMPARE(all.count("⚠"), 2);
        QCOMPARE(all.count("⚠ Screening 32 connections — closing the longest silent ones\n"), 1);
        // The first EXTRA + 1 made room; the rest were screened to their end.
        for (int i = 0; i < CAP + EXTRA; ++i)
            QCOMPARE(all.contains("No data from " + name_of(conns[std::size_t(i)]) +
                                  " within 2 s — probe ignored"),
                     i > EXTRA);
        for (int i = 0; i <= EXTRA; ++i) {
            char byte = 0;
            QCOMPARE(sockets::recv_some(conns[std::size_t(i)].get(), &byte, 1), 0LL);
        }
    }

    void stop_wakes_the_accept_thread_at_once() {
        // Five stops in a row, each with a connection under screening: an accept loop that
        // only looked up once a second would need about 2.5 s for them together.
        StdoutCapture out;
        qint64 stopping_ms = 0;
        for (int round = 0; round < 5; ++round) {
            Server server;
            QVERIFY(server.start());
            const sockets::Socket held = dial(server.listener.port);
            QVERIFY(taken(out, held));
            QElapsedTimer clock;
            clock.start();
            server.listener.stop();
            QVERIFY(server.listener.wait(LIMIT_MS));
            stopping_ms += clock.elapsed();
            QVERIFY(closed_by_server(held)); // screened connections close with the thread
        }
        QVERIFY2(stopping_ms < 1000, qPrintable(QString("%1 ms").arg(stopping_ms)));
        QVERIFY(!out.text().contains("error"));
    }

    void running_out_of_descriptors_is_logged_once_and_survived() {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("AddressSanitizer's runtime takes descriptors of its own, so the probe's low limit means "
              "something else");
#endif
        constexpr int CALLERS = 6; // all fit in the listen backlog while accepts fail
        const int port = glw::test::free_port();
        QProcess probe;
        probe.start(probe_path(), {QString::number(port), "exhaust"});
        QVERIFY(wait_for_output(probe, "limited"));
        std::vector<sockets::Socket> callers;
        for (int i = 0; i < CALLERS; ++i) {
            callers.push_back(dial(port));
            write_all(callers.back().get(), packet_bytes(3, QByteArray::number(i)));
        }
        QVERIFY(wait_for_output(probe, "descriptors left"));
        // A second of failing accepts: retrying at once would log thousands of lines here and
        // keep a core busy.
        const double cpu_before = cpu_seconds(probe.processId());
        QTest::qWait(1000); // the second whose CPU time is measured, not a barrier
        const double cpu_used = cpu_seconds(probe.processId()) - cpu_before;
        probe.write("free\n");
        QVERIFY(wait_for_output(probe, "handed over", CALLERS));
        probe.closeWriteChannel();
        QVERIFY(probe.waitForFinished(LIMIT_MS));
        const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split('\n');
        // The reserve is kept before the system refuses: no accept fails, one line tells why
        // callers wait.
        QCOMPARE(lines.filter(QRegularExpression("^Accept error")), QStringList());
        QCOMPARE(lines
                     .filter(QRegularExpression(
                         "^⚠ Only \\d+ descriptors left — new connections wait until some are free$"))
                     .size(),
                 1);
        QCOMPARE(lines.filter(QRegularExpression("^handed over \\d$")).size(), CALLERS);
        QVERIFY(lines.contains("freed"));
        QVERIFY(lines.contains("finished"));
        QVERIFY2(cpu_used < 0.5, qPrintable(QString("%1 s of CPU").arg(cpu_used)));
    }
};

GLW_TEST_MAIN(TestScreening)
#include "test_screening.moc"
