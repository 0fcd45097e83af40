// The recording's files: the WAV file byte for byte and as it stands mid-recording, and the
// video file written by arrival time.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <QColor>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <opencv2/videoio.hpp>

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
        QVERIFY(!s.add_audio(QByteArray(3, 'x')));
        QVERIFY(!s.has_audio());
        QVERIFY(!QFile::exists(s.audio_path));

        RecordingSession lost(dir.filePath("r2.avi"), dir.filePath("no/such/dir/r2.wav"));
        QVERIFY(lost.add_audio(float_bytes({0.1f, 0.2f})));
        QVERIFY(lost.add_audio(float_bytes({0.1f, 0.2f})));
        QVERIFY2(lost.audio_error().contains("no/such/dir/r2.wav"), qPrintable(lost.audio_error()));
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
