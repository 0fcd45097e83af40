// Recording a real call over loopback, fed by a paced file camera and the sound server's tone:
// the merged file keeps the call's time at any frame rate, and a call that ends mid-recording
// is saved once its teardown is over. A raw peer sends frames at 15, 10 and 7 per second.
#include <cmath>

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>

#include "base/audio_format.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "media/video_widget.h"
#include "support/call_harness.h"
#include "support/event_wait.h"
#include "support/media_fixture.h"
#include "support/net_fixture.h"
#include "support/test_main.h"

using namespace glw::test;

namespace {
constexpr int LIMIT = 20000;
const QString MERGED = QStringLiteral("Status: ✅  Recording saved (merged)");

// Closed on every way out, so a failed check leaves no call behind for the next one.
struct Call {
    Call() = default;
    Call(Call&&) = default;
    ~Call() {
        for (Gloamwire* w : {caller.get(), callee.get()})
            if (w) w->close();
    }
    std::unique_ptr<Gloamwire> caller, callee;
};

// The caller sends the red camera and the tone; the callee records. Empty on failure.
Call red_call() {
    Call c;
    const int port_a = free_port(), port_b = free_port();
    c.caller = make_window(port_a, "Alice");
    c.callee = make_window(port_b, "Bob");
    if (!c.caller || !c.callee) return {};
    if (!QTest::qWaitFor([&] { return c.caller->camera_combo->count() > 1; }, LIMIT)) return {};
    choose_devices(*c.caller, "Red [0]", "sine_source", NO_SPEAKER);
    choose_devices(*c.callee, NO_CAMERA, "silent_source", "null_sink");
    set_field(c.caller->peer_ip_input, "127.0.0.1");
    set_field(c.caller->peer_port_input, QString::number(port_b));
    QTest::mouseClick(c.caller->connect_button, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return prompt_button(*c.callee, "Accept") != nullptr; }, LIMIT)) return {};
    QTest::mouseClick(prompt_button(*c.callee, "Accept"), Qt::LeftButton);
    // Recording starts once the picture is there, as a user would.
    const auto red = [&] {
        const QColor px = centre_of(c.callee->video_display);
        return px.red() > 150 && px.green() < 90 && px.blue() < 90;
    };
    if (!QTest::qWaitFor(red, LIMIT)) return {};
    return c;
}

QStringList recording_files() {
    return QDir::home().entryList({"GLW_Recording_*"}, QDir::Files, QDir::Name);
}

// The streams of a media file as ffprobe reports them.
QJsonArray probe_streams(const QString& path) {
    QProcess p;
    p.start("ffprobe",
            {"-v", "error", "-show_entries", "stream=codec_type,codec_name,duration", "-of", "json", path});
    if (!p.waitForFinished(20000) || p.exitCode() != 0) return {};
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object().value("streams").toArray();
}
} // namespace

class TestRecordingCall : public QObject {
    Q_OBJECT

    SoundServer server;
    QTemporaryDir dir;
    QString red;

    // Resident size now, by resetting the high-water mark to it.
    static long rss_now_kib() {
        QFile refs("/proc/self/clear_refs");
        if (!refs.open(QIODevice::WriteOnly) || refs.write("5") != 1) return -1;
        refs.close();
        return rss_peak_kib();
    }

    QString box_text(Gloamwire& w) {
        QMessageBox* box = GloamwireTestAccess::recording_box(w);
        return box ? box->windowTitle() + "|" + box->text() : QString();
    }

