// A window's call media without a call: incoming payloads, painting, Mute / Stop Video, and
// starting and stopping media.
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <opencv2/imgcodecs.hpp>

#include "app/gloamwire.h"
#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/jitter_queue.h"
#include "media/media_streamer.h"
#include "media/video_widget.h"
#include "net/packet.h"
#include "support/media_fixture.h"
#include "support/net_fixture.h"
#include "support/test_main.h"
#include "support/window_access.h"

using glw::test::centre_of;
using glw::test::chunk;

namespace {

QByteArray jpeg_of(const cv::Scalar& bgr, int w = 480, int h = 360) {
    cv::Mat frame(h, w, CV_8UC3, bgr);
    std::vector<unsigned char> out;
    cv::imencode(".jpg", frame, out, {cv::IMWRITE_JPEG_QUALITY, 55});
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

bool near(const QColor& c, int r, int g, int b) {
    return std::abs(c.red() - r) < 40 && std::abs(c.green() - g) < 40 && std::abs(c.blue() - b) < 40;
}

} // namespace

class TestCallMedia : public QObject {
    Q_OBJECT

    std::unique_ptr<Gloamwire> w;
    AudioPlayback* player = nullptr; // never started: a queue to look at

private slots:
    // Frames are decoded off the GUI thread: paint what has arrived until the view shows the
    // colour (false if it never does).
    bool shown_once_decoded(int r, int g, int b) {
        return QTest::qWaitFor(
            [&] {
                GloamwireTestAccess::paint_pending_frame(*w);
                return near(centre_of(w->video_display), r, g, b);
            },
            10000);
    }

    void init() {
        w = std::make_unique<Gloamwire>();
        GloamwireTestAccess::frame_timer(*w)->stop(); // the test paints when it means to
        w->video_display->resize(480, 360);
        player = new AudioPlayback(w->hw_manager->selected_speaker);
        w->audio_playback = player;
    }
    void cleanup() {
        delete player;
        w.reset();
    }

    // What one payload leaves behind: blocks queued for the player, and the painted frame.
    void incoming_payload_data() {
        const QByteArray audio(CHUNK_BYTES, '\0');
        const QByteArray red = jpeg_of({0, 0, 255});
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("queued");
        QTest::addColumn<bool>("red_frame");
        QTest::newRow("audio then video") << chunk('A', audio) + chunk('V', red) << 1 << true;
        QTest::newRow("several audio chunks")
            << chunk('A', audio) + chunk('A', audio) + chunk('A', audio) + chunk('V', red) << 3 << true;
        QTest::newRow("video only") << chunk('V', red) << 0 << true;
        QTest::newRow("last chunk runs past the end")
            << chunk('A', audio) + chunk('V', red).chopped(1) << 1 << false;
        QTest::newRow("stray bytes at the end")
            << chunk('A', audio) + QByteArray("\x41\0\0", 3) << 1 << false;
        QTest::newRow("unknown tag between audio")
            << chunk('A', audio) + chunk('X', "????") + chunk('A', audio) << 2 << false;
        QTest::newRow("text as video") << chunk('V', "not a picture at all") << 0 << false;
        QTest::newRow("empty chunks") << chunk('A', {}) + chunk('V', {}) << 0 << false;
        QTest::newRow("refused audio, frame still shown")
            << chunk('A', QByteArray(3841, '\0')) + chunk('V', red) << 0 << true;
        QTest::newRow("short audio padded") << chunk('A', QByteArray(400, '\0')) << 1 << false;
    }
    void incoming_payload() {
        QFETCH(QByteArray, payload);
        QFETCH(int, queued);
        QFETCH(bool, red_frame);
        w->handle_incoming_media(payload);
        QCOMPARE(int(player->queued_blocks()), queued);
        if (red_frame) {
            QVERIFY(shown_once_decoded(255, 0, 0));
        } else {
            QTest::qWait(300);
            QVERIFY(!GloamwireTestAccess::pending_frame(*w));
            GloamwireTestAccess::paint_pending_frame(*w);
            const QColor c = centre_of(w->video_display);
            QVERIFY2(!near(c, 255, 0, 0), qPrintable(c.name()));
        }
        QVERIFY(!GloamwireTestAccess::pending_frame(*w));
    }

