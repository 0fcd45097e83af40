// The self-view's pictures: mirrored and scaled off the GUI thread, whichever way they are made
// the same pixels as the full-size mirror scaled to the view.
#include <memory>

#include <QPointer>
#include <QTest>

#include "media/self_view_feed.h"
#include "media/smooth_scale.h"
#include "support/test_main.h"

namespace {

// A frame whose every pixel differs from its neighbours in each channel, so a column read
// from the wrong side or a channel from the wrong place changes the result.
BgrFrame patterned(int width, int height) {
    BgrFrame frame;
    frame.width = width;
    frame.height = height;
    frame.pixels.resize(std::size_t(width) * std::size_t(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                frame.pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3 + std::size_t(c)] =
                    static_cast<unsigned char>((x * 37 + y * 101 + c * 67 + (x * y) % 13) & 0xFF);
    return frame;
}

// What the self-view shows of `frame` in a view of `view`: the whole mirror, scaled to fit.
QImage expected_picture(const BgrFrame& frame, QSize view) {
    QImage mirrored;
    mirrored_rgb32(frame, mirrored);
    QImage out(QSize(frame.width, frame.height).scaled(view, Qt::KeepAspectRatio), QImage::Format_RGB32);
    if (out.size() == mirrored.size()) return mirrored;
    smooth_scale_into(mirrored, out);
    return out;
}

} // namespace

class TestSelfViewFeed : public QObject {
    Q_OBJECT

private slots:
    // Widths about the four-pixel groups the rows are made in, so each tail length and a row
    // with no whole group are met.
    void mirror_is_the_frame_read_right_to_left_data() {
        QTest::addColumn<int>("width");
        for (int width : {1, 2, 3, 5, 6, 7, 9, 10, 11, 12, 13, 480})
            QTest::addRow("%d wide", width) << width;
    }
    void mirror_is_the_frame_read_right_to_left() {
        QFETCH(int, width);
        const BgrFrame frame = patterned(width, 3);
        QImage mirrored;
        mirrored_rgb32(frame, mirrored);
        QCOMPARE(mirrored.size(), QSize(width, 3));
        QCOMPARE(mirrored.format(), QImage::Format_RGB32);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < width; ++x) {
                const unsigned char* bgr =
                    frame.pixels.data() +
                    (std::size_t(y) * std::size_t(width) + std::size_t(width - 1 - x)) * 3;
                QCOMPARE(mirrored.pixel(x, y), qRgb(bgr[2], bgr[1], bgr[0]));
            }
    }

