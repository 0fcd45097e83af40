// How a call ends when its peer fails, over loopback: killed or reset in the middle of a
// packet, or no longer reading while media flow. The window ends the call promptly, serves
// the next one, and a long run of calls leaves no thread, descriptor or memory behind.
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>

#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "net/socket_listener.h"
#include "support/call_harness.h"
#include "support/media_fixture.h"
#include "support/test_main.h"
#include "support/window_access.h"

using namespace glw::test;

namespace {
constexpr int LIMIT = 15000;
constexpr quint8 MEDIA = 2;
constexpr quint8 NICKNAME = 3;

// How the peer goes away in the middle of a call.
enum class PeerEnd { KilledMidPacket, ResetMidCall, ClosedMidPacket };

// The window is idle again: no call, its reader gone, ready to dial.
bool idle(Gloamwire& w) {
    return !GloamwireTestAccess::current_peer_socket(w) && !GloamwireTestAccess::listener_thread(w) &&
           w.connect_button->isEnabled();
}
} // namespace

Q_DECLARE_METATYPE(PeerEnd)

class TestFaults : public QObject {
    Q_OBJECT

    std::unique_ptr<Gloamwire> w;
    int port = 0;

    // A raw caller, answered, so the test starts in a live call.
    std::unique_ptr<RawPeer> admitted_caller(const QByteArray& nickname) {
        auto caller = answered_caller(*w, port, nickname, LIMIT);
        if (!caller) return nullptr;
        if (!QTest::qWaitFor([&] { return w->peer_nickname == QString::fromUtf8(nickname); }, LIMIT))
            return nullptr;
        return caller;
    }

private slots:
    void init() {
        port = free_port();
        w = make_window(port, "Wendy");
        QVERIFY(w);
    }
    void cleanup() {
        if (w) w->close();
        w.reset();
    }

