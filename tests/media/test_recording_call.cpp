// Recording a real call over loopback, fed by a paced file camera and the sound server's tone:
// the merged file keeps the call's time at any frame rate, and a call that ends mid-recording
// is saved once its teardown is over, and a peer's mute leaves the sound in step with the
// picture. A raw peer sends frames at 15, 10 and 7 per second, frames of 4096 × 4096, and a
// full disk stops the recording.
#include <cmath>
#include <limits>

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
#include <QTimer>

#include <opencv2/videoio.hpp>
#include <sndfile.h>

#include "base/audio_format.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "media/recording_rules.h"
#include "support/call_harness.h"
#include "support/event_wait.h"
#include "support/media_fixture.h"
#include "support/net_fixture.h"
#include "support/test_env.h"
#include "support/test_main.h"
#include "ui/video_widget.h"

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

// The caller sends the red camera and the tone, as Opus unless the callee leaves it out of its
// offer; the callee records. Empty on failure.
Call red_call(bool opus = true) {
    Call c;
    const int port_a = free_port(), port_b = free_port();
    c.caller = make_window(port_a, "Alice");
    c.callee = make_window(port_b, "Bob");
    if (!c.caller || !c.callee) return {};
    if (!QTest::qWaitFor([&] { return c.caller->camera_combo->count() > 1; }, LIMIT)) return {};
    choose_devices(*c.caller, "Red [0]", "sine_source", NO_SPEAKER);
    choose_devices(*c.callee, NO_CAMERA, "silent_source", "null_sink");
    GloamwireTestAccess::call(*c.callee)->offer_opus(opus);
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

// PATH for this process while in scope.
struct SearchPath {
    explicit SearchPath(const QString& path)
        : saved(qgetenv("PATH")) {
        qputenv("PATH", path.toLocal8Bit());
    }
    ~SearchPath() { qputenv("PATH", saved); }
    QByteArray saved;
};

// A window in a call with a raw peer that sends a 500 Hz tone at its real rate and frames at
// any rate, each on its own clock, as the peer's sender does.
struct RawCall {
    RawCall() {
        const int port = free_port();
        auto window = make_window(port, "Bob");
        if (!window) return;
        choose_devices(*window, NO_CAMERA, NO_MICROPHONE, NO_SPEAKER);
        peer = std::make_unique<RawPeer>(port);
        if (!peer->connected || !peer->send_packet(quint8(DataPacketType::NICKNAME), "Eve")) return;
        if (!QTest::qWaitFor([&] { return prompt_button(*window, "Accept") != nullptr; }, LIMIT)) return;
        QTest::mouseClick(prompt_button(*window, "Accept"), Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return window->record_button->isEnabled(); }, LIMIT)) return;
        std::vector<float> tone(FRAMES_PER_CHUNK);
        for (int i = 0; i < FRAMES_PER_CHUNK; ++i)
            tone[i] = 0.5f * float(std::sin(2 * M_PI * 500 * i / SAMPLE_RATE));
        audio = QByteArray(reinterpret_cast<const char*>(tone.data()), CHUNK_BYTES);
        clock.start();
        w = std::move(window);
    }
    ~RawCall() {
        if (w) w->close();
    }

    // Sends what has come due by `ms` on the call's clock, keeping the window's events
    // flowing. While muted the sound's time passes and nothing of it is sent.
    bool pump_until(qint64 ms, double fps) {
        while (clock.elapsed() < ms) {
            QByteArray payload;
            while (chunks * CHUNK_MS <= clock.elapsed()) {
                if (!muted) payload += chunk(AUDIO_TAG, audio);
                ++chunks;
            }
            if (frames * 1000.0 / fps <= clock.elapsed()) {
                payload += chunk(VIDEO_TAG, frame);
                ++frames;
            }
            if (!payload.isEmpty() && !peer->send_packet(quint8(DataPacketType::MEDIA), payload))
                return false;
            spin(5); // the pace of the sends; the loop ends on the call's clock
        }
        return true;
    }

    std::unique_ptr<Gloamwire> w;
    std::unique_ptr<RawPeer> peer;
    QByteArray frame = jpeg_frame(320, 240, Qt::red);
    QByteArray audio;
    QElapsedTimer clock;
    int chunks = 0, frames = 0;
    bool muted = false;
};

