// Processing on the real microphone path: a real player on the speaker, the private sound
// server's room echoing it into the microphone, two real senders (processing on and off) read by
// raw sockets over loopback. Bounds are coarse; the benchmark prints the exact figures.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/echo_rig.h"
#include "support/stdout_capture.h"
#include "support/test_main.h"

using namespace glw::test;

namespace {

constexpr double SCENE_S = 7.0;
constexpr std::size_t CONVERGED = 3 * 16000;

bool same_samples(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// ERLE over whole seconds from `from`, the median of them: a loaded machine now and then makes
// the test's devices skip (a speaker underrun or a microphone overrun moves the echo), and the
// canceller takes a second to follow; one such second must not pass for a canceller that fails.
double median_erle(const EchoRun& run, std::size_t from, std::size_t end) {
    std::vector<double> seconds;
    for (std::size_t at = from; at + 16000 <= end; at += 16000)
        seconds.push_back(
            decibels(energy(run.sent_off, at, at + 16000) / energy(run.sent_on, at, at + 16000)));
    if (seconds.empty()) return 0.0;
    std::sort(seconds.begin(), seconds.end());
    const std::size_t n = seconds.size();
    return n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2.0;
}

// Samples both senders sent, less the last half second a stop may cut.
std::size_t common_end(const EchoRun& run) {
    const std::size_t n = std::min(run.sent_on.size(), run.sent_off.size());
    return n > 8000 ? n - 8000 : 0;
}

} // namespace

class TestAudioProcessingRoom : public QObject {
    Q_OBJECT

    SoundServer server;
    SoundRoom room;

private slots:
    void initTestCase() {
        QVERIFY(server.start());
        QVERIFY(room.start(100));
    }

    void far_end_echo_data() {
        QTest::addColumn<int>("room_ms");
        QTest::addColumn<double>("scene_s");
        QTest::addColumn<double>("converged_s");
        // speex needs about 3 s of the far end, a little more the later its echo comes.
        QTest::newRow("room 100 ms") << 100 << 10.0 << 4.0;
        // Echoes the devices do not report: found from the signals a few seconds in, and
        // the canceller starts over from there.
        QTest::newRow("room 400 ms") << 400 << 10.0 << 5.0;
        QTest::newRow("room 1100 ms") << 1100 << 12.0 << 6.0;
    }
    // The far end only: the echo goes, processing off sends exactly what was read, and each
    // sender says once which processing it runs.
    void far_end_echo() {
        QFETCH(int, room_ms);
        QFETCH(double, scene_s);
        QFETCH(double, converged_s);
        QVERIFY(room.start(room_ms));
        StdoutCapture log;
        const EchoRun run = run_echo_scene(room, {speech_like(scene_s, 0.1, 1), {}, scene_s});
        const QStringList lines = log.take().split('\n');
        QVERIFY(room.start(100));
        QVERIFY(run.ok);
        QCOMPARE(lines.count("✓ Audio processing: echo cancellation, noise suppression"), 1);
        QCOMPARE(lines.count("Audio processing: off, the microphone is sent as read"), 1);

        const std::size_t converged = std::size_t(converged_s * 16000);
        const std::size_t end = common_end(run);
        QVERIFY2(end > converged + 16000, "less than a second of audio after convergence");
        const double erle =
            decibels(energy(run.sent_off, converged, end) / energy(run.sent_on, converged, end));
        const double median = median_erle(run, converged, end);
        qInfo("ERLE %.1f dB, median of its seconds %.1f dB", erle, median);
#if !defined(__SANITIZE_THREAD__) // the canceller cannot keep time at a tenth of its speed
        QVERIFY2(median >= 20.0,
                 qPrintable(QStringLiteral("ERLE %1 dB, median %2 dB").arg(erle).arg(median)));
#endif
        QVERIFY(run.blocks_processed > 0);

        QVERIFY(same_samples(run.read_off, run.sent_off));
        QVERIFY(!same_samples(run.read_on, run.sent_on));
    }

    // Measured from the far talker's first word as the microphone hears it, not once the
    // canceller has converged: without early suppression the first seconds came back at 4 to
    // 8 dB here, and at 13 to 20 dB while the reference for the first word's echo was dropped
    // before the far end began to flow.
    void echo_goes_from_the_first_word() {
#if defined(__SANITIZE_THREAD__)
        QSKIP("the canceller cannot keep time at a tenth of its speed");
#endif
        const std::vector<float> far =
            spoken("Good morning. I wanted to go over the plans for the new kitchen "
                   "with you, before the builders come on Monday.",
                   "en", 0.05);
        QVERIFY2(!far.empty(), "espeak-ng and sox are needed");
        const EchoRun run = run_echo_scene(room, {far, {}, SCENE_S});
        QVERIFY(run.ok);
        const std::size_t onset = first_sound(run.sent_off, 10.0 * ROOM_FLOOR_RMS);
        QVERIFY2(onset + 3 * 16000 <= common_end(run), "the echo began too late to measure");
        const double first_second = erle(run.sent_off, run.sent_on, onset, onset + 16000);
        const double next_two = erle(run.sent_off, run.sent_on, onset + 16000, onset + 3 * 16000);
        qInfo("ERLE first second %.1f dB, seconds 1 to 3 %.1f dB", first_second, next_two);
        QVERIFY2(next_two >= 20.0,
                 qPrintable(QStringLiteral("ERLE %1 dB over seconds 1 to 3").arg(next_two)));
    }

    // Near-end talker alone and while the far end talks, and steady noise alone, in the same
    // room. webrtc's suppressor alone keeps about -20 dB of the talker in double talk here.
    void near_end_data() {
        QTest::addColumn<bool>("talker");
        QTest::addColumn<bool>("far");
        QTest::addColumn<double>("min_tone_db");
        QTest::newRow("talker passes") << true << false << -3.0;
        QTest::newRow("talker passes while the far end talks") << true << true << -6.0;
        QTest::newRow("noise is taken down") << false << false << 0.0;
    }
    void near_end() {
        QFETCH(bool, talker);
        QFETCH(bool, far);
        QFETCH(double, min_tone_db);
#if defined(__SANITIZE_THREAD__)
        if (far) QSKIP("the canceller cannot keep time at a tenth of its speed");
#endif
        const std::vector<float> near =
            talker ? syllables(tone(SCENE_S + 3, 440.0, 0.2), 3) : white_noise(SCENE_S + 3, 0.03, 2);
        const EchoRun run =
            run_echo_scene(room, {far ? speech_like(SCENE_S, 0.1, 1) : std::vector<float>{}, near, SCENE_S});
        QVERIFY(run.ok);
        const std::size_t end = common_end(run);
        if (talker) {
            const double change = 20.0 * std::log10(tone_amplitude(run.sent_on, CONVERGED, end, 440.0) /
                                                    tone_amplitude(run.sent_off, CONVERGED, end, 440.0));
            qInfo("tone %+.2f dB", change);
            QVERIFY2(change >= min_tone_db, qPrintable(QStringLiteral("tone %1 dB").arg(change)));
        } else {
            const double removed =
                decibels(energy(run.sent_off, CONVERGED, end) / energy(run.sent_on, CONVERGED, end));
            QVERIFY2(removed >= 8.0, qPrintable(QStringLiteral("noise removed %1 dB").arg(removed)));
        }
    }
};

GLW_TEST_MAIN(TestAudioProcessingRoom)
#include "test_audio_processing_room.moc"
