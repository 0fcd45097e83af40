// The sender against real parts: a file-fed camera through OpenCV's VideoCapture, the sine
// microphone of the private sound server, and a raw receiving PeerSocket over loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>

#include <opencv2/videoio.hpp>

#include "media/camera_source.h"
#include "media/hardware_manager.h"
#include "media/jitter_queue.h"
#include "media/media_streamer.h"
#include "net/peer_socket.h"
#include "support/media_fixture.h"
#include "support/net_fixture.h"
#include "support/test_main.h"

using glw::test::MediaReader;

namespace {

// Everything after the first `skip` packets that arrived since `from`.
std::vector<MediaReader::Packet> packets_after(MediaReader& reader, std::size_t from, std::size_t skip) {
    std::vector<MediaReader::Packet> all = reader.packets();
    const std::size_t start = std::min(all.size(), from + skip);
    return {all.begin() + qsizetype(start), all.end()};
}

QByteArray joined_tags(const std::vector<MediaReader::Packet>& packets) {
    QByteArray tags;
    for (const auto& p : packets)
        tags += p.tags + '|';
    return tags;
}

int frames_received(MediaReader& reader) {
    int frames = 0;
    for (const auto& p : reader.packets())
        frames += p.video_bytes > 0;
    return frames;
}

float peak_of(const std::vector<float>& samples) {
    float peak = 0;
    for (float s : samples)
        peak = std::max(peak, std::abs(s));
    return peak;
}

QStringList camera_lines(const QString& printed) {
    return printed.split('\n', Qt::SkipEmptyParts).filter("Camera");
}

// A camera a test can watch: how many are open, and a release that takes a while, as a
// real driver's does.
class WatchedCapture : public cv::VideoCapture {
public:
    WatchedCapture(const QString& file, std::atomic<int>& open_count, int release_ms = 0)
        : cv::VideoCapture(file.toStdString(), cv::CAP_FFMPEG)
        , _open_count(open_count)
        , _release_ms(release_ms) {
        if (isOpened()) ++_open_count;
    }
    ~WatchedCapture() override { release(); }
    void release() override {
        if (!isOpened()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(_release_ms));
        cv::VideoCapture::release();
        --_open_count;
    }

private:
    std::atomic<int>& _open_count;
    const int _release_ms;
};

constexpr int STOP_LIMIT_MS = 10000;

} // namespace

class TestMediaStreamer : public QObject {
    Q_OBJECT

    glw::test::SoundServer server;
    QTemporaryDir dir;
    QString red, short_clip, big_noise, vga;

    HardwareManager hw{true};

    QPointer<MediaStreamer> make_sender(std::shared_ptr<PeerSocket> socket, const QString& camera,
                                        const QString& mic) {
        hw.selected_camera = camera;
        hw.selected_mic = mic;
        return new MediaStreamer(std::move(socket), &hw);
    }

private slots:
    void initTestCase() {
        QVERIFY(server.start());
        QVERIFY(dir.isValid());
        red = glw::test::make_video(dir.filePath("red.avi"), "color=c=red:size=480x360:rate=15", 60);
        short_clip =
            glw::test::make_video(dir.filePath("short.avi"), "color=c=blue:size=480x360:rate=15", 0.2);
        vga = glw::test::make_video(dir.filePath("vga.avi"), "testsrc=size=640x480:rate=15", 2);
        // Noise defeats JPEG: frames large enough to fill the socket buffers quickly.
        big_noise = glw::test::make_video(dir.filePath("noise.avi"), "color=c=gray:size=1280x720:rate=15", 20,
                                          {"-vf", "noise=alls=100:allf=t", "-c:v", "mjpeg", "-q:v", "3"});
        QVERIFY(!red.isEmpty() && !short_clip.isEmpty() && !vga.isEmpty() && !big_noise.isEmpty());
    }
    void cleanup() { glw::test::remove_file_cameras(); }