    void halving_while_mirroring_gives_the_scaled_mirror_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("camera") << 640 << 480;
        QTest::newRow("odd sides") << 641 << 481;
        QTest::newRow("smallest") << 2 << 2;
        QTest::newRow("one column left over") << 3 << 2;
        QTest::newRow("one group and a tail") << 11 << 4;
        QTest::newRow("two groups, odd") << 17 << 5;
    }
    void halving_while_mirroring_gives_the_scaled_mirror() {
        QFETCH(int, width);
        QFETCH(int, height);
        const BgrFrame frame = patterned(width, height);
        QImage halved;
        mirrored_halved_rgb32(frame, halved);
        QCOMPARE(halved.size(), QSize(width / 2, height / 2));
        // Scaled to exactly half, the full-size mirror is its 2 x 2 means.
        QImage mirrored, scaled(width / 2, height / 2, QImage::Format_RGB32);
        mirrored_rgb32(frame, mirrored);
        smooth_scale_into(mirrored, scaled);
        QCOMPARE(halved, scaled);
    }

    // Frames put faster than they are taken replace each other; the one taken is the newest,
    // whatever the size of those before it.
    void only_the_newest_frame_waits() {
        SelfViewMailbox mailbox;
        mailbox.set_view_size(QSize(640, 480));
        const BgrFrame older = patterned(64, 48), newer = patterned(48, 36);
        mailbox.put(older);
        mailbox.put(newer);
        QImage picture;
        QSize camera;
        QVERIFY(mailbox.take(picture, camera));
        QCOMPARE(camera, QSize(48, 36));
        QImage expected;
        mirrored_rgb32(newer, expected);
        QCOMPARE(picture, expected);
        mailbox.put(older);
        mailbox.close();
        QVERIFY(!mailbox.take(picture, camera));
    }

    // The scaler's pictures, for views from a corner far smaller than the camera to one larger:
    // what the full-size mirror scaled to the view gives.
    void scaler_pictures_data() {
        QTest::addColumn<QSize>("camera");
        QTest::addColumn<QSize>("view");
        QTest::newRow("corner") << QSize(640, 480) << QSize(191, 143);
        QTest::newRow("half") << QSize(640, 480) << QSize(320, 240);
        QTest::newRow("just under half") << QSize(640, 480) << QSize(330, 250);
        QTest::newRow("a little smaller") << QSize(480, 360) << QSize(400, 300);
        QTest::newRow("larger") << QSize(480, 360) << QSize(766, 545);
        QTest::newRow("its own size") << QSize(480, 360) << QSize(480, 360);
    }
    void scaler_pictures() {
        QFETCH(QSize, camera);
        QFETCH(QSize, view);
        auto mailbox = std::make_shared<SelfViewMailbox>();
        auto* scaler = new SelfViewScaler(mailbox);
        // Counted on this thread, as the window takes them: a spy would be written on the scaler's.
        int pictures = 0;
        QObject counter;
        connect(scaler, &SelfViewScaler::picture_ready, &counter, [&] { ++pictures; });
        scaler->set_view_size(view);
        scaler->start();
        const BgrFrame frame = patterned(camera.width(), camera.height());
        mailbox->put(frame);
        QTRY_VERIFY_WITH_TIMEOUT(pictures > 0, 10000);
        QCOMPARE(scaler->take_picture(), expected_picture(frame, view));
        // A finished scaler deletes itself.
        const QPointer<SelfViewScaler> alive(scaler);
        scaler->stop();
        QTRY_VERIFY(!alive);
    }

    // While the peer's frames take the pictures, none is signalled; once they stop for longer
    // than the gap, the next one is.
    void pictures_go_with_the_peer_frames_while_those_come() {
        auto mailbox = std::make_shared<SelfViewMailbox>();
        auto* scaler = new SelfViewScaler(mailbox);
        int signalled = 0;
        QObject counter;
        connect(scaler, &SelfViewScaler::picture_ready, &counter, [&] { ++signalled; });
        scaler->set_view_size(QSize(160, 120));
        scaler->set_pull_gap(std::chrono::hours(1));
        scaler->start();
        QVERIFY(scaler->take_picture(true).isNull());
        const BgrFrame first = patterned(320, 240), second = patterned(322, 242);
        mailbox->put(first);
        QImage taken;
        const auto take = [&] {
            if (taken.isNull()) taken = scaler->take_picture(true);
            return !taken.isNull();
        };
        QTRY_VERIFY(take());
        QCOMPARE(taken, expected_picture(first, QSize(160, 120)));
        QCOMPARE(signalled, 0);

        // Two pictures before the next peer's frame: the older is signalled, not lost, and the
        // newer waits for that frame.
        const std::uint64_t scaled = scaler->frames_scaled;
        mailbox->put(first);
        QTRY_COMPARE(scaler->frames_scaled.load(), scaled + 1);
        mailbox->put(second);
        QTRY_COMPARE_WITH_TIMEOUT(signalled, 1, 10000);
        QCOMPARE(scaler->take_picture(), expected_picture(first, QSize(160, 120)));
        QCOMPARE(scaler->take_picture(true), expected_picture(second, QSize(160, 120)));
        QVERIFY(scaler->take_picture(true).isNull());
        QCOMPARE(signalled, 1);

        scaler->set_pull_gap(std::chrono::milliseconds(0));
        mailbox->put(second);
        QTRY_COMPARE_WITH_TIMEOUT(signalled, 2, 10000);
        QCOMPARE(scaler->take_picture(), expected_picture(second, QSize(160, 120)));
        const QPointer<SelfViewScaler> alive(scaler);
        scaler->stop();
        QTRY_VERIFY(!alive);
    }
};

GLW_TEST_MAIN(TestSelfViewFeed)
#include "test_self_view_feed.moc"