    // Frames arriving faster than the ticks: only the newest is painted, and only once.
    void newest_frame_wins() {
        w->handle_incoming_media(chunk('V', jpeg_of({0, 0, 255})));
        w->handle_incoming_media(chunk('V', jpeg_of({255, 0, 0})));
        QVERIFY(shown_once_decoded(0, 0, 255));
        // A frame that does not decode leaves the last one in view.
        w->handle_incoming_media(chunk('V', "garbage"));
        QTest::qWait(300);
        GloamwireTestAccess::paint_pending_frame(*w);
        QVERIFY(near(centre_of(w->video_display), 0, 0, 255));
        // Stop Video: the view reads "Video paused" until the peer's next frame is painted.
        QTest::mouseClick(w->cam_toggle, Qt::LeftButton);
        QVERIFY(!near(centre_of(w->video_display), 0, 0, 255));
        w->handle_incoming_media(chunk('V', jpeg_of({0, 255, 0})));
        QVERIFY(shown_once_decoded(0, 255, 0));
    }

    // During a call a frame's arrival starts its paint, with no help from the test; a frame
    // never waits without a paint on its way, and between frames nothing is set to wake.
    void frames_are_painted_as_they_come() {
        GloamwireTestAccess::pace_painting(*w);
        const QTimer* timer = GloamwireTestAccess::frame_timer(*w);
        bool stranded = false;
        for (const cv::Scalar& bgr : {cv::Scalar(0, 0, 255), cv::Scalar(255, 0, 0), cv::Scalar(0, 255, 0)}) {
            w->handle_incoming_media(chunk('V', jpeg_of(bgr)));
            const bool shown = QTest::qWaitFor(
                [&] {
                    stranded = stranded || (GloamwireTestAccess::pending_frame(*w) && !timer->isActive());
                    return near(centre_of(w->video_display), int(bgr[2]), int(bgr[1]), int(bgr[0]));
                },
                10000);
            QVERIFY(shown);
        }
        QVERIFY(!stranded);
        QVERIFY(!GloamwireTestAccess::pending_frame(*w));
        QVERIFY(!timer->isActive());
    }

    // The two buttons, with and without a sender to steer.
    void mute_and_stop_video_data() {
        QTest::addColumn<bool>("with_sender");
        QTest::newRow("during a call") << true;
        QTest::newRow("between calls") << false;
    }
    void mute_and_stop_video() {
        QFETCH(bool, with_sender);
        std::unique_ptr<MediaStreamer> sender;
        if (with_sender) {
            sender.reset(new MediaStreamer(nullptr, w->hw_manager.get()));
            w->media_streamer = sender.get();
        }
        const QString mute_text = w->mic_toggle->text();
        const QString cam_text = w->cam_toggle->text();
        struct Row {
            QPushButton* button;
            QLabel* label;
            QString text, style;
            bool muted, video;
        };
        const Row rows[] = {
            {w->mic_toggle, w->mic_status_label, "Microphone: MUTED 🔇", "color: red; font-weight: bold;",
             true, true},
            {w->cam_toggle, w->video_status_label, "Video: PAUSED 🚫", "color: orange; font-weight: bold;",
             true, false},
            {w->mic_toggle, w->mic_status_label, "Microphone: ACTIVE 🎙️",
             "color: #4CAF50; font-weight: bold;", false, false},
            {w->cam_toggle, w->video_status_label, "Video: LIVE 📹", "color: #4CAF50; font-weight: bold;",
             false, true},
        };
        for (const Row& row : rows) {
            QTest::mouseClick(row.button, Qt::LeftButton);
            QCOMPARE(row.label->text(), row.text);
            QCOMPARE(row.label->styleSheet(), row.style);
            if (sender) {
                QCOMPARE(sender->is_muted.load(), row.muted);
                QCOMPARE(sender->video_enabled.load(), row.video);
            }
        }
        QCOMPARE(w->mic_toggle->text(), mute_text);
        QCOMPARE(w->cam_toggle->text(), cam_text);
        w->media_streamer = nullptr;
    }

    // Without a connection nothing starts; stopping disables Record and shows "Stream stopped"
    // on an empty view.
    void start_without_connection_and_stop() {
        w->audio_playback = nullptr;
        w->start_media_stream();
        QVERIFY(!w->media_streamer);
        QVERIFY(!w->audio_playback);
        QVERIFY(!w->record_button->isEnabled());

        w->audio_playback = player;
        w->record_button->setEnabled(true);
        w->handle_incoming_media(chunk('V', jpeg_of({0, 0, 255})));
        QVERIFY(shown_once_decoded(255, 0, 0));
        w->stop_media_stream();
        QVERIFY(!w->audio_playback);
        QVERIFY(!w->record_button->isEnabled());
        const QImage shown = w->video_display->grab().toImage();
        w->video_display->clear();
        w->video_display->setText(QStringLiteral("Stream stopped"));
        QCOMPARE(shown, w->video_display->grab().toImage());
        QVERIFY(!near(centre_of(w->video_display), 255, 0, 0));
    }
};

GLW_TEST_MAIN(TestCallMedia)
#include "test_call_media.moc"
