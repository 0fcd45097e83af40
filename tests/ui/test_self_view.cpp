// This side's camera in the Meeting Room: between calls it fills the peer's view, during a call
// it sits in a corner of it; either way mirrored, and saying so when no picture is sent.
#include <atomic>
#include <chrono>
#include <thread>

#include <QCheckBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>

#include "media/camera_hold.h"
#include "media/media_streamer.h"
#include "media/self_view_feed.h"
#include "net/packet.h"
#include "support/call_harness.h"
#include "support/media_fixture.h"
#include "support/test_main.h"
#include "support/window_access.h"
#include "ui/self_view.h"
#include "ui/video_widget.h"

using namespace glw::test;

namespace {
constexpr int LIMIT = 15000;
const QString CAMERA = QStringLiteral("Split [0]");

bool reddish(const QColor& c) {
    return c.red() > 150 && c.green() < 90 && c.blue() < 90;
}
bool bluish(const QColor& c) {
    return c.blue() > 150 && c.red() < 90 && c.green() < 90;
}

// The camera's picture is red on its left half and blue on its right: the self-view, a mirror,
// paints blue on its left and red on its right.
bool painted_mirrored(SelfView* view) {
    if (!view->has_frame()) return false;
    const QImage shot = view->grab().toImage();
    const int y = shot.height() / 2;
    return bluish(shot.pixelColor(shot.width() / 4, y)) && reddish(shot.pixelColor(shot.width() * 3 / 4, y));
}
// Counts a widget's paints from its construction on.
struct PaintCount : QObject {
    explicit PaintCount(QWidget* widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
    int paints = 0;
};
} // namespace

class TestSelfView : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<Gloamwire> w;
    int port = 0;

private slots:
    void initTestCase() {
        const QString split =
            make_video(dir.filePath("split.avi"),
                       "color=c=red:s=240x360:r=15[l];color=c=blue:s=240x360:r=15[r];[l][r]hstack[out0]", 60);
        QVERIFY(!split.isEmpty());
        install_file_cameras({{0, split}}, {}, 15);
    }
    void init() {
        port = free_port();
        w = make_window(port, "Sam");
        QVERIFY(w);
        choose_devices(*w, CAMERA, NO_MICROPHONE, NO_SPEAKER);
    }
    void cleanup() {
        if (w) w->close();
        w.reset();
    }

