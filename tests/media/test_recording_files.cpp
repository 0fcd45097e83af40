// The recording's files: the WAV file byte for byte and as it stands mid-recording, the peer's
// pauses kept in it as silence, and the video file written by arrival time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <QColor>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <opencv2/videoio.hpp>

#include "base/audio_format.h"
#include "media/recording_session.h"
#include "support/test_main.h"

namespace {
QByteArray le16(int v) {
    const auto u = quint16(qint16(v));
    QByteArray bytes;
    bytes.append(char(u & 0xff)).append(char(u >> 8));
    return bytes;
}
QByteArray le32(quint32 v) {
    return le16(int(v & 0xffff)) + le16(int(v >> 16));
}
// The canonical header: RIFF, a 16-byte PCM format chunk for mono 16 kHz 16-bit, one data chunk.
QByteArray wav_header(quint32 data_bytes) {
    return "RIFF" + le32(36 + data_bytes) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
           le32(32000) + le16(2) + le16(16) + "data" + le32(data_bytes);
}
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
QByteArray float_bytes(const std::vector<float>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size() * sizeof(float)));
}
// As the window hands its frames over: RGB32.
QImage solid(int w, int h, const cv::Scalar& bgr) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(int(bgr[2]), int(bgr[1]), int(bgr[0])));
    return image;
}
// Which of blue, green, red dominates the centre of a decoded frame.
int dominant(const cv::Mat& frame) {
    const cv::Vec3b c = frame.at<cv::Vec3b>(frame.rows / 2, frame.cols / 2);
    return c[0] > c[1] && c[0] > c[2] ? 0 : c[1] > c[2] ? 1 : 2;
}
} // namespace