    void peer_that_goes_away_data() {
        QTest::addColumn<PeerEnd>("end");
        QTest::newRow("killed mid-packet") << PeerEnd::KilledMidPacket;
        QTest::newRow("reset mid-call") << PeerEnd::ResetMidCall;
        QTest::newRow("closed mid-packet") << PeerEnd::ClosedMidPacket;
    }
    void peer_that_goes_away() {
        QFETCH(PeerEnd, end);
        const QByteArray media = packet_bytes(MEDIA, pattern(200000, 3));
        QProcess probe;
        std::unique_ptr<RawPeer> peer;
        if (end == PeerEnd::KilledMidPacket) {
            // Another process, so the kernel ends the connection as it would for a crashed peer.
            probe.start(QStringLiteral(GLW_HELPER_NET_CUT_PROBE), {QString::number(port)});
            QVERIFY(probe.waitForReadyRead(LIMIT));
            const QString line = QString::fromUtf8(probe.readLine()).trimmed();
            QVERIFY2(line.startsWith("port "), qPrintable(line));
            probe.write("go\n");
            QTRY_VERIFY_WITH_TIMEOUT(probe.canReadLine() || probe.state() != QProcess::Running, LIMIT);
            QCOMPARE(probe.readLine(), QByteArray("cut\n"));
            // Answered while its half packet waits at the reader, which the call then takes on.
            QTRY_VERIFY_WITH_TIMEOUT(prompt_button(*w, "Accept"), LIMIT);
            QTest::mouseClick(prompt_button(*w, "Accept"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(w->peer_nickname, QStringLiteral("Cutter"), LIMIT);
            probe.kill();
            QVERIFY(probe.waitForFinished(LIMIT));
        } else {
            peer = admitted_caller("Rex");
            QVERIFY(peer);
            if (end == PeerEnd::ResetMidCall) {
                QVERIFY(peer->send_packet(1, "hello"));
                close_with_reset(peer->fd);
                peer->fd = sockets::INVALID_HANDLE;
            } else {
                QVERIFY(peer->send_raw(media.left(media.size() / 2)));
                end_writes(peer->fd);
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(w->status_label->text().startsWith("Status: ❌  Connection lost"), LIMIT);
        QTRY_VERIFY_WITH_TIMEOUT(idle(*w), LIMIT);
        QVERIFY(!w->chat_history->toPlainText().contains("Listener error"));

        // The next caller is served as usual.
        auto next = admitted_caller("Nia");
        QVERIFY2(next, qPrintable(w->status_label->text()));
        QVERIFY(next->send_packet(1, "still here"));
        QTRY_VERIFY_WITH_TIMEOUT(w->chat_history->toPlainText().contains("still here"), LIMIT);
    }

    // Media fill the connection while the peer reads nothing; hanging up must not wait for the
    // sender's stall bound, because the sender is the thread stuck in the send.
    void hang_up_while_the_peer_stops_reading_media() {
        QTemporaryDir dir;
        // Noise compresses badly: large frames fill the connection's buffers in seconds.
        const QString noise =
            make_video(dir.filePath("noise.avi"), "testsrc2=size=960x720:rate=15,noise=alls=80:allf=t+u", 8,
                       {"-c:v", "mjpeg", "-q:v", "5"});
        QVERIFY(!noise.isEmpty());
        install_file_cameras({{0, noise}});
        HardwareManager& hw = *w->hw_manager;
        hw.cameras.append("Noise [0]");
        hw.select_camera("Noise [0]");

        RawListener listener(64 * 1024);
        set_field(w->peer_ip_input, "127.0.0.1");
        set_field(w->peer_port_input, QString::number(listener.port));
        QTest::mouseClick(w->connect_button, Qt::LeftButton);
        std::unique_ptr<RawPeer> peer = listener.accept(LIMIT);
        QVERIFY(peer && peer->connected);
        // The caller starts its media only once the callee answers.
        QVERIFY(peer->send_packet(NICKNAME, "Sink"));
        QTRY_VERIFY_WITH_TIMEOUT(w->media_streamer && w->media_streamer->frames_sent > 0, LIMIT);
        QPointer<MediaStreamer> streamer = w->media_streamer;

        // Stuck: no packet has left for a second while frames keep coming.
        std::uint64_t sent = streamer->packets_sent;
        QElapsedTimer still;
        still.start();
        QElapsedTimer clock;
        clock.start();
        while (still.elapsed() < 1000 && clock.elapsed() < 60000) {
            QTest::qWait(100);
            if (streamer->packets_sent != sent) {
                sent = streamer->packets_sent;
                still.restart();
            }
        }
        QVERIFY2(still.elapsed() >= 1000, "the sender never blocked");
        QVERIFY(w->status_label->text().startsWith("Status: ✅  Call active"));

        clock.restart();
        QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString("hang-up took %1 ms").arg(clock.elapsed())));
        QVERIFY(idle(*w));
        // Well inside the ten-second stall bound: the teardown itself ended the send.
        QTRY_VERIFY_WITH_TIMEOUT(!streamer, 5000);
        QVERIFY(peer->closed_by_peer(LIMIT));
        remove_file_cameras();
    }

    // Calls in a row, each with a frame to decode and ended by either side, leave the process
    // as they found it.
    void hundred_calls_leave_nothing_behind() {
        constexpr int CALLS = 100;
        const QByteArray frame = chunk(VIDEO_TAG, jpeg_frame(160, 120, Qt::green));
        const auto one_call = [&](int i) {
            auto caller = admitted_caller(QByteArray("Caller") + QByteArray::number(i));
            if (!caller || !caller->send_packet(MEDIA, frame)) return false;
            if (i % 2 == 0) {
                QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
                if (!caller->closed_by_peer(LIMIT)) return false;
            } else {
                caller->close();
            }
            return QTest::qWaitFor([&] { return idle(*w); }, LIMIT);
        };
        // The first calls start what lives as long as the process: the audio system, pools.
        for (int i = 0; i < 3; ++i)
            QVERIFY(one_call(i));
        // A baseline taken while the last call's threads or socket still end would hide as many leaks.
        QVERIFY2(QTest::qWaitFor([&] { return GloamwireTestAccess::past_calls_ended(*w); }, LIMIT),
                 "the last call's threads and sockets did not end");
        const int descriptors = open_descriptors();
        const int threads = thread_count();
        const long rss = rss_kib();
        QVERIFY(descriptors > 0 && threads > 0 && rss > 0);

        for (int i = 0; i < CALLS; ++i)
            QVERIFY2(one_call(i), qPrintable(QString("call %1: %2").arg(i).arg(w->status_label->text())));

        // Retired threads finish on their own, shortly after each call.
        QTRY_VERIFY2_WITH_TIMEOUT(
            thread_count() <= threads,
            qPrintable(QString("%1 threads, %2 before").arg(thread_count()).arg(threads)), LIMIT);
        QTRY_VERIFY2_WITH_TIMEOUT(
            open_descriptors() <= descriptors,
            qPrintable(QString("%1 descriptors, %2 before").arg(open_descriptors()).arg(descriptors)), LIMIT);
        const long grown_mb = (rss_kib() - rss) / 1024;
        qInfo("%d calls: %d threads (%d before), %d descriptors (%d before), RSS %+ld MB", CALLS,
              thread_count(), threads, open_descriptors(), descriptors, grown_mb);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // sanitizers hold memory on purpose
        QVERIFY2(grown_mb < 32, qPrintable(QString("RSS grew %1 MB").arg(grown_mb)));
#endif
    }
};

GLW_TEST_MAIN(TestFaults)
#include "test_faults.moc"
