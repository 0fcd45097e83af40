// The recording's pure rules: sample conversion, file names, the silence that keeps the sound
// on time, the elapsed time shown, and which received frame each slot of the 15 fps video
// file shows.
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "media/recording_rules.h"
#include "support/test_main.h"

namespace {
// Slot → index of the frame it shows, for frames arriving at `times` (µs) and a stop at `end`,
// driven the way the recording drives the schedule: catch up before a frame replaces the one held.
std::vector<int> slot_frames(const std::vector<std::int64_t>& times, std::int64_t end) {
    FrameSchedule schedule;
    std::vector<int> shown;
    for (int i = 0; i < int(times.size()); ++i) {
        if (!schedule.started()) {
            schedule.start(times[i]);
        } else {
            for (std::int64_t n = schedule.due_before(times[i]); n > 0; --n)
                shown.push_back(i - 1);
        }
    }
    for (std::int64_t n = schedule.due_before(end); n > 0; --n)
        shown.push_back(int(times.size()) - 1);
    return shown;
}
} // namespace

class TestRecordingRules : public QObject {
    Q_OBJECT

private slots:
    void wav_sample_data() {
        QTest::addColumn<float>("x");
        QTest::addColumn<int>("expected");
        QTest::newRow("zero") << 0.0f << 0;
        QTest::newRow("full scale") << 1.0f << 32767;
        QTest::newRow("negative full scale") << -1.0f << -32767;
        QTest::newRow("half truncates toward zero") << 0.5f << 16383;
        QTest::newRow("negative half truncates toward zero") << -0.5f << -16383;
        QTest::newRow("one step below") << float(1.5 / 32767) << 1;
        QTest::newRow("above 1 saturates") << 1.7f << 32767;
        QTest::newRow("below -1 saturates") << -3.0f << -32768;
        QTest::newRow("huge") << 1e30f << 32767;
        QTest::newRow("+inf") << std::numeric_limits<float>::infinity() << 32767;
        QTest::newRow("-inf") << -std::numeric_limits<float>::infinity() << -32768;
        QTest::newRow("NaN is silence") << std::numeric_limits<float>::quiet_NaN() << 0;
    }
    void wav_sample() {
        QFETCH(float, x);
        QFETCH(int, expected);
        QCOMPARE(int(::wav_sample(x)), expected);
    }

    void base_name_data() {
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("expected");
        const QString stem = "GLW_Recording_20250131_142501";
        QTest::newRow("free") << QStringList{} << stem;
        QTest::newRow("taken once") << QStringList{stem} << stem + "_2";
        QTest::newRow("taken thrice") << QStringList{stem, stem + "_2", stem + "_3"} << stem + "_4";
        QTest::newRow("a gap is reused") << QStringList{stem, stem + "_3"} << stem + "_2";
    }
    void base_name() {
        QFETCH(QStringList, taken);
        QFETCH(QString, expected);
        const QDateTime started(QDate(2025, 1, 31), QTime(14, 25, 1));
        QCOMPARE(recording_base_name(started, [&](const QString& n) { return taken.contains(n); }), expected);
    }

    void merged_name() {
        QCOMPARE(merged_path("/home/u/GLW_Recording_20250131_142501.avi"),
                 QString("/home/u/GLW_Recording_20250131_142501_merged.mp4"));
        QCOMPARE(merged_path("/home/u.avi/GLW_Recording_20250131_142501_2.avi"),
                 QString("/home/u.avi/GLW_Recording_20250131_142501_2_merged.mp4"));
    }

    void codec_order() {
#ifdef Q_OS_WIN
        QCOMPARE(recording_codecs(), QStringList({"XVID", "mp4v", "MJPG"}));
#else
        QCOMPARE(recording_codecs(), QStringList({"mp4v", "MJPG"}));
#endif
    }