    // The camera's back-end walk, by what the lines say and whether a camera results.
    void camera_backends_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("file"); // "red", "short", "vga" or "" for no device at that index
        QTest::addColumn<bool>("v4l2_opens");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("has_camera");
        QTest::newRow("first back-end")
            << "Red [0]"
            << "red" << true << QStringList{"✓ Camera: 480x360 @ 15 fps (V4L2)"} << true;
        QTest::newRow("V4L2 refuses") << "Red [0]"
                                      << "red" << false
                                      << QStringList{"Camera backend V4L2: isOpened=False, skipping",
                                                     "✓ Camera: 480x360 @ 15 fps (ANY)"}
                                      << true;
        QTest::newRow("frames run out in warm-up")
            << "Blue [0]"
            << "short" << true
            << QStringList{"Camera backend V4L2: read() returned no frame, skipping",
                           "Camera backend ANY: read() returned no frame, skipping",
                           "✗ Camera: no backend produced a valid frame"}
            << false;
        QTest::newRow("camera keeps its own size")
            << "Camera 0"
            << "vga" << true << QStringList{"✓ Camera: 640x480 @ 15 fps (V4L2)"} << true;
        QTest::newRow("nothing at the index") << "Gone [3]"
                                              << "" << true
                                              << QStringList{"Camera backend V4L2: isOpened=False, skipping",
                                                             "Camera backend ANY: isOpened=False, skipping",
                                                             "✗ Camera: no backend produced a valid frame"}
                                              << false;
        QTest::newRow("label without index") << "Front Camera"
                                             << "red" << true << QStringList{} << false;
        QTest::newRow("placeholder") << NO_CAMERA << "red" << true << QStringList{} << false;
    }
    void camera_backends() {
        QFETCH(QString, label);
        QFETCH(QString, file);
        QFETCH(bool, v4l2_opens);
        QFETCH(QStringList, lines);
        QFETCH(bool, has_camera);
        const std::map<QString, QString> files{{"red", red}, {"short", short_clip}, {"vga", vga}};
        std::map<int, QString> cameras;
        if (!file.isEmpty()) cameras[0] = files.at(file);
        glw::test::install_file_cameras(cameras, [&](int api) { return v4l2_opens || api != cv::CAP_V4L2; });
        auto [out, in] = glw::test::loopback_pair();
        MediaReader reader(in);
        glw::test::StdoutCapture log;
        QPointer<MediaStreamer> sender = make_sender(out, label, NO_MICROPHONE);
        sender->start();
        if (lines.isEmpty())
            QTest::qWait(500); // no line is the answer: the time one would take to appear
        else
            QTRY_VERIFY_WITH_TIMEOUT(log.has_line(lines.last()), 15000);
        if (has_camera) QTRY_VERIFY_WITH_TIMEOUT(frames_received(reader) > 0, 15000);
        sender->stop_stream();
        QVERIFY(sender->wait(STOP_LIMIT_MS));
        QCOMPARE(sender->frames_sent > 0, has_camera);
        QVERIFY(!sender->camera_cap);
        QCOMPARE(camera_lines(log.take()), lines);
    }

    // The microphone is found by the shared name rule, without a fallback to the default.
    void microphone_search_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("found");
        QTest::newRow("server's source") << "sine_source" << true;
        QTest::newRow("unknown") << "USB Headset Mic" << false;
        QTest::newRow("placeholder") << NO_MICROPHONE << false;
    }
    void microphone_search() {
        QFETCH(QString, label);
        QFETCH(bool, found);
        auto [out, in] = glw::test::loopback_pair();
        MediaReader reader(in);
        glw::test::StdoutCapture log;
        QPointer<MediaStreamer> sender = make_sender(out, NO_CAMERA, label);
        sender->start();
        if (found)
            QTRY_VERIFY_WITH_TIMEOUT(log.has_line("✓ Audio input: 16 kHz, 60 ms chunks"), 15000);
        else // the search comes before the first pass
            QTRY_VERIFY_WITH_TIMEOUT(sender->passes > 0, 15000);
        sender->stop_stream();
        QVERIFY(sender->wait(STOP_LIMIT_MS));
        QCOMPARE(sender->audio_device_idx.has_value(), found);
        const QString printed = log.take();
        if (found)
            QVERIFY(printed.contains(
                QStringLiteral("✓ Mic: device %1 (sine_source)").arg(*sender->audio_device_idx)));
        QCOMPARE(printed.count("Mic"), found ? 1 : 0);
    }

    // Mute and Stop Video change what the very next passes send.
    void flags_shape_the_packets() {
        glw::test::install_file_cameras({{0, red}});
        auto [out, in] = glw::test::loopback_pair();
        MediaReader reader(in);
        QPointer<MediaStreamer> sender = make_sender(out, "Red [0]", "sine_source");
        sender->start();

        struct Step {
            bool muted, video;
            const char* expect; // the tags every packet carries: "AV" both, "A", "V", "" none
        };
        const Step steps[] = {{false, true, "AV"},
                              {true, true, "V"},
                              {true, false, ""},
                              {false, false, "A"},
                              {false, true, "AV"}};
        for (const Step& step : steps) {
            sender->is_muted = step.muted;
            sender->video_enabled = step.video;
            const std::size_t from = reader.count();
            // Two packets may already be on their way; judge the ones after them.
            const std::uint64_t passes_from = sender->passes;
            if (*step.expect) {
                QTRY_VERIFY_WITH_TIMEOUT(reader.count() >= from + 8, 15000);
            } else {
                // Past the two passes that may still send, as many as would send eight packets
                // and then some: none of them sends.
                QTRY_VERIFY_WITH_TIMEOUT(sender->passes >= passes_from + 2, 15000);
                const std::uint64_t sent = sender->packets_sent;
                QTRY_VERIFY_WITH_TIMEOUT(sender->passes >= passes_from + 12, 15000);
                QCOMPARE(std::uint64_t(sender->packets_sent), sent);
            }
            const auto packets = packets_after(reader, from, 2);
            const QByteArray tags = joined_tags(packets);
            if (!*step.expect) {
                QVERIFY2(packets.empty(), tags.constData());
                continue;
            }
            // Sent on capture, blocks go 16.7 times a second and frames at the camera's 15: with
            // sound on, every packet carries it, and most a frame as well when video is on.
            const QByteArray expect(step.expect);
            int with_frame = 0;
            for (const auto& p : packets) {
                QByteArray kinds = p.tags;
                while (kinds.contains("AA"))
                    kinds.replace("AA", "A");
                if (expect == "AV")
                    QVERIFY2(kinds == "AV" || kinds == "A", tags.constData());
                else
                    QVERIFY2(kinds == expect, tags.constData());
                with_frame += kinds.contains('V');
                // Several audio chunks may travel together, always ahead of the frame.
                QVERIFY2(!p.tags.contains("VA"), tags.constData());
            }
            if (expect.contains('V')) QVERIFY2(with_frame * 2 > int(packets.size()), tags.constData());
        }
        sender->stop_stream();
        QVERIFY(sender->wait(STOP_LIMIT_MS));
    }

    // A sender made while Mute is down opens its microphone all the same, sends nothing of it,
    // and unmuting brings audio in the same call.
    void created_muted_then_unmuted() {
        auto [out, in] = glw::test::loopback_pair();
        MediaReader reader(in);
        QPointer<MediaStreamer> sender = make_sender(out, NO_CAMERA, "sine_source");
        sender->is_muted = true;
        glw::test::StdoutCapture log;
        sender->start();
        // A second's passes while muted, with the microphone open; none of it leaves.
        QTRY_VERIFY_WITH_TIMEOUT(sender->passes >= 15, 15000);
        QCOMPARE(std::uint64_t(sender->packets_sent), std::uint64_t(0));
        QCOMPARE(reader.count(), std::size_t(0));
        sender->is_muted = false;
        QTRY_VERIFY_WITH_TIMEOUT(reader.count() >= 5, 15000);
        for (const auto& p : reader.packets())
            QVERIFY(!p.tags.isEmpty() && !p.tags.contains('V'));
        sender->stop_stream();
        QVERIFY(sender->wait(STOP_LIMIT_MS));
        QVERIFY(log.take().contains("✓ Audio input: 16 kHz, 60 ms chunks"));
    }

    // Nothing the microphone hears while muted ever leaves, however much the sound path holds
    // back, and after unmuting the peer hears the present. The microphone is the monitor of an
    // otherwise silent sink, into which a tone plays only while Mute is down.
    void muted_sound_stays_home() {
        auto [out, in] = glw::test::loopback_pair();
        MediaReader reader(in);
        QPointer<MediaStreamer> sender = make_sender(out, NO_CAMERA, "silent_source");
        sender->echo_cancellation = false; // the samples as read: no suppressor to soften the tone
        sender->start();
        QTRY_VERIFY_WITH_TIMEOUT(sender->blocks_captured >= 5, 15000);

        sender->is_muted = true;
        QVERIFY(server.start_capture("silence.monitor"));
        const std::optional<QString> tone =
            glw::test::pactl({"load-module", "module-sine", "sink=silence", "frequency=3000"});
        QVERIFY(tone);
        QTest::qWait(3000); // the length of the mute, not a barrier
        QVERIFY(glw::test::pactl({"unload-module", *tone}));
        // The fixture's own check: the microphone really heard the tone meanwhile.
        const std::vector<float> heard = glw::test::float_samples(server.stop_capture());
        QVERIFY(heard.size() > 16000);
        const float heard_peak = peak_of(heard);
        QVERIFY2(heard_peak > 0.1f, qPrintable(QString::number(heard_peak)));

        const std::size_t packets_at_unmute = reader.count();
        const std::uint64_t blocks_at_unmute = sender->blocks_captured;
        QElapsedTimer since_unmute;
        since_unmute.start();
        sender->is_muted = false;
        // Two seconds of talk after the mute, however long a loaded machine's restarted stream
        // takes to deliver them; a backlog would arrive faster than the clock allows.
        const auto sent_since_unmute = [&] {
            return double(sender->blocks_captured - blocks_at_unmute) * CHUNK_MS / 1000.0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(sent_since_unmute() >= 2.0, 30000);
        const double sent_s = sent_since_unmute();
        const double elapsed_s = double(since_unmute.elapsed()) / 1000.0;
        sender->stop_stream();
        QVERIFY(sender->wait(STOP_LIMIT_MS));
        const std::uint64_t packets = sender->packets_sent;
        QTRY_COMPARE_WITH_TIMEOUT(std::uint64_t(reader.count()), packets, 15000);

        const auto all = reader.packets();
        QByteArray before, after;
        for (std::size_t i = 0; i < all.size(); ++i)
            (i < packets_at_unmute ? before : after) += all[i].audio;
        const float peak_before = peak_of(glw::test::float_samples(before));
        const float peak_after = peak_of(glw::test::float_samples(after));
        qInfo("tone heard %.3f; sent before unmute peak %.4f, after %.4f; %.2f s of audio sent in the "
              "%.2f s after unmuting",
              heard_peak, peak_before, peak_after, sent_s, elapsed_s);
        QVERIFY2(
            peak_before < 0.005f && peak_after < 0.005f,
            qPrintable(QString("the muted tone reached the peer: %1 / %2").arg(peak_before).arg(peak_after)));
        // What the peer gets after unmuting was captured after it: no backlog of the mute.
        QVERIFY2(sent_s <= elapsed_s + CHUNK_MS / 1000.0,
                 qPrintable(QString("%1 s of audio sent in %2 s").arg(sent_s).arg(elapsed_s)));
    }

    // The peer never gets more audio than the time since the sender began to listen holds, also
    // from the server's lumpy source, which hands out a second or so ahead at once: a burst like
    // that overran the peer's queue. Checked all through the first seconds, when it came.
    void audio_never_runs_ahead_of_the_clock_data() {
        QTest::addColumn<QString>("mic");
        QTest::addColumn<QString>("source"); // the server's default source, for "default"
        QTest::newRow("monitor, a period at a time") << "silent_source"
                                                     << "";
        QTest::newRow("lumpy source, ahead in bursts") << "default"
                                                       << "lumpy";
    }
    void audio_never_runs_ahead_of_the_clock() {
        QFETCH(QString, mic);
        QFETCH(QString, source);
        if (!source.isEmpty()) QVERIFY(glw::test::pactl({"set-default-source", source}));
        const auto restore = qScopeGuard([&] {
            if (!source.isEmpty()) glw::test::pactl({"set-default-source", "sine"});
        });
        auto [out, in] = glw::test::loopback_pair();
        MediaReader reader(in);
        QPointer<MediaStreamer> sender = make_sender(out, NO_CAMERA, mic);
        QElapsedTimer clock;
        clock.start();
        sender->start();
        double worst_s = -1, sent_s = 0;
        // Three seconds of audio, however long a loaded machine takes to deliver them.
        while (sent_s < 3.0 && clock.elapsed() < 30000) {
            sent_s = double(sender->blocks_captured) * CHUNK_MS / 1000.0;
            worst_s = std::max(worst_s, sent_s - double(clock.elapsed()) / 1000.0);
            QTest::qWait(20);
        }
        const double took_s = double(clock.elapsed()) / 1000.0;
        sender->stop_stream();
        QVERIFY(sender->wait(STOP_LIMIT_MS));
        qInfo("%.2f s of audio sent in %.2f s; at worst %.3f s ahead of the clock", sent_s, took_s, worst_s);
        QVERIFY2(sent_s >= 3.0, "the microphone gave next to nothing");
        // A block ahead is how a period lands against the pass; the tolerance for a fast
        // device's clock adds a few milliseconds at most here.
        QVERIFY2(worst_s <= CHUNK_MS / 1000.0 + 0.01,
                 qPrintable(QString("audio sent ran %1 s ahead of the clock").arg(worst_s)));
    }

    // A microphone that holds its audio back for seconds and then hands it over at once is named
    // in the log, since the peer's delay and gaps come from it; a steady one is not. The lumpy
    // source does that to the second of two streams reading it.
    void a_microphone_that_holds_audio_back_is_named_data() {
        QTest::addColumn<QString>("mic");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("named");
        QTest::newRow("steady tone") << "sine_source"
                                     << "" << false;
        QTest::newRow("lumpy source") << "default"
                                      << "lumpy" << true;
    }
    void a_microphone_that_holds_audio_back_is_named() {
        QFETCH(QString, mic);
        QFETCH(QString, source);
        QFETCH(bool, named);
        if (!source.isEmpty()) QVERIFY(glw::test::pactl({"set-default-source", source}));
        const auto restore = qScopeGuard([&] {
            if (!source.isEmpty()) glw::test::pactl({"set-default-source", "sine"});
        });
        const QString line = QStringLiteral("⚠ Microphone: no audio for");
        glw::test::StdoutCapture log;
        auto [out1, in1] = glw::test::loopback_pair();
        auto [out2, in2] = glw::test::loopback_pair();
        MediaReader reader1(in1), reader2(in2);
        QPointer<MediaStreamer> first = make_sender(out1, NO_CAMERA, mic);
        QPointer<MediaStreamer> second = make_sender(out2, NO_CAMERA, mic);
        first->start();
        second->start();
        // Six seconds of audio each, three of the lumpy source's lumps.
        QTRY_VERIFY_WITH_TIMEOUT((first->blocks_captured >= 100 && second->blocks_captured >= 100) ||
                                     (named && log.text().contains(line)),
                                 30000);
        for (MediaStreamer* sender : {first.data(), second.data()}) {
            sender->stop_stream();
            QVERIFY(sender->wait(STOP_LIMIT_MS));
        }
        QCOMPARE(log.text().contains(line), named);
    }

    // Every captured block goes out, in order: the joined audio is one unbroken tone. Sent on
    // capture, a block leaves alone; the design's pass lasts longer than a block, so some of its
    // packets must carry more than one.
    void waiting_blocks_are_all_sent_in_order_data() {
        QTest::addColumn<bool>("on_capture");
        QTest::newRow("sent on capture") << true;
        QTest::newRow("paced passes") << false;
    }
    void waiting_blocks_are_all_sent_in_order() {
        QFETCH(bool, on_capture);
        glw::test::install_file_cameras({{0, red}});
        auto [out, in] = glw::test::loopback_pair();
        MediaReader reader(in);
        QPointer<MediaStreamer> sender = make_sender(out, "Red [0]", "sine_source");
        sender->send_on_capture = on_capture;
        sender->start();
        QTRY_VERIFY_WITH_TIMEOUT(reader.count() >= 60, 30000);
        sender->stop_stream();
        QVERIFY(sender->wait(STOP_LIMIT_MS));
        const std::uint64_t captured = sender->blocks_captured;
        const std::uint64_t packets = sender->packets_sent;
        // The last packets may still be on their way.
        QTRY_COMPARE_WITH_TIMEOUT(std::uint64_t(reader.count()), packets, 15000);

        QByteArray audio;
        int multi = 0;
        for (const auto& p : reader.packets()) {
            audio += p.audio;
            if (p.tags.count('A') > 1) ++multi;
        }
        const std::size_t blocks = audio.size() / CHUNK_BYTES;
        QCOMPARE(std::uint64_t(blocks), captured);
        // A loaded machine may now and then find two blocks waiting.
        if (on_capture)
            QVERIFY2(
                multi * 10 < int(packets),
                qPrintable(QString("%1 of %2 packets held more than one block").arg(multi).arg(packets)));
        else
            QVERIFY2(multi > 0, "no packet carried more than one audio block");

        // A lost or reordered block would break the tone with a jump far steeper than the sine.
        const std::vector<float> s = glw::test::float_samples(audio);
        // The source needs a moment to settle; judge from the third block on.
        const std::size_t from = 2 * FRAMES_PER_CHUNK;
        QVERIFY(s.size() > from + 20 * FRAMES_PER_CHUNK);
        float peak = 0;
        for (std::size_t i = from; i < s.size(); ++i)
            peak = std::max(peak, std::abs(s[i]));
        QVERIFY2(peak > 0.01f, "the microphone gave silence");
        const double max_step = 2 * M_PI * 440.0 / SAMPLE_RATE * peak;
        int jumps = 0;
        for (std::size_t i = from + 1; i < s.size(); ++i)
            if (std::abs(s[i] - s[i - 1]) > 1.5 * max_step) ++jumps;
        QVERIFY2(jumps == 0, qPrintable(QString("%1 jumps in the tone").arg(jumps)));
    }

    // stop_stream returns at once in every state of the thread, and the thread, once it has
    // ended, holds no camera.
    void stop_before_start_and_at_once() {
        glw::test::install_file_cameras({{0, red}});
        auto [out, in] = glw::test::loopback_pair();
        MediaReader reader(in);
        std::unique_ptr<MediaStreamer> never(make_sender(out, "Red [0]", "sine_source"));
        never->stop_stream();
        QVERIFY(!never->camera_cap);

        QPointer<MediaStreamer> at_once = make_sender(out, "Red [0]", "sine_source");
        at_once->start();
        at_once->stop_stream();
        QVERIFY(at_once->wait(STOP_LIMIT_MS));
        QVERIFY(!at_once->camera_cap);
        QTRY_VERIFY(at_once.isNull()); // deletes itself once finished
    }

    // A peer that stopped reading blocks the send. The stop alone cannot end that pass; the
    // teardown's shutdown of the connection makes the send fail, quietly as the call is over,
    // and the descriptor stays for the window to close.
    void stop_while_blocked_in_a_send() {
        glw::test::install_file_cameras({{0, big_noise}});
        auto [out, in] = glw::test::loopback_pair(); // `in` is never read
        QPointer<MediaStreamer> sender = make_sender(out, "Noise [0]", "sine_source");
        sender->start();
        // Wait until sends stall: the count stays put for three seconds (a full receive window
        // still opens now and then for a while).
        std::uint64_t last = ~0ull;
        int still = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const std::uint64_t now = sender->packets_sent;
                still = now == last && now > 0 ? still + 1 : 0;
                last = now;
                if (still < 3) QTest::qWait(1000);
                return still >= 3;
            }(),
            90000);
        glw::test::StdoutCapture log;
        QElapsedTimer clock;
        clock.start();
        sender->stop_stream();
        QVERIFY(clock.elapsed() < 1000);
        out->shutdown();
        QVERIFY2(sender->wait(STOP_LIMIT_MS), "the sender hung on the blocked send");
        QVERIFY(!sender->camera_cap);
        QVERIFY(!log.take().contains("Media send error: "));
        QVERIFY(out->is_open()); // shut down, not closed
        out->close();
        in->close();
    }

    // A camera that delivers 15 frames a second reaches the peer at close to that rate, as the
    // pass's own wait for a frame counts towards its length; a file that delivers at once is
    // held to the same rate by the pass's shortest length.
    void frame_rate_data() {
        QTest::addColumn<double>("camera_fps"); // 0: frames as fast as the file decodes
        QTest::newRow("live 15 fps camera") << 15.0;
        QTest::newRow("unpaced file") << 0.0;
    }
    void frame_rate() {
        QFETCH(double, camera_fps);
        glw::test::install_file_cameras({{0, red}}, {}, camera_fps);
        auto [out, in] = glw::test::loopback_pair();
        MediaReader reader(in);
        QPointer<MediaStreamer> sender = make_sender(out, "Red [0]", "sine_source");
        sender->start();
        QTRY_VERIFY_WITH_TIMEOUT(frames_received(reader) > 0, 15000);
        QElapsedTimer clock;
        clock.start();
        const int first = frames_received(reader);
        QTest::qWait(4000); // the span the rate is measured over
        const double fps = (frames_received(reader) - first) * 1000.0 / double(clock.elapsed());
        sender->stop_stream();
        QVERIFY(sender->wait(STOP_LIMIT_MS));
        qInfo("%.2f frames per second received", fps);
        QVERIFY2(fps >= 13 && fps <= 16, qPrintable(QString("%1 frames per second").arg(fps)));
    }

    // A slow camera costs frames, never sound: the microphone is read on the pass's clock, not
    // the camera's, so its input does not overflow while a frame is awaited.
    void slow_camera_keeps_the_sound_data() {
        QTest::addColumn<double>("camera_fps");
        QTest::newRow("10 fps") << 10.0;
        QTest::newRow("7 fps") << 7.0;
    }
    void slow_camera_keeps_the_sound() {
        QFETCH(double, camera_fps);
        glw::test::install_file_cameras({{0, red}}, {}, camera_fps);
        auto [out, in] = glw::test::loopback_pair();
        MediaReader reader(in);
        QPointer<MediaStreamer> sender = make_sender(out, "Red [0]", "sine_source");
        sender->start();
        QTRY_VERIFY_WITH_TIMEOUT(frames_received(reader) > 0 && sender->blocks_captured > 0, 15000);
        QElapsedTimer clock;
        clock.start();
        const int first_frames = frames_received(reader);
        const std::uint64_t first_blocks = sender->blocks_captured;
        QTest::qWait(4000); // the span the rates are measured over
        const double seconds = double(clock.elapsed()) / 1000.0;
        const double fps = (frames_received(reader) - first_frames) / seconds;
        const double audio_s = double(sender->blocks_captured - first_blocks) * CHUNK_MS / 1000.0;
        sender->stop_stream();
        QVERIFY(sender->wait(STOP_LIMIT_MS));
        qInfo("%.2f frames per second, %.2f s of sound in %.2f s", fps, audio_s, seconds);
        QVERIFY2(audio_s >= 0.9 * seconds,
                 qPrintable(QString("%1 s of sound in %2 s").arg(audio_s).arg(seconds)));
        QVERIFY2(fps >= camera_fps - 2 && fps <= camera_fps + 1,
                 qPrintable(QString("%1 frames per second").arg(fps)));
    }

    // Construction opens nothing, and audio flows while a slow camera opens beside the loop;
    // video follows once the camera is ready.
    void slow_camera_opens_beside_the_audio() {
        std::atomic<int> opens{0};
        const QString file = red;
        set_camera_opener([&opens, file](int, int) {
            ++opens;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the slow open itself
            return glw::test::open_file_camera(file);
        });
        auto [out, in] = glw::test::loopback_pair();
        MediaReader reader(in);
        QElapsedTimer clock;
        clock.start();
        QPointer<MediaStreamer> sender = make_sender(out, "Red [0]", "sine_source");
        QCOMPARE(opens.load(), 0);
        sender->start();
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString("%1 ms").arg(clock.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(frames_received(reader) > 0, 15000);
        sender->stop_stream();
        QVERIFY(sender->wait(STOP_LIMIT_MS));
        const auto packets = reader.packets();
        const auto first_frame = std::find_if(packets.begin(), packets.end(),
                                              [](const MediaReader::Packet& p) { return p.video_bytes > 0; });
        // 1.5 s of audio at one packet per 67 ms, less the time the microphone takes to open.
        QVERIFY2(first_frame - packets.begin() >= 5, joined_tags(packets).constData());
    }

    // A stop during a slow open returns at once; the thread ends after the open and releases
    // what it opened.
    void stop_during_a_slow_open() {
        std::atomic<int> open_count{0};
        std::atomic<bool> opening{false};
        std::atomic<bool> open_gave_up{false};
        QSemaphore gate; // the open returns once released
        const QString file = red;
        set_camera_opener([&, file](int, int) {
            opening = true;
            if (!gate.tryAcquire(1, 20000)) open_gave_up = true;
            return std::make_unique<WatchedCapture>(file, open_count);
        });
        const auto open_up = qScopeGuard([&] { gate.release(); });
        auto [out, in] = glw::test::loopback_pair();
        MediaReader reader(in);
        QPointer<MediaStreamer> sender = make_sender(out, "Red [0]", "sine_source");
        sender->start();
        QTRY_VERIFY_WITH_TIMEOUT(opening, 15000);
        sender->stop_stream();
        // Stopping did not wait for the open, and the thread waits for it to return.
        QVERIFY(!open_gave_up);
        QVERIFY(!sender->isFinished());
        gate.release();
        QVERIFY(sender->wait(STOP_LIMIT_MS));
        QVERIFY(!open_gave_up);
        QCOMPARE(open_count.load(), 0);
        QCOMPARE(frames_received(reader), 0);
    }

    // A camera that refuses a second open: the next call's sender, started while the last one
    // still releases it, gets it all the same.
    void one_camera_at_a_time() {
        std::atomic<int> open_count{0};
        std::atomic<int> refused{0};
        const QString file = red;
        set_camera_opener([&, file](int, int) -> std::unique_ptr<cv::VideoCapture> {
            if (open_count > 0) {
                ++refused;
                return nullptr;
            }
            return std::make_unique<WatchedCapture>(file, open_count, 500);
        });
        auto [out_1, in_1] = glw::test::loopback_pair();
        auto [out_2, in_2] = glw::test::loopback_pair();
        MediaReader reader_1(in_1), reader_2(in_2);
        QPointer<MediaStreamer> first = make_sender(out_1, "Red [0]", NO_MICROPHONE);
        first->start();
        QTRY_VERIFY_WITH_TIMEOUT(frames_received(reader_1) > 0, 15000);

        first->stop_stream();
        QPointer<MediaStreamer> second = make_sender(out_2, "Red [0]", NO_MICROPHONE);
        second->start();
        QTRY_VERIFY_WITH_TIMEOUT(frames_received(reader_2) > 0, 15000);
        QCOMPARE(refused.load(), 0);
        second->stop_stream();
        QVERIFY(!first || first->wait(STOP_LIMIT_MS));
        QVERIFY(second->wait(STOP_LIMIT_MS));
        QCOMPARE(open_count.load(), 0);
    }

    // The peer goes away: the next send fails once, the thread ends by itself, and a later
    // stop_stream returns at once.
    void peer_closes() {
        glw::test::install_file_cameras({{0, red}});
        auto [out, in] = glw::test::loopback_pair();
        QPointer<MediaStreamer> sender;
        {
            MediaReader reader(in);
            sender = make_sender(out, "Red [0]", "sine_source");
            glw::test::StdoutCapture log;
            sender->start();
            QTRY_VERIFY_WITH_TIMEOUT(reader.count() >= 3, 15000);
            in->close();
            // Ends by itself, and then deletes itself.
            QTRY_VERIFY_WITH_TIMEOUT(!sender || sender->isFinished(), 15000);
            QCOMPARE(log.take().count("Media send error: "), 1);
        }
        if (sender) sender->stop_stream();
        QTRY_VERIFY(sender.isNull());
    }
};

GLW_TEST_MAIN(TestMediaStreamer)
#include "test_media_streamer.moc"
