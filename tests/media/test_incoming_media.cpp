// Frames from the peer: what the header check lets through to the decoder, what decoding a
// refused claim costs, and the decode thread that keeps only the newest frame.
#include <algorithm>
#include <cstdlib>

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "helpers/jpeg_bombs.h"
#include "media/frame_decoder.h"
#include "media/incoming_media.h"
#include "support/media_fixture.h"
#include "support/net_fixture.h"
#include "support/queued_spy.h"
#include "support/stdout_capture.h"
#include "support/test_main.h"

using glw::test::jpeg_frame;
using glw::test::scan_bomb;
using glw::test::with_frame_marker;

namespace {

const QByteArray SOI("\xFF\xD8", 2);

QByteArray segment(unsigned char marker, const QByteArray& body) {
    const int length = 2 + int(body.size());
    return QByteArray("\xFF", 1) + char(marker) + char(length >> 8) + char(length & 0xFF) + body;
}

// The body of a one-component frame header.
QByteArray header_body(int width, int height) {
    const char bytes[] = {8, char(height >> 8), char(height), char(width >> 8), char(width), 1, 1, 0x11, 0};
    return QByteArray(bytes, sizeof bytes);
}

QByteArray frame_header(unsigned char marker, int width, int height) {
    return segment(marker, header_body(width, height));
}

// Where the encoder put its frame header (baseline or progressive), found without the walk
// under test.
qsizetype header_at(const QByteArray& jpeg) {
    const qsizetype baseline = jpeg.indexOf(QByteArray("\xFF\xC0", 2), 2);
    return baseline >= 0 ? baseline : jpeg.indexOf(QByteArray("\xFF\xC2", 2), 2);
}

// A real JPEG whose frame header now claims another size; its scan data stays as it was.
QByteArray claiming(QByteArray jpeg, int width, int height) {
    const qsizetype at = header_at(jpeg);
    Q_ASSERT(at > 0);
    jpeg[at + 5] = char(height >> 8);
    jpeg[at + 6] = char(height);
    jpeg[at + 7] = char(width >> 8);
    jpeg[at + 8] = char(width);
    return jpeg;
}

QByteArray png_of(int width, int height) {
    const cv::Mat frame(height, width, CV_8UC3, cv::Scalar(0, 0, 255));
    std::vector<unsigned char> out;
    cv::imencode(".png", frame, out);
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

// Gradients, edges and noise in every channel, so a swapped channel or a shifted row shows.
cv::Mat busy_picture(int width, int height) {
    cv::Mat frame(height, width, CV_8UC3);
    cv::RNG rng(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.at<cv::Vec3b>(y, x) =
                cv::Vec3b(uchar(x * 255 / width), uchar(y * 255 / height),
                          uchar((x / 16 + y / 16) % 2 ? 230 : 20) + uchar(rng.uniform(0, 20)));
    return frame;
}

QByteArray encoded(const cv::Mat& frame, const std::vector<int>& params) {
    std::vector<unsigned char> out;
    cv::imencode(".jpg", frame, out, params);
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

const QString TOO_LARGE_LINE =
    QStringLiteral("⚠ Frame of %1×%2 from the peer dropped: larger than 4096×4096");
const QString CODING_LINE =
    QStringLiteral("⚠ Frame from the peer dropped: only baseline JPEG of one scan a component is shown");

// `jpeg` with a comment segment holding scan markers just before byte `at`.
QByteArray with_comment_at(const QByteArray& jpeg, qsizetype at) {
    return jpeg.left(at) + segment(0xFE, QByteArray("\xFF\xDA").repeated(5)) + jpeg.mid(at);
}

} // namespace

Q_DECLARE_METATYPE(FrameCheck)

class TestIncomingMedia : public QObject {
    Q_OBJECT

private slots:
    // First, while the process's peak is still low: a huge claim is refused before the decoder
    // reserves its picture (2.7 GB for 30000×30000) or spends seconds filling it.
    void huge_claims_cost_nothing() {
        const QByteArray baseline = jpeg_frame(480, 360, Qt::red);
        const QByteArray progressive = jpeg_frame(480, 360, Qt::red, true);
        for (const QByteArray& jpeg :
             {claiming(baseline, 30000, 30000), claiming(progressive, 30000, 30000)}) {
            const long before = glw::test::vm_peak_kib();
            QVERIFY(before > 0);
            QElapsedTimer timer;
            timer.start();
            const bool refused = decode_frame(jpeg).isNull();
            const qint64 elapsed = timer.elapsed();
            const long growth_kib = glw::test::vm_peak_kib() - before;
            QVERIFY2(growth_kib < 64 * 1024, qPrintable(QString("peak grew by %1 KiB").arg(growth_kib)));
            QVERIFY2(elapsed < 1000, qPrintable(QString("took %1 ms").arg(elapsed)));
            QVERIFY(refused);
        }
    }

    // Bytes → the check's verdict, the declared size it reports, and what decoding gives.
    void frame_checks_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<FrameCheck>("check");
        QTest::addColumn<QSize>("declared"); // invalid: none to report
        QTest::addColumn<bool>("decodes");   // to an image of the declared size

        using enum FrameCheck;
        const QByteArray real = jpeg_frame(480, 360, Qt::red);
        const QByteArray real_progressive = jpeg_frame(480, 360, Qt::red, true);
        const QByteArray tiny = jpeg_frame(16, 16, Qt::red);
        const qsizetype header = header_at(real);
        const QByteArray app0 = segment(0xE0, QByteArray("JFIF\0\1\1\0\0\1\0\1\0\0", 14));

        QTest::newRow("480×360 frame") << real << Ok << QSize(480, 360) << true;
        QTest::newRow("progressive 480×360") << real_progressive << NotBaseline << QSize(480, 360) << false;
        QTest::newRow("claims 4096×4096") << claiming(real, 4096, 4096) << Ok << QSize(4096, 4096) << true;
        QTest::newRow("claims 4097×4096")
            << claiming(real, 4097, 4096) << TooLarge << QSize(4097, 4096) << false;
        QTest::newRow("claims 4096×4097")
            << claiming(real, 4096, 4097) << TooLarge << QSize(4096, 4097) << false;
        QTest::newRow("small file claims 16384×16384")
            << claiming(tiny, 16384, 16384) << TooLarge << QSize(16384, 16384) << false;
        QTest::newRow("progressive claims 16384×16384")
            << claiming(real_progressive, 16384, 16384) << NotBaseline << QSize(16384, 16384) << false;
        QTest::newRow("claims 65535×65535")
            << claiming(real, 65535, 65535) << TooLarge << QSize(65535, 65535) << false;

        QTest::newRow("PNG") << png_of(64, 48) << NotJpeg << QSize() << false;
        QTest::newRow("text") << QByteArray("not a picture at all") << NotJpeg << QSize() << false;
        QTest::newRow("empty") << QByteArray() << NotJpeg << QSize() << false;
        QTest::newRow("SOI alone") << SOI << NotJpeg << QSize() << false;

        QTest::newRow("SOI and a lone FF") << SOI + '\xFF' << NoSize << QSize() << false;
        QTest::newRow("cut before the frame header") << real.left(header) << NoSize << QSize() << false;
        QTest::newRow("cut inside the frame header") << real.left(header + 6) << NoSize << QSize() << false;
        QTest::newRow("segment longer than the data")
            << SOI + QByteArray("\xFF\xE0\x00\x40JFIF", 8) << NoSize << QSize() << false;
        QTest::newRow("segment length below 2")
            << SOI + QByteArray("\xFF\xE0\x00\x01", 4) + frame_header(0xC0, 100, 50) << NoSize << QSize()
            << false;
        QTest::newRow("stray byte between segments")
            << SOI + app0 + '\0' + frame_header(0xC0, 100, 50) << NoSize << QSize() << false;
        QTest::newRow("stuffed zero as a marker")
            << SOI + QByteArray("\xFF\x00", 2) + frame_header(0xC0, 100, 50) << NoSize << QSize() << false;
        QTest::newRow("scan before the frame header")
            << SOI + segment(0xDA, QByteArray(6, '\1')) + frame_header(0xC0, 100, 50) << NoSize << QSize()
            << false;
        QTest::newRow("end of image first")
            << SOI + QByteArray("\xFF\xD9", 2) + frame_header(0xC0, 100, 50) << NoSize << QSize() << false;
        QTest::newRow("second SOI") << SOI + SOI + frame_header(0xC0, 100, 50) << NoSize << QSize() << false;
        QTest::newRow("zero height") << SOI + frame_header(0xC0, 100, 0) << NoSize << QSize() << false;
        QTest::newRow("frame header too short to hold a size")
            << SOI + segment(0xC0, QByteArray(4, '\x7F')) << NoSize << QSize() << false;

        // Headers put together by hand: the size is found, but there is nothing to decode.
        QTest::newRow("fill bytes, RST and TEM before the header")
            << SOI + QByteArray("\xFF\xFF\xFF\xD0\xFF\x01", 6) + frame_header(0xC0, 100, 50) << Ok
            << QSize(100, 50) << false;
        // DHT, JPG and DAC whose bodies read like a huge frame header: skipped, not read.
        QTest::newRow("tables are no frame header")
            << SOI + app0 + segment(0xDB, QByteArray(65, '\1')) + segment(0xC4, header_body(9999, 9999)) +
                   segment(0xC8, header_body(9999, 9999)) + segment(0xCC, header_body(9999, 9999)) +
                   frame_header(0xC0, 320, 240)
            << Ok << QSize(320, 240) << false;
        QTest::newRow("every coding process counts: SOF15")
            << SOI + frame_header(0xCF, 5000, 8) << NotBaseline << QSize(5000, 8) << false;

        // Our senders make baseline frames; every other coding process is refused at its
        // header, before the decoder sees a byte of it.
        QTest::newRow("extended sequential (SOF1)")
            << with_frame_marker(real, 0xC1) << Ok << QSize(480, 360) << true;
        for (const int marker : {0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF})
            QTest::addRow("SOF%d", marker - 0xC0)
                << with_frame_marker(real, uchar(marker)) << NotBaseline << QSize(480, 360) << false;
        QTest::newRow("progressive scan bomb")
            << scan_bomb(real_progressive, 3000) << NotBaseline << QSize(480, 360) << false;
        // A sequential frame takes one scan a component at most; each scan more makes the
        // decoder pass over the whole component again.
        QTest::newRow("one scan a component") << scan_bomb(real, 3) << Ok << QSize(480, 360) << true;
        QTest::newRow("a scan more than components")
            << scan_bomb(real, 4) << TooManyScans << QSize(480, 360) << false;
        QTest::newRow("sequential scan bomb")
            << scan_bomb(real, 30000) << TooManyScans << QSize(480, 360) << false;
        QTest::newRow("greyscale, two scans")
            << scan_bomb(jpeg_frame(64, 48, Qt::gray).replace("\x03\x01", 2, "\x01\x01", 2), 2)
            << TooManyScans << QSize(64, 48) << false;
        // Scan markers where no scan begins: in segments before and after the frame header,
        // and the restart markers and stuffed bytes of coded data.
        QTest::newRow("scan markers in comments")
            << with_comment_at(with_comment_at(real, real.indexOf("\xFF\xDA")), 2) << Ok << QSize(480, 360)
            << true;
        QTest::newRow("restart markers in the scan")
            << encoded(busy_picture(161, 119),
                       {cv::IMWRITE_JPEG_QUALITY, 55, cv::IMWRITE_JPEG_RST_INTERVAL, 1})
            << Ok << QSize(161, 119) << true;
        QTest::newRow("cut inside the scan") << real.left(real.size() / 2) << Ok << QSize(480, 360) << true;
        QTest::newRow("only the first frame header counts")
            << SOI + frame_header(0xC1, 100, 50) + frame_header(0xC0, 9000, 9000) << Ok << QSize(100, 50)
            << false;
    }
    void frame_checks() {
        QFETCH(QByteArray, data);
        QFETCH(FrameCheck, check);
        QFETCH(QSize, declared);
        QFETCH(bool, decodes);
        QSize size;
        QCOMPARE(check_frame(data, &size), check);
        QCOMPARE(size, declared);
        const std::optional<QSize> walked = jpeg_frame_size(data);
        QCOMPARE(walked.value_or(QSize()), declared);
        const QImage image = decode_frame(data);
        QCOMPARE(!image.isNull(), decodes);
        if (decodes) QCOMPARE(image.size(), declared);
    }

    // The decoded picture is OpenCV's decode of the same bytes, pixel for pixel within the
    // rounding two decoders of one JPEG may differ by, also right after a frame that failed.
    void decodes_as_opencv_does_data() {
        QTest::addColumn<QByteArray>("jpeg");
        QTest::addColumn<int>("rows"); // compared from the top; what is missing is filled in anyhow
        const cv::Mat busy = busy_picture(161, 119);
        cv::Mat grey;
        cv::cvtColor(busy, grey, cv::COLOR_BGR2GRAY);
        QTest::newRow("baseline 4:2:0, odd size") << encoded(busy, {cv::IMWRITE_JPEG_QUALITY, 55}) << 119;
        QTest::newRow("restart markers")
            << encoded(busy, {cv::IMWRITE_JPEG_QUALITY, 55, cv::IMWRITE_JPEG_RST_INTERVAL, 2}) << 119;
        QTest::newRow("greyscale") << encoded(grey, {cv::IMWRITE_JPEG_QUALITY, 55}) << 119;
        QTest::newRow("cut short after half its bytes")
            << encoded(busy, {cv::IMWRITE_JPEG_QUALITY, 55}).first(1200) << 16;
    }
    void decodes_as_opencv_does() {
        QFETCH(QByteArray, jpeg);
        QFETCH(int, rows);
        // A refused frame first: the decoder must not carry its failure over to the next.
        QVERIFY(decode_frame(SOI + frame_header(0xC1, 100, 50)).isNull());
        const QImage image = decode_frame(jpeg);
        const cv::Mat reference =
            cv::imdecode(cv::Mat(1, int(jpeg.size()), CV_8UC1, jpeg.data()), cv::IMREAD_COLOR);
        QVERIFY(!reference.empty());
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), QSize(reference.cols, reference.rows));
        int worst = 0;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < reference.cols; ++x) {
                const QRgb got = image.pixel(x, y);
                const cv::Vec3b want = reference.at<cv::Vec3b>(y, x);
                worst = std::max({worst, std::abs(qBlue(got) - want[0]), std::abs(qGreen(got) - want[1]),
                                  std::abs(qRed(got) - want[2])});
            }
        QVERIFY2(worst <= 2, qPrintable(QString("a channel differs by %1").arg(worst)));
    }

    // A frame larger than the view is decoded to the smallest size the decoder offers cheaply that
    // still covers the view's fitted size; never below it, and never larger than the frame.
    void decode_size_for_view_data() {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSize>("view");
        QTest::addColumn<QSize>("decoded");
        QTest::newRow("no view") << QSize(1280, 720) << QSize() << QSize(1280, 720);
        QTest::newRow("view larger than the frame") << QSize(480, 360) << QSize(766, 586) << QSize(480, 360);
        QTest::newRow("half would be too small, 5/8 costs more")
            << QSize(1280, 720) << QSize(766, 586) << QSize(1280, 720);
        QTest::newRow("half covers") << QSize(1280, 720) << QSize(640, 586) << QSize(640, 360);
        QTest::newRow("an eighth covers") << QSize(1280, 720) << QSize(160, 90) << QSize(160, 90);
        QTest::newRow("exactly a quarter") << QSize(1280, 720) << QSize(320, 900) << QSize(320, 180);
        QTest::newRow("odd sides round up") << QSize(161, 119) << QSize(40, 30) << QSize(41, 30);
        QTest::newRow("slightly smaller view") << QSize(640, 480) << QSize(630, 480) << QSize(640, 480);
        QTest::newRow("7/8 would cover, but costs more")
            << QSize(1280, 720) << QSize(1100, 700) << QSize(1280, 720);
        QTest::newRow("3/4 would cover, but costs more")
            << QSize(1280, 720) << QSize(950, 700) << QSize(1280, 720);
        QTest::newRow("3/8 would cover, but costs more than 1/2")
            << QSize(1280, 720) << QSize(400, 300) << QSize(640, 360);
    }
    void decode_size_for_view() {
        QFETCH(QSize, frame);
        QFETCH(QSize, view);
        QFETCH(QSize, decoded);
        QCOMPARE(decode_size_for(frame, view), decoded);
        const QImage image = decode_frame(
            encoded(busy_picture(frame.width(), frame.height()), {cv::IMWRITE_JPEG_QUALITY, 55}), view);
        QCOMPARE(image.size(), decoded);
    }

    // Shrunk while decoded, the picture is the full decode shrunk: channels, rows and columns
    // in place (two pixels off already averages 17 here), within what two ways of shrinking
    // differ by on average.
    void shrunk_decode_matches_the_full_one() {
        const QByteArray jpeg = encoded(busy_picture(1280, 720), {cv::IMWRITE_JPEG_QUALITY, 55});
        const QImage shrunk = decode_frame(jpeg, QSize(640, 586));
        QCOMPARE(shrunk.size(), QSize(640, 360));
        const QImage full =
            decode_frame(jpeg).scaled(shrunk.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        double sum = 0;
        for (int y = 0; y < shrunk.height(); ++y)
            for (int x = 0; x < shrunk.width(); ++x) {
                const QRgb a = shrunk.pixel(x, y), b = full.pixel(x, y);
                sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                       std::abs(qBlue(a) - qBlue(b));
            }
        const double mean = sum / (3.0 * shrunk.width() * shrunk.height());
        QVERIFY2(mean < 8, qPrintable(QString("channels differ by %1 on average").arg(mean)));
    }

    // The decoder delivers frames scaled to fit the view it was told of, channels in place, and
    // says which ones are no longer at the peer's own size.
    void delivered_scaled_for_the_view_data() {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSize>("view");
        QTest::addColumn<QSize>("delivered");
        QTest::newRow("no view") << QSize(160, 120) << QSize() << QSize(160, 120);
        QTest::newRow("scaled up") << QSize(160, 120) << QSize(420, 280) << QSize(373, 280);
        QTest::newRow("shrunk, then scaled") << QSize(1280, 720) << QSize(766, 586) << QSize(766, 430);
        QTest::newRow("already fits") << QSize(480, 360) << QSize(480, 400) << QSize(480, 360);
    }
    void delivered_scaled_for_the_view() {
        QFETCH(QSize, frame);
        QFETCH(QSize, view);
        QFETCH(QSize, delivered);
        const QColor colour(200, 40, 90);
        auto* decoder = new FrameDecoder;
        glw::test::QueuedSpy spy(decoder, &FrameDecoder::frame_decoded);
        decoder->start();
        decoder->set_view_size(view);
        decoder->submit(jpeg_frame(frame.width(), frame.height(), colour));
        QTRY_COMPARE(spy.count(), 1);
        const QImage image = spy.first().at(0).value<QImage>();
        QCOMPARE(image.size(), delivered);
        QCOMPARE(spy.first().at(1).toBool(), delivered == frame);
        const QColor centre(image.pixel(delivered.width() / 2, delivered.height() / 2));
        QVERIFY2(std::abs(centre.red() - colour.red()) <= 4 &&
                     std::abs(centre.green() - colour.green()) <= 4 &&
                     std::abs(centre.blue() - colour.blue()) <= 4,
                 qPrintable(centre.name()));
        decoder->stop();
    }

    // An image nobody else holds is decoded into; one still held elsewhere (or of another size)
    // is left as it was and the frame gets a new one.
    void decodes_into_a_recycled_image() {
        const QByteArray red = jpeg_frame(160, 120, Qt::red);
        const auto red_at_centre = [](const QImage& image) {
            const QColor c(image.pixel(image.width() / 2, image.height() / 2));
            return c.red() > 200 && c.green() < 50 && c.blue() < 50;
        };
        QImage spare(160, 120, decoded_format());
        spare.fill(Qt::blue);
        const uchar* bits = spare.constBits();
        const QImage into = decode_frame(red, QSize(), std::move(spare));
        QCOMPARE(into.constBits(), bits);
        QVERIFY(red_at_centre(into));

        QImage shared(160, 120, decoded_format());
        shared.fill(Qt::blue);
        const QImage holder = shared;
        const QImage fresh = decode_frame(red, QSize(), std::move(shared));
        QVERIFY(fresh.constBits() != holder.constBits());
        QVERIFY(red_at_centre(fresh));
        QCOMPARE(QColor(holder.pixel(80, 60)), QColor(Qt::blue));

        QImage wrong_size(100, 120, decoded_format());
        const QImage resized = decode_frame(red, QSize(), std::move(wrong_size));
        QCOMPARE(resized.size(), QSize(160, 120));
        QVERIFY(red_at_centre(resized));
    }

    // The decoder reuses the images of frames let go, but never one still held (as the view
    // holds the frame it shows), whether it scales frames for a view or not.
    void held_frames_keep_their_pixels_data() {
        QTest::addColumn<QSize>("view");
        QTest::newRow("as they came") << QSize();
        QTest::newRow("scaled for a view") << QSize(420, 280);
    }
    void held_frames_keep_their_pixels() {
        QFETCH(QSize, view);
        auto* decoder = new FrameDecoder;
        QImage newest; // only the last delivered frame is kept, as the window keeps it
        int delivered = 0;
        connect(decoder, &FrameDecoder::frame_decoded, decoder, [&](const QImage& image, bool) {
            newest = image;
            ++delivered;
        });
        decoder->set_view_size(view);
        decoder->start();
        decoder->submit(jpeg_frame(160, 120, Qt::red));
        QTRY_COMPARE(delivered, 1);
        const QImage held = newest;
        const QColor colours[] = {Qt::blue, Qt::green, Qt::yellow};
        for (int i = 0; i < 9; ++i) {
            decoder->submit(jpeg_frame(160, 120, colours[i % 3]));
            QTRY_COMPARE(delivered, i + 2);
            const QColor shown(newest.pixel(newest.width() / 2, newest.height() / 2));
            const QColor sent = colours[i % 3];
            QVERIFY2(std::abs(shown.red() - sent.red()) <= 8 && std::abs(shown.green() - sent.green()) <= 8 &&
                         std::abs(shown.blue() - sent.blue()) <= 8,
                     qPrintable(QString("frame %1: %2").arg(i).arg(shown.name())));
        }
        for (int y : {0, held.height() / 2, held.height() - 1}) {
            const QColor c(held.pixel(held.width() / 2, y));
            QVERIFY2(c.red() > 200 && c.green() < 50 && c.blue() < 50, qPrintable(c.name()));
        }
        decoder->stop();
    }

    // Fifty frames submitted at once: only the newest is decoded besides one already under way,
    // and none is decoded before the last one has been delivered.
    void only_the_newest_frame_is_decoded() {
        auto* decoder = new FrameDecoder;
        glw::test::QueuedSpy spy(decoder, &FrameDecoder::frame_decoded);
        decoder->start();
        constexpr int COUNT = 50;
        const auto width_of = [](int i) { return 64 + 8 * i; }; // tells the frames apart
        for (int i = 0; i < COUNT; ++i)
            decoder->submit(jpeg_frame(width_of(i), 48, QColor::fromHsv(i * 7, 255, 255)));
        QTRY_VERIFY(!spy.isEmpty() && spy.last().at(0).value<QImage>().width() == width_of(COUNT - 1));
        QVERIFY2(spy.count() <= 2, qPrintable(QString("%1 frames decoded").arg(spy.count())));
        if (spy.count() == 2) QVERIFY(spy.first().at(0).value<QImage>().width() < width_of(COUNT - 1));
        QCOMPARE(decoder->frames_dropped.load(), 0);
        QPointer<FrameDecoder> alive(decoder);
        decoder->stop();
        QTRY_VERIFY(alive.isNull()); // deleted itself
    }

    // Without a view (a recording takes the frames) a frame larger than a recording's size is
    // shrunk to it while decoded and still counts as whole; a smaller one comes as it was.
    void without_a_view_frames_come_within_a_recordings_size_data() {
        QTest::addColumn<QSize>("sent");
        QTest::addColumn<QSize>("delivered");
        QTest::newRow("4096 x 4096") << QSize(4096, 4096) << QSize(720, 720);
        QTest::newRow("1920 x 1080") << QSize(1920, 1080) << QSize(1280, 720);
        QTest::newRow("1280 x 720 as it was") << QSize(1280, 720) << QSize(1280, 720);
        QTest::newRow("480 x 360 as it was") << QSize(480, 360) << QSize(480, 360);
    }
    void without_a_view_frames_come_within_a_recordings_size() {
        QFETCH(QSize, sent);
        QFETCH(QSize, delivered);
        auto* decoder = new FrameDecoder;
        glw::test::QueuedSpy spy(decoder, &FrameDecoder::frame_decoded);
        decoder->start();
        decoder->submit(jpeg_frame(sent.width(), sent.height(), Qt::red));
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.first().at(0).value<QImage>().size(), delivered);
        QVERIFY(spy.first().at(1).toBool());
        decoder->stop();
    }

    // The warning comes once per decoder, however many huge claims follow; frames that are
    // not JPEG or do not decode go without a word.
    void too_large_frame_logged_once() {
        glw::test::StdoutCapture capture;
        auto* decoder = new FrameDecoder;
        glw::test::QueuedSpy spy(decoder, &FrameDecoder::frame_decoded);
        decoder->start();
        const QByteArray real = jpeg_frame(480, 360, Qt::red);
        const QByteArray refused[] = {claiming(real, 16384, 16384), claiming(real, 5000, 300), png_of(64, 48),
                                      QByteArray("garbage"), SOI + frame_header(0xC0, 100, 50)};
        int dropped = 0;
        for (const QByteArray& frame : refused) {
            decoder->submit(frame);
            ++dropped;
            QTRY_COMPARE(decoder->frames_dropped.load(), dropped);
        }
        decoder->submit(real);
        QTRY_COMPARE(spy.count(), 1);
        decoder->stop();
        const QString text = capture.take();
        QCOMPARE(text.count("from the peer dropped"), 1);
        QVERIFY2(text.contains(TOO_LARGE_LINE.arg(16384).arg(16384)), qPrintable(text));

        // A new decoder, a new call: warned again.
        glw::test::StdoutCapture again;
        auto* next = new FrameDecoder;
        next->start();
        next->submit(claiming(real, 5000, 300));
        QTRY_COMPARE(next->frames_dropped.load(), 1);
        next->stop();
        QVERIFY(again.take().contains(TOO_LARGE_LINE.arg(5000).arg(300)));
    }

    // A scan bomb (4096 × 4096, 30,000 scans of ten bytes: a minute of a core to decode) is
    // dropped at its header: the good frame after it is shown, and the decoder ends at once.
    // The reason is logged once, for bombs and other coding processes alike.
    void scan_bomb_is_dropped_at_once() {
        glw::test::StdoutCapture capture;
        auto* decoder = new FrameDecoder;
        glw::test::QueuedSpy spy(decoder, &FrameDecoder::frame_decoded);
        QPointer<FrameDecoder> alive(decoder);
        decoder->start();
        const QByteArray bomb = scan_bomb(jpeg_frame(4096, 4096, Qt::gray, true), 30000);
        QVERIFY(bomb.size() < 400 * 1024);
        decoder->submit(bomb);
        QTRY_COMPARE(decoder->frames_dropped.load(), 1);
        decoder->submit(with_frame_marker(jpeg_frame(64, 48, Qt::red), 0xC9));
        QTRY_COMPARE(decoder->frames_dropped.load(), 2);
        decoder->submit(jpeg_frame(160, 120, Qt::green));
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.first().at(0).value<QImage>().size(), QSize(160, 120));
        decoder->submit(bomb);
        decoder->stop();
        QTRY_VERIFY(alive.isNull());
        QCOMPARE(capture.take().count(CODING_LINE), 1);
    }

    // A frame under way when stop comes is not delivered; a decoder deleted while it runs
    // (its owner went first) waits for the decode and ends cleanly.
    void stop_delivers_nothing_more() {
        const QByteArray big = jpeg_frame(4096, 4096, Qt::blue);
        auto* decoder = new FrameDecoder;
        glw::test::QueuedSpy spy(decoder, &FrameDecoder::frame_decoded);
        QPointer<FrameDecoder> alive(decoder);
        decoder->start();
        decoder->submit(big);
        decoder->stop();
        decoder->submit(big); // after stop: ignored
        QTRY_VERIFY(alive.isNull());
        QCOMPARE(spy.count(), 0);

        auto* owned = new FrameDecoder;
        owned->start();
        owned->submit(big);
        delete owned;
    }
};

GLW_TEST_MAIN(TestIncomingMedia)
#include "test_incoming_media.moc"