    // Times in µs on the audio's clock, samples at 16 kHz (16 a millisecond). A pause is a
    // second or more behind the clock; while waiting, the gap is topped up to that mark once it
    // reaches two.
    void silence_data() {
        QTest::addColumn<qint64>("elapsed_us");
        QTest::addColumn<qint64>("written");
        QTest::addColumn<qint64>("before_chunk");
        QTest::addColumn<qint64>("while_waiting");
        QTest::newRow("on time") << qint64(600'000) << qint64(9600) << qint64(0) << qint64(0);
        QTest::newRow("ahead of the clock") << qint64(600'000) << qint64(20000) << qint64(0) << qint64(0);
        QTest::newRow("held up 999 ms") << qint64(1'999'000) << qint64(16000) << qint64(0) << qint64(0);
        QTest::newRow("a pause, 1 s") << qint64(2'000'000) << qint64(16000) << qint64(16000) << qint64(0);
        QTest::newRow("5 s mute") << qint64(7'000'000) << qint64(32000) << qint64(80000) << qint64(64000);
        QTest::newRow("waiting, just under the step")
            << qint64(1'999'999) << qint64(0) << qint64(31999) << qint64(0);
        QTest::newRow("waiting, at the step")
            << qint64(2'000'000) << qint64(0) << qint64(32000) << qint64(16000);
        QTest::newRow("clock before its start") << qint64(-5'000) << qint64(0) << qint64(0) << qint64(0);
        // Rounded down: the file never runs ahead of the time passed.
        QTest::newRow("part of a sample")
            << qint64(10'000'062) << qint64(0) << qint64(160000) << qint64(144000);
        QTest::newRow("an hour's mute")
            << qint64(3'600'000'000) << qint64(0) << qint64(57'600'000) << qint64(57'584'000);
    }
    void silence() {
        QFETCH(qint64, elapsed_us);
        QFETCH(qint64, written);
        QFETCH(qint64, before_chunk);
        QFETCH(qint64, while_waiting);
        QCOMPARE(qint64(silence_before_chunk(elapsed_us, written)), before_chunk);
        QCOMPARE(qint64(silence_while_waiting(elapsed_us, written)), while_waiting);
    }

    void elapsed_text_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << qint64(0) << "00:00";
        QTest::newRow("not yet a second") << qint64(999) << "00:00";
        QTest::newRow("12 s") << qint64(12'345) << "00:12";
        QTest::newRow("a minute") << qint64(60'000) << "01:00";
        QTest::newRow("last of the hour") << qint64(3'599'999) << "59:59";
        QTest::newRow("an hour") << qint64(3'600'000) << "1:00:00";
        QTest::newRow("past 10 h") << qint64(36'061'000) << "10:01:01";
        QTest::newRow("negative") << qint64(-1) << "00:00";
    }
    void elapsed_text() {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(recording_elapsed_text(ms), text);
    }

    // Frames arriving at `fps` for 30 s: the file holds 450 slots whatever the rate, each
    // showing the newest frame received by its time.
    void schedule_by_arrival_data() {
        QTest::addColumn<double>("fps");
        QTest::newRow("15 fps") << 15.0;
        QTest::newRow("10 fps") << 10.0;
        QTest::newRow("7 fps") << 7.0;
        QTest::newRow("30 fps") << 30.0;
    }
    void schedule_by_arrival() {
        QFETCH(double, fps);
        const std::int64_t t0 = 5'000'000; // any steady clock: the first frame need not be at 0
        std::vector<std::int64_t> times;
        for (int i = 0; i < 30 * fps; ++i)
            times.push_back(t0 + std::int64_t(std::llround(i * 1e6 / fps)));
        const std::vector<int> shown = slot_frames(times, t0 + 30'000'000);
        QCOMPARE(int(shown.size()), 450);
        for (int n = 0; n < int(shown.size()); ++n) {
            // Newest frame received by the slot's time, n / 15 s, compared exactly.
            int newest = 0;
            while (newest + 1 < int(times.size()) && (times[newest + 1] - t0) * 15 <= n * 1'000'000LL)
                ++newest;
            QCOMPARE(shown[n], newest);
        }
    }

    void schedule_edges() {
        FrameSchedule s;
        QCOMPARE(s.due_before(1'000'000), 0); // nothing before the first frame
        s.start(0);
        QCOMPARE(s.due_before(0), 0);
        // Slot 1 is at 66,666.67 µs: a frame at 66,666 arrives before it, one at 66,667 after.
        QCOMPARE(s.due_before(66'666), 1);
        QCOMPARE(s.due_before(66'667), 1);
        QCOMPARE(s.due_before(66'668), 0);
        // Counted once: asking again, or for an earlier time, adds nothing.
        QCOMPARE(s.due_before(50'000), 0);
        // A pause of 10 s is filled at once with the frame held.
        QCOMPARE(s.due_before(10'066'667), 150);
        QCOMPARE(s.counted(), 152);
    }
};

GLW_TEST_MAIN(TestRecordingRules)
#include "test_recording_rules.moc"