    // Between calls: opened only while the Meeting Room is shown, filling the peer's view.
    void between_calls_the_camera_fills_the_view() {
        QVERIFY(!w->self_view->isVisible());
        QVERIFY(!camera_taken(0));
        w->tabs->setCurrentIndex(1);
        QTRY_VERIFY_WITH_TIMEOUT(painted_mirrored(w->self_view), LIMIT);
        QCOMPARE(w->self_view->place(), SelfView::Place::Fill);
        QCOMPARE(w->self_view->geometry(), w->video_display->rect());
        // Filling the peer's view, it says whose picture it is.
        QVERIFY(w->self_view->caption().contains("Your camera"));
        // The picture was scaled off this thread to the view's size: drawn as it came.
        QCOMPARE(w->self_view->frame().size(),
                 QSize(240 * 2, 360).scaled(w->self_view->size(), Qt::KeepAspectRatio));

        // Another tab: the camera is given back.
        w->tabs->setCurrentIndex(0);
        QTRY_VERIFY_WITH_TIMEOUT(!camera_taken(0), LIMIT);
        w->tabs->setCurrentIndex(1);
        QTRY_VERIFY_WITH_TIMEOUT(painted_mirrored(w->self_view), LIMIT);

        // Stop Video: the next call sends nothing, and the self-view says so instead of showing it.
        QTest::mouseClick(w->cam_toggle, Qt::LeftButton);
        QVERIFY(!w->self_view->has_frame());
        QVERIFY2(w->self_view->shown_text().contains("no picture"), qPrintable(w->self_view->shown_text()));
        QTRY_VERIFY_WITH_TIMEOUT(!camera_taken(0), LIMIT);
        QTest::mouseClick(w->cam_toggle, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(painted_mirrored(w->self_view), LIMIT);
    }

    // Hidden: no camera, and the choice is kept for the next start.
    void hidden_self_view_is_kept_in_the_settings() {
        w->tabs->setCurrentIndex(1);
        QTRY_VERIFY_WITH_TIMEOUT(camera_taken(0), LIMIT);
        w->self_view_checkbox->click();
        QVERIFY(!w->self_view->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!camera_taken(0), LIMIT);
        w->close();
        w = make_window(port, "Sam");
        QVERIFY(w);
        QVERIFY(!w->self_view_checkbox->isChecked());
        choose_devices(*w, CAMERA, NO_MICROPHONE, NO_SPEAKER);
        w->tabs->setCurrentIndex(1);
        QVERIFY(!w->self_view->isVisible());
        QVERIFY(!camera_taken(0));
        w->self_view_checkbox->click();
        QTRY_VERIFY_WITH_TIMEOUT(painted_mirrored(w->self_view), LIMIT);
    }

    // In a call: the corner of the peer's view shows what the sender sends, from its own camera.
    void in_a_call_the_corner_shows_what_is_sent() {
        w->tabs->setCurrentIndex(1);
        QTRY_VERIFY_WITH_TIMEOUT(painted_mirrored(w->self_view), LIMIT);
        auto peer = accepted_raw_caller(*w, port, quint8(DataPacketType::NICKNAME), "Pat");
        QVERIFY(peer);
        QCOMPARE(w->self_view->place(), SelfView::Place::Corner);
        const QRect view = w->video_display->rect();
        const QRect corner = w->self_view->geometry();
        QCOMPARE(corner.size(), SelfView::corner_size(view.size()));
        QCOMPARE(corner.bottomRight(),
                 view.bottomRight() - QPoint(SelfView::CORNER_MARGIN, SelfView::CORNER_MARGIN));
        // The preview gave the camera up and the sender took it: what shows now was sent.
        QTRY_VERIFY_WITH_TIMEOUT(w->media_streamer->frames_sent > 0 && painted_mirrored(w->self_view), LIMIT);
        QVERIFY(w->self_view->frame().width() <= corner.width());
        QVERIFY(w->self_view->caption().isEmpty());

        QTest::mouseClick(w->cam_toggle, Qt::LeftButton);
        QVERIFY(!w->self_view->has_frame());
        QCOMPARE(w->self_view->shown_text(), QStringLiteral("🚫  Video stopped — no picture is sent"));
        // Frames still on their way when video stopped are not shown: a span for them to arrive in,
        // since one that never comes has nothing to wait on.
        QTest::qWait(300);
        QVERIFY(!w->self_view->has_frame());
        QTest::mouseClick(w->cam_toggle, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(painted_mirrored(w->self_view), LIMIT);

        // Hung up: back to the whole view, from the preview.
        QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
        QCOMPARE(w->self_view->place(), SelfView::Place::Fill);
        QTRY_VERIFY_WITH_TIMEOUT(
            painted_mirrored(w->self_view) && w->self_view->frame().width() > corner.width(), LIMIT);
    }

    // Each picture repaints the corner alone: the peer's view beneath it is painted for the
    // peer's frames, not for ours.
    void a_picture_repaints_only_the_corner() {
        auto peer = accepted_raw_caller(*w, port, quint8(DataPacketType::NICKNAME), "Pat");
        QVERIFY(peer);
        QTRY_VERIFY_WITH_TIMEOUT(w->media_streamer->frames_sent > 0 && painted_mirrored(w->self_view), LIMIT);
        // Past the peer's view's own change from waiting to no video.
        QTRY_VERIFY_WITH_TIMEOUT(w->video_display->stalled(), LIMIT);
        PaintCount peer_view(w->video_display), corner(w->self_view);
        QTRY_VERIFY_WITH_TIMEOUT(corner.paints >= 10, LIMIT);
        QVERIFY2(peer_view.paints <= 1, qPrintable(QString::number(peer_view.paints)));
    }

    // While the peer's frames come, each takes the corner's newest picture into its own paint,
    // and the scaler signals few; once they stop, its pictures come on their own again.
    void the_corner_goes_with_the_peer_frames() {
        auto peer = accepted_raw_caller(*w, port, quint8(DataPacketType::NICKNAME), "Pat");
        QVERIFY(peer);
        QTRY_VERIFY_WITH_TIMEOUT(w->media_streamer->frames_sent > 0 && painted_mirrored(w->self_view), LIMIT);
        SelfViewScaler* scaler = GloamwireTestAccess::self_view_scaler(*w);
        QVERIFY(scaler);
        // However slowly this machine paints the peer's frames, they stay the pictures' carrier.
        scaler->set_pull_gap(std::chrono::hours(1));
        QByteArray frame;
        append_media_chunk(frame, VIDEO_TAG, jpeg_frame(160, 120, Qt::green));
        const QByteArray packet = packet_bytes(quint8(DataPacketType::MEDIA), frame);
        std::atomic<bool> sending{true};
        std::thread frames([&] {
            // A peer's camera pace.
            while (sending && peer->send_raw(packet))
                std::this_thread::sleep_for(std::chrono::milliseconds(67));
        });
        QTRY_VERIFY_WITH_TIMEOUT(w->video_display->shown_text().isEmpty(), LIMIT);
        // Counted on this thread: a spy would be written on the scaler's.
        int signalled = 0;
        QObject counter;
        connect(scaler, &SelfViewScaler::picture_ready, &counter, [&] { ++signalled; });
        PaintCount corner(w->self_view);
        // Each signal paints the corner once at most: the rest of its paints are pictures that
        // the peer's frames carried. Only one that a newer overtook between two of those frames
        // is signalled.
        QTRY_VERIFY_WITH_TIMEOUT(corner.paints - signalled >= 10, LIMIT);
        sending = false;
        frames.join();
        QVERIFY(painted_mirrored(w->self_view));

        scaler->set_pull_gap(SelfViewScaler::PULL_GAP);
        const int before = corner.paints;
        QTRY_VERIFY_WITH_TIMEOUT(signalled >= 3 && corner.paints >= before + 3, LIMIT);
    }

    // A call without a camera says so in the corner; between calls the peer's view keeps its place.
    void without_a_camera_nothing_is_sent_and_said_so() {
        choose_devices(*w, NO_CAMERA, NO_MICROPHONE, NO_SPEAKER);
        w->tabs->setCurrentIndex(1);
        QVERIFY(!w->self_view->isVisible());
        auto peer = accepted_raw_caller(*w, port, quint8(DataPacketType::NICKNAME), "Pat");
        QVERIFY(peer);
        QVERIFY(w->self_view->isVisible());
        QCOMPARE(w->self_view->shown_text(), QStringLiteral("🚫  No camera — no picture is sent"));
    }
};

GLW_TEST_MAIN(TestSelfView)
#include "test_self_view.moc"