    // After a Stop: only the merged file remains, announced, with the video copied, the sound
    // in AAC, and both lasting as long as the recording did (within 0.3 s).
    void check_merged(Gloamwire& b, double seconds) {
        QVERIFY(wait_until([&] { return b.status_label->text() == MERGED; }, LIMIT));
        const QString mp4 =
            QFileInfo(GloamwireTestAccess::recording_filename(b)).completeBaseName() + "_merged.mp4";
        QCOMPARE(recording_files(), QStringList{mp4});
        QCOMPARE(box_text(b), "Recording Saved|Saved: " + mp4 + "\nLocation: " + QDir::homePath());

        const QJsonArray streams = probe_streams(QDir::home().filePath(mp4));
        QCOMPARE(streams.size(), 2);
        QStringList kinds;
        for (const QJsonValue& s : streams) {
            const QJsonObject o = s.toObject();
            kinds << o["codec_type"].toString() + ":" + o["codec_name"].toString();
            const double d = o["duration"].toString().toDouble();
            qInfo("%s: %.3f s of a %.3f s recording", qPrintable(o["codec_type"].toString()), d, seconds);
            QVERIFY2(std::abs(d - seconds) <= 0.3, qPrintable(QString("%1 lasts %2 s, the recording %3 s")
                                                                  .arg(o["codec_type"].toString())
                                                                  .arg(d)
                                                                  .arg(seconds)));
        }
        kinds.sort();
        QCOMPARE(kinds, QStringList({"audio:aac", "video:mpeg4"})); // mp4v copied from the video file
    }

private slots:
    void initTestCase() {
        QVERIFY(server.start());
        red = make_video(dir.filePath("red.avi"), "color=c=red:size=320x240:rate=30", 60);
        QVERIFY(!red.isEmpty());
    }
    void init() {
        for (const QString& f : recording_files())
            QVERIFY(QDir::home().remove(f));
    }

    // The whole chain: the peer's file camera and tone through its real sender.
    void merged_recording_of_a_call() {
        install_file_cameras({{0, red}}, {}, 15);
        Call c = red_call();
        QVERIFY(c.callee);
        Gloamwire& b = *c.callee;
        QTest::mouseClick(b.record_button, Qt::LeftButton);
        QElapsedTimer wall;
        wall.start();
        spin(6000);
        QTest::mouseClick(b.record_button, Qt::LeftButton);
        check_merged(b, wall.elapsed() / 1000.0);
    }

    // Frames arriving at 15, 10 or 7 per second, with the sound at its real rate, from a peer
    // that sends each at its own pace: the merged file keeps the recording's time.
    void merged_file_keeps_time_data() {
        QTest::addColumn<double>("fps");
        QTest::newRow("15 fps") << 15.0;
        QTest::newRow("10 fps") << 10.0;
        QTest::newRow("7 fps") << 7.0;
    }
    void merged_file_keeps_time() {
        QFETCH(double, fps);
        const int port = free_port();
        auto w = make_window(port, "Bob");
        QVERIFY(w);
        choose_devices(*w, NO_CAMERA, NO_MICROPHONE, NO_SPEAKER);
        RawPeer peer(port);
        QVERIFY(peer.connected);
        QVERIFY(peer.send_packet(quint8(DataPacketType::NICKNAME), "Eve"));
        QVERIFY(QTest::qWaitFor([&] { return prompt_button(*w, "Accept") != nullptr; }, LIMIT));
        QTest::mouseClick(prompt_button(*w, "Accept"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return w->record_button->isEnabled(); }, LIMIT));