class TestRecordingFiles : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    // Written in two blocks, with samples above 1 and a NaN: the file is the canonical header
    // and the saturated samples, and stands complete on disk after each block, before the close.
    void wav_bytes() {
        const QString path = dir.filePath("known.wav");
        const float nan = std::numeric_limits<float>::quiet_NaN();
        WavFile wav(path);
        wav.write(std::vector<float>{0.0f, 0.5f, -0.5f}.data(), 3);
        const QByteArray first = le16(0) + le16(16383) + le16(-16383);
        QCOMPARE(read_all(path), wav_header(6) + first);

        wav.write(std::vector<float>{1.7f, nan, -1.0f, -2.0f}.data(), 4);
        const QByteArray all = first + le16(32767) + le16(0) + le16(-32767) + le16(-32768);
        QCOMPARE(read_all(path), wav_header(14) + all);
        wav.close();
        QCOMPARE(read_all(path), wav_header(14) + all);
        QCOMPARE(wav.frames(), 7);
    }

    // A chunk that is not whole samples is refused and writes nothing; a file that cannot be
    // created is reported with its path at the end, and the chunks are still taken.
    void audio_refusals() {
        RecordingSession s(dir.filePath("r1.avi"), dir.filePath("r1.wav"));
        QVERIFY(!s.add_audio(QByteArray(3, 'x'), 0));
        QVERIFY(!s.has_audio());
        QVERIFY(!QFile::exists(s.audio_path));

        RecordingSession lost(dir.filePath("r2.avi"), dir.filePath("no/such/dir/r2.wav"));
        QVERIFY(lost.add_audio(float_bytes({0.1f, 0.2f}), 0));
        QVERIFY(lost.add_audio(float_bytes({0.1f, 0.2f}), 60'000));
        QVERIFY2(lost.audio_error().contains("no/such/dir/r2.wav"), qPrintable(lost.audio_error()));
    }

    // Chunks arriving at these times (ms) with frames at 15 per second from 0 to 6 s, and the
    // recording's 15 fps tick: chunk j lands at the 60 ms slot `at[j]` of the sound file, the
    // slots between hold silence, and the file lasts `length` × 60 ms. Six seconds of video.
    void audio_keeps_the_clock_data() {
        QTest::addColumn<QList<int>>("arrivals");
        QTest::addColumn<QList<int>>("at");
        QTest::addColumn<int>("length");
        const auto steady = [](int from, int to) { // chunks from..to-1 each on time
            QList<int> arrivals, at;
            for (int k = from; k < to; ++k) {
                arrivals << k * CHUNK_MS;
                at << k;
            }
            return std::pair{arrivals, at};
        };
        const auto [all, all_at] = steady(0, 100);
        QTest::newRow("steady") << all << all_at << 100;
        const auto [before, before_at] = steady(0, 33);
        const auto [after, after_at] = steady(83, 100);
        QTest::newRow("3 s pause in the middle") << before + after << before_at + after_at << 100;
        QTest::newRow("pause to the end") << before << before_at << 100;
        QTest::newRow("pause before the first chunk") << after << after_at << 100;
        // Chunks 40–44 held up and delivered with chunk 45, the first 300 ms late: jitter, not
        // a pause.
        QList<int> late = all;
        for (int k = 40; k < 45; ++k)
            late[k] = 45 * CHUNK_MS;
        QTest::newRow("late burst") << late << all_at << 100;
        // A backlog of 10 chunks at once, then chunks on time: ahead of the clock, nothing is
        // cut and nothing added.
        QTest::newRow("backlog ahead") << QList<int>(10, 0) + all << steady(0, 110).second << 110;
        // The peer's capture held up for 900 ms while its pictures kept coming, then all of the
        // sound at once: no silence goes in, so the sound is not pushed ahead.
        QList<int> stalled = all;
        for (int k = 40; k < 55; ++k)
            stalled[k] = 55 * CHUNK_MS;
        QTest::newRow("capture stall") << stalled << all_at << 100;
    }
    void audio_keeps_the_clock() {
        QFETCH(QList<int>, arrivals);
        QFETCH(QList<int>, at);
        QFETCH(int, length);
        RecordingSession s(dir.filePath("clock.avi"), dir.filePath("clock.wav"));
        const QImage frame = solid(64, 48, {0, 0, 255});
        const auto value = [](int j) { return float(j + 1) / 256.0f; };
        // Frames, ticks and chunks in time order, as the window's event loop would see them.
        const std::int64_t end = 6'000'000;
        int j = 0;
        const auto chunks_until = [&](std::int64_t t) {
            for (; j < arrivals.size() && std::int64_t(arrivals[j]) * 1000 <= t; ++j)
                s.add_audio(float_bytes(std::vector<float>(FRAMES_PER_CHUNK, value(j))),
                            arrivals[j] * 1000LL);
        };
        for (int n = 0; n < 90; ++n) {
            const std::int64_t frame_at = std::int64_t(n) * 1'000'000 / 15;
            chunks_until(frame_at);
            s.add_frame(frame, frame_at);
            s.catch_up(frame_at + 1);
        }
        chunks_until(end);
        QCOMPARE(j, arrivals.size());
        s.finish(end);
        QVERIFY(s.audio_error().isEmpty());

        const QByteArray wav = read_all(s.audio_path);
        QCOMPARE(wav.size(), 44 + length * FRAMES_PER_CHUNK * 2);
        std::vector<qint16> got(std::size_t(length) * FRAMES_PER_CHUNK);
        std::memcpy(got.data(), wav.constData() + 44, got.size() * 2);
        std::vector<qint16> expected(got.size(), 0);
        for (int k = 0; k < at.size(); ++k)
            std::fill_n(expected.begin() + at[k] * FRAMES_PER_CHUNK, FRAMES_PER_CHUNK, wav_sample(value(k)));
        for (int slot = 0; slot < length; ++slot) {
            const auto first = std::size_t(slot) * FRAMES_PER_CHUNK;
            QVERIFY2(std::equal(got.begin() + first, got.begin() + first + FRAMES_PER_CHUNK,
                                expected.begin() + first),
                     qPrintable(
                         QString("slot %1 holds %2, not %3").arg(slot).arg(got[first]).arg(expected[first])));
        }
        cv::VideoCapture video(s.video_path.toStdString());
        QCOMPARE(video.get(cv::CAP_PROP_FRAME_COUNT), 90.0);
    }

    // Frames at 10 per second for 3 s give 45 slots at 15 fps, each showing the newest frame
    // received by its time; a later frame of another size is scaled to the first's.
    void video_by_arrival_time() {
        RecordingSession s(dir.filePath("v.avi"), dir.filePath("v.wav"));
        const cv::Scalar colours[3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
        for (int k = 0; k < 30; ++k) {
            const int side = k < 20 ? 160 : 320;
            s.add_frame(solid(side, side * 3 / 4, colours[k % 3]), std::int64_t(k) * 100'000);
            s.catch_up(std::int64_t(k) * 100'000 + 50'000); // the tick between frames
        }
        s.finish(3'000'000);
        QVERIFY(s.has_video());
        QVERIFY(!s.has_audio());

        cv::VideoCapture file(s.video_path.toStdString());
        QVERIFY(file.isOpened());
        QCOMPARE(file.get(cv::CAP_PROP_FPS), 15.0);
        std::vector<int> seen;
        cv::Mat frame;
        while (file.read(frame)) {
            QCOMPARE(frame.cols, 160);
            QCOMPARE(frame.rows, 120);
            seen.push_back(dominant(frame));
        }
        QCOMPARE(int(seen.size()), 45);
        for (int n = 0; n < 45; ++n) {
            const int newest = n * 2 / 3; // frame k arrived at k / 10 s, slot n is at n / 15 s
            QVERIFY2(seen[n] == newest % 3, qPrintable(QString("slot %1 shows %2").arg(n).arg(seen[n])));
        }
    }
};

GLW_TEST_MAIN(TestRecordingFiles)
#include "test_recording_files.moc"