// A WAV file's samples as libsndfile reads them back; empty when it cannot.
std::vector<float> read_wav(const QString& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!file) return {};
    std::vector<float> samples(std::size_t(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    if (info.samplerate != SAMPLE_RATE || info.channels != 1 || got != info.frames) return {};
    return samples;
}

// What the two files of a recording left unmerged hold, read back: the WAV file's length, its
// longest stretch of near silence (with where it begins) and, in its loudest second, the power
// at 440 Hz over that at 400 or 480 Hz; the AVI file's frames at its rate.
struct Lengths {
    double audio_s = 0, video_s = 0, silence_s = 0, silence_from_s = 0, tone_over_neighbours = 0;
};
Lengths lengths(Gloamwire& w) {
    Lengths l;
    const std::vector<float> sound = read_wav(GloamwireTestAccess::audio_recording_filename(w));
    std::size_t run = 0, longest = 0, longest_end = 0;
    for (std::size_t i = 0; i < sound.size(); ++i) {
        run = std::abs(sound[i]) < 0.005f ? run + 1 : 0;
        if (run > longest) {
            longest = run;
            longest_end = i + 1;
        }
    }
    l.audio_s = double(sound.size()) / SAMPLE_RATE;
    l.silence_s = double(longest) / SAMPLE_RATE;
    l.silence_from_s = double(longest_end - longest) / SAMPLE_RATE;
    std::size_t loudest = 0;
    double level = -1;
    for (std::size_t at = 0; at + SAMPLE_RATE <= sound.size(); at += SAMPLE_RATE / 10)
        if (const double m = glw::test::mean_abs(sound.data() + at, SAMPLE_RATE); m > level)
            level = m, loudest = at;
    if (level > 0.005) {
        const auto power = [&](double hz) {
            return glw::test::tone_power(sound.data() + loudest, SAMPLE_RATE, hz, SAMPLE_RATE);
        };
        l.tone_over_neighbours = power(440) / std::max(power(400), power(480));
    }
    cv::VideoCapture video(GloamwireTestAccess::recording_filename(w).toStdString(), cv::CAP_FFMPEG);
    const double fps = video.get(cv::CAP_PROP_FPS);
    if (video.isOpened() && fps == double(RECORDING_FPS))
        l.video_s = video.get(cv::CAP_PROP_FRAME_COUNT) / fps;
    return l;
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
        spin(6000); // the length of the recording, which the files are checked against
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
        RawCall call;
        QVERIFY(call.w);
        QVERIFY(call.pump_until(1000, fps));
        QTest::mouseClick(call.w->record_button, Qt::LeftButton);
        QElapsedTimer wall;
        wall.start();
        QVERIFY(call.pump_until(7000, fps));
        QTest::mouseClick(call.w->record_button, Qt::LeftButton);
        const double seconds = wall.elapsed() / 1000.0;
        check_merged(*call.w, seconds);
    }

    // The peer goes quiet for 5 s (Mute sends frames and no sound at all): the sound file holds
    // the pause as silence where it happened and ends with the video file (within 0.1 s).
    void peer_pause_kept_as_silence() {
        RawCall call;
        QVERIFY(call.w);
        Gloamwire& b = *call.w;
        QTemporaryDir no_programs;
        SearchPath path(no_programs.path()); // no merge: the two files stay, to be read back
        QVERIFY(call.pump_until(1000, 15));
        QTest::mouseClick(b.record_button, Qt::LeftButton);
        QVERIFY(call.pump_until(3000, 15));
        call.muted = true;
        QVERIFY(call.pump_until(8000, 15));
        call.muted = false;
        QVERIFY(call.pump_until(11000, 15));
        QTest::mouseClick(b.record_button, Qt::LeftButton);
        QVERIFY(wait_until([&] { return b.status_label->text().contains("ffmpeg not found"); }, LIMIT));

        const Lengths got = lengths(b);
        QVERIFY(got.audio_s > 0 && got.video_s > 0);
        qInfo("after a 5 s pause: audio %.3f s, video %.3f s, ends %.3f s apart; silence %.3f s from %.3f s",
              got.audio_s, got.video_s, got.audio_s - got.video_s, got.silence_s, got.silence_from_s);
        QVERIFY2(std::abs(got.audio_s - got.video_s) <= 0.1,
                 qPrintable(QString("audio %1 s, video %2 s").arg(got.audio_s).arg(got.video_s)));
        // The pause sits where it was, 2 s in, and lasts as long: the sound after it is heard
        // with the picture it belongs to.
        QVERIFY2(std::abs(got.silence_from_s - 2.0) <= 0.15 && std::abs(got.silence_s - 5.0) <= 0.15,
                 qPrintable(QString("%1 s of silence from %2 s").arg(got.silence_s).arg(got.silence_from_s)));
    }

    // The same through the peer's own sender: its Mute pressed for 5 s mid-recording. An Opus
    // voice is recorded as decoded, sent a frame at a time: the peer's tone, in step with the
    // picture, as the raw chunks are.
    void peer_mute_keeps_step_data() {
        QTest::addColumn<bool>("opus");
        QTest::newRow("Opus voice") << true;
        QTest::newRow("raw voice") << false;
    }
    void peer_mute_keeps_step() {
        QFETCH(bool, opus);
        install_file_cameras({{0, red}}, {}, 15);
        Call c = red_call(opus);
        QVERIFY(c.callee);
        Gloamwire& a = *c.caller;
        Gloamwire& b = *c.callee;
        QVERIFY(a.media_streamer);
        QCOMPARE(a.media_streamer->opus_bps.load() > 0, opus);
        // Without ffmpeg the two files stay, to be read back on their own.
        QTemporaryDir no_programs;
        SearchPath path(no_programs.path());
        // The spans of sound, mute and sound again that the files are checked against.
        QTest::mouseClick(b.record_button, Qt::LeftButton);
        spin(2000);
        QTest::mouseClick(a.mic_toggle, Qt::LeftButton);
        QVERIFY(a.mic_toggle->isChecked());
        spin(5000);
        QTest::mouseClick(a.mic_toggle, Qt::LeftButton);
        QVERIFY(!a.mic_toggle->isChecked());
        spin(3000);
        QTest::mouseClick(b.record_button, Qt::LeftButton);
        QVERIFY(wait_until([&] { return b.status_label->text().contains("ffmpeg not found"); }, LIMIT));

        const Lengths got = lengths(b);
        QVERIFY(got.audio_s > 0 && got.video_s > 0);
        qInfo("after a 5 s mute: audio %.3f s, video %.3f s, ends %.3f s apart; silence %.3f s from %.3f s; "
              "440 Hz at %.0f x its neighbours",
              got.audio_s, got.video_s, got.audio_s - got.video_s, got.silence_s, got.silence_from_s,
              got.tone_over_neighbours);
        QVERIFY2(std::abs(got.audio_s - got.video_s) <= 0.1,
                 qPrintable(QString("audio %1 s, video %2 s").arg(got.audio_s).arg(got.video_s)));
        // The mute is in the file, about as long as it lasted (the tone is heard on either side).
        QVERIFY2(std::abs(got.silence_s - 5.0) <= 0.4,
                 qPrintable(QString("%1 s of silence").arg(got.silence_s)));
        // The sound server's 440 Hz tone, as the caller's microphone read it.
        QVERIFY2(got.tone_over_neighbours > 10, qPrintable(QString::number(got.tone_over_neighbours)));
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
        spin(2000); // a recording two seconds long when the call ends, not a wait for an event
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

    // A peer that sends 4096 × 4096 frames: the window goes on running while they are
    // recorded (Stop takes effect at once and the files are completed), and the video file is
    // fitted within 1280 × 720 and stays small. The stall itself is bench_hostile_peer's.
    void hostile_frame_size_recorded_bounded() {
        RawCall call;
        QVERIFY(call.w);
        Gloamwire& b = *call.w;
        QTemporaryDir no_programs;
        SearchPath path(no_programs.path()); // no merge: the video file stays, to be read back
        QVERIFY(call.pump_until(500, 15));
        call.frame = jpeg_frame(4096, 4096, Qt::blue);
        QTest::mouseClick(b.record_button, Qt::LeftButton);
        QVERIFY(GloamwireTestAccess::is_recording(b));
        QVERIFY(call.pump_until(3500, 15));
        QTest::mouseClick(b.record_button, Qt::LeftButton);
        QVERIFY(!GloamwireTestAccess::is_recording(b));
        QCOMPARE(b.record_button->text(), QString("⏺️  Record"));
        QVERIFY(wait_until([&] { return b.status_label->text().contains("ffmpeg not found"); }, LIMIT));
        qInfo("%d frames of 4096 x 4096 sent", call.frames);

        const QString avi = GloamwireTestAccess::recording_filename(b);
        cv::VideoCapture video(avi.toStdString(), cv::CAP_FFMPEG);
        QVERIFY(video.isOpened());
        QCOMPARE(video.get(cv::CAP_PROP_FRAME_WIDTH), 720.0); // 4096 × 4096 fitted within 1280 × 720
        QCOMPARE(video.get(cv::CAP_PROP_FRAME_HEIGHT), 720.0);
        cv::Mat first;
        QVERIFY(video.read(first));
        const cv::Vec3b px = first.at<cv::Vec3b>(first.rows / 2, first.cols / 2);
        QVERIFY2(px[0] > 150 && px[1] < 90 && px[2] < 90, "the picture is the peer's blue frame");
        const qint64 bytes = QFileInfo(avi).size();
        qInfo("video file: %lld bytes, %.0f frames", bytes, video.get(cv::CAP_PROP_FRAME_COUNT));
        QVERIFY2(bytes < 100 * 1024 * 1024, qPrintable(QString::number(bytes)));
    }

    // The home folder's free space falls below the floor mid-recording: the recording stops by
    // itself and says why, the call goes on, and the files written so far are kept, complete
    // and unmerged.
    void full_disk_stops_the_recording() {
        RawCall call;
        QVERIFY(call.w);
        Gloamwire& b = *call.w;
        QVERIFY(call.pump_until(500, 15));
        QTest::mouseClick(b.record_button, Qt::LeftButton);
        QVERIFY(call.pump_until(2000, 15));
        GloamwireTestAccess::set_recording_free_floor(b, std::numeric_limits<qint64>::max());
        const QString stopped = "Status: ❌  Recording stopped: the disk is full";
        QElapsedTimer waited;
        waited.start();
        while (b.status_label->text() != stopped && waited.elapsed() < LIMIT)
            QVERIFY(call.pump_until(call.clock.elapsed() + 100, 15));
        QCOMPARE(b.status_label->text(), stopped);
        QVERIFY(!GloamwireTestAccess::is_recording(b));
        QVERIFY(!b.record_button->isChecked());
        QCOMPARE(b.record_button->text(), QString("⏺️  Record"));
        QVERIFY(b.record_button->isEnabled()); // the call goes on and may record again
        QVERIFY(b.disconnect_button->isEnabled());

        const QString base = QFileInfo(GloamwireTestAccess::recording_filename(b)).completeBaseName();
        QCOMPARE(recording_files(), QStringList({base + ".avi", base + ".wav"}));
        const Lengths got = lengths(b);
        qInfo("kept: audio %.3f s, video %.3f s", got.audio_s, got.video_s);
        QVERIFY(got.audio_s >= 1.0 && got.video_s >= 1.0);
        QVERIFY2(std::abs(got.audio_s - got.video_s) <= 0.1,
                 qPrintable(QString("audio %1 s, video %2 s").arg(got.audio_s).arg(got.video_s)));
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
        // A span, not an event: what the writer, the encoder and the file buffers take once is
        // taken before the baseline.
        spin(10000);
        const QString wav = GloamwireTestAccess::audio_recording_filename(b);
        const qint64 wav_before = QFileInfo(wav).size();
        const long before = rss_now_kib();
        QVERIFY(before > 0);
        spin(seconds * 1000); // the span measured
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