        const QByteArray frame = jpeg_frame(320, 240, Qt::red);
        std::vector<float> tone(FRAMES_PER_CHUNK);
        for (int i = 0; i < FRAMES_PER_CHUNK; ++i)
            tone[i] = 0.5f * float(std::sin(2 * M_PI * 500 * i / SAMPLE_RATE));
        const QByteArray audio(reinterpret_cast<const char*>(tone.data()), CHUNK_BYTES);
        QElapsedTimer clock;
        clock.start();
        int chunks = 0, frames = 0;
        // Sends what has come due by now, keeping the window's events flowing.
        const auto pump_until = [&](qint64 ms) {
            while (clock.elapsed() < ms) {
                QByteArray payload;
                while (chunks * CHUNK_MS <= clock.elapsed()) {
                    payload += chunk(AUDIO_TAG, audio);
                    ++chunks;
                }
                if (frames * 1000.0 / fps <= clock.elapsed()) {
                    payload += chunk(VIDEO_TAG, frame);
                    ++frames;
                }
                if (!payload.isEmpty() && !peer.send_packet(quint8(DataPacketType::MEDIA), payload))
                    return false;
                spin(5);
            }
            return true;
        };
        QVERIFY(pump_until(1000));
        QTest::mouseClick(w->record_button, Qt::LeftButton);
        QElapsedTimer wall;
        wall.start();
        QVERIFY(pump_until(7000));
        QTest::mouseClick(w->record_button, Qt::LeftButton);
        const double seconds = wall.elapsed() / 1000.0;
        check_merged(*w, seconds);
        w->close();
    }

    // A call that ends mid-recording, from either side: nothing is saved or shown during the
    // teardown; afterwards the recording is saved as by Stop, and the button is idle.
    void call_end_saves_after_teardown_data() {
        QTest::addColumn<bool>("here");
        QTest::newRow("hang-up here") << true;
        QTest::newRow("the peer hangs up") << false;
    }
    void call_end_saves_after_teardown() {
        QFETCH(bool, here);
        install_file_cameras({{0, red}}, {}, 15);
        Call c = red_call();
        QVERIFY(c.callee);
        Gloamwire& b = *c.callee;
        QTest::mouseClick(b.record_button, Qt::LeftButton);
        spin(2000);
        if (here) {
            QTest::mouseClick(b.disconnect_button, Qt::LeftButton);
            // Straight after the teardown: no box, no merge yet.
            QVERIFY(b.status_label->text().startsWith("Status: Disconnected"));
            QVERIFY(!GloamwireTestAccess::recording_box(b));
        } else {
            QTest::mouseClick(c.caller->disconnect_button, Qt::LeftButton);
        }
        QVERIFY(wait_until([&] { return b.status_label->text() == MERGED; }, LIMIT));
        const QString mp4 =
            QFileInfo(GloamwireTestAccess::recording_filename(b)).completeBaseName() + "_merged.mp4";
        QCOMPARE(recording_files(), QStringList{mp4});
        QCOMPARE(box_text(b), "Recording Saved|Saved: " + mp4 + "\nLocation: " + QDir::homePath());
        QVERIFY(!b.record_button->isChecked());
        QVERIFY(!b.record_button->isEnabled());
        QCOMPARE(b.record_button->text(), QString("⏺️  Record"));
        QCOMPARE(probe_streams(QDir::home().filePath(mp4)).size(), 2);
    }

    // A long recording of a call at the real rate: the sound is on disk as it arrives, and the
    // peak resident size grows by less than 5 MB. GLW_RECORDING_SECONDS sets the length
    // measured; the default of 100 s is long enough for sound held in memory to pass 5 MB and
    // short enough for the suite's time limit.
    void memory_stays_flat() {
        const int seconds = qEnvironmentVariableIsSet("GLW_RECORDING_SECONDS")
                                ? qEnvironmentVariableIntValue("GLW_RECORDING_SECONDS")
                                : 100;
        install_file_cameras({{0, red}}, {}, 15);
        Call c = red_call();
        QVERIFY(c.callee);
        Gloamwire& b = *c.callee;
        QTest::mouseClick(b.record_button, Qt::LeftButton);
        spin(10000); // the writer, the encoder and the file buffers settle first
        const QString wav = GloamwireTestAccess::audio_recording_filename(b);
        const qint64 wav_before = QFileInfo(wav).size();
        const long before = rss_now_kib();
        QVERIFY(before > 0);
        spin(seconds * 1000);
        const long grown = rss_peak_kib() - before;
        const qint64 written = QFileInfo(wav).size() - wav_before;
        qInfo("%d s recorded: peak resident size grew by %ld KiB; the WAV file by %lld bytes", seconds, grown,
              written);
        // 32,000 bytes a second reach the file while the recording runs (within 5%: the sound
        // server's clock and a loaded machine lose a little).
        QVERIFY2(std::abs(written - qint64(seconds) * 32000) < qint64(seconds) * 1600,
                 qPrintable(QString::number(written)));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // sanitizers hold memory on purpose
        QVERIFY2(grown < 5 * 1024, qPrintable(QString("grew by %1 KiB").arg(grown)));
#endif
        QTest::mouseClick(b.record_button, Qt::LeftButton);
        QVERIFY(wait_until([&] { return b.status_label->text() == MERGED; }, 60000));
    }
};

GLW_TEST_MAIN(TestRecordingCall)
#include "test_recording_call.moc"
