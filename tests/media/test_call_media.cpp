// A window's call media: incoming payloads, painting, Mute / Stop Video, starting and stopping
// media, and what the Meeting Room says about a call with a raw peer.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <opencv2/imgcodecs.hpp>

#include "media/audio_playback.h"
#include "media/frame_decoder.h"
#include "media/hardware_manager.h"
#include "media/jitter_queue.h"
#include "media/media_streamer.h"
#include "net/packet.h"
#include "support/call_harness.h"
#include "support/media_fixture.h"
#include "support/net_fixture.h"
#include "support/test_main.h"
#include "support/window_access.h"
#include "ui/gloamwire.h"
#include "ui/video_widget.h"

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

    // Every frame handed to the decoder so far has been decoded and delivered, or dropped.
    bool decoder_done() {
        return QTest::qWaitFor(
            [&] {
                FrameDecoder* decoder = GloamwireTestAccess::frame_decoder(*w);
                return !decoder || decoder->idle();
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
            QVERIFY(decoder_done());
            QCoreApplication::processEvents();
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
        QVERIFY(decoder_done());
        QCoreApplication::processEvents();
        GloamwireTestAccess::paint_pending_frame(*w);
        QVERIFY(near(centre_of(w->video_display), 0, 0, 255));
        // Stop Video stops what this side sends; the peer's picture stays.
        QTest::mouseClick(w->cam_toggle, Qt::LeftButton);
        QVERIFY(near(centre_of(w->video_display), 0, 0, 255));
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

    // The two buttons, with and without a sender to steer: each names what its next click
    // does and looks plainly different when down, and the indicators say what is sent.
    void mute_and_stop_video_data() {
        QTest::addColumn<bool>("with_sender");
        QTest::addColumn<bool>("with_devices");
        QTest::addColumn<QStringList>("at_start");     // microphone, video
        QTest::addColumn<QStringList>("after_clicks"); // Mute, Stop Video, Unmute, Start Video
        QTest::newRow("during a call")
            << true << true << QStringList{"Microphone: ACTIVE 🎙️", "Video: LIVE 📹"}
            << QStringList{"Microphone: MUTED 🔇", "Video: PAUSED 🚫", "Microphone: ACTIVE 🎙️",
                           "Video: LIVE 📹"};
        QTest::newRow("during a call without devices")
            << true << false << QStringList{"Microphone: NO MICROPHONE 🚫", "Video: NO CAMERA 🚫"}
            << QStringList{"Microphone: NO MICROPHONE 🚫", "Video: NO CAMERA 🚫", "Microphone: NO MICROPHONE 🚫",
                           "Video: NO CAMERA 🚫"};
        QTest::newRow("between calls")
            << false << true << QStringList{"Microphone: no call", "Video: no call"}
            << QStringList{"Microphone: no call — the next call starts muted",
                           "Video: no call — the next call starts without video", "Microphone: no call",
                           "Video: no call"};
    }
    void mute_and_stop_video() {
        QFETCH(bool, with_sender);
        QFETCH(bool, with_devices);
        QFETCH(QStringList, at_start);
        QFETCH(QStringList, after_clicks);
        if (with_devices) glw::test::choose_devices(*w, "Cam [0]", "Mic", "Speaker");
        std::unique_ptr<MediaStreamer> sender;
        if (with_sender) {
            sender.reset(new MediaStreamer(nullptr, w->hw_manager.get()));
            w->media_streamer = sender.get();
            // As the start of a call's media does.
            w->update_mic_indicator(false);
        }
        QCOMPARE(w->mic_status_label->text(), at_start[0]);
        QCOMPARE(w->video_status_label->text(), at_start[1]);
        const QRgb up = qRgb(0x4C, 0xAF, 0x50);
        const auto fill = [](QPushButton* b) { return b->grab().toImage().pixel(4, b->height() / 2); };
        QCOMPARE(fill(w->mic_toggle), up);
        QCOMPARE(fill(w->cam_toggle), up);
        struct Row {
            QPushButton* button;
            QLabel* label;
            QString button_text;
            QRgb look;
            bool muted, video;
        };
        const Row rows[] = {
            {w->mic_toggle, w->mic_status_label, "🎙️  Unmute", qRgb(0xc6, 0x28, 0x28), true, true},
            {w->cam_toggle, w->video_status_label, "📷  Start Video", qRgb(0xd3, 0x54, 0x00), true, false},
            {w->mic_toggle, w->mic_status_label, "🔇  Mute", up, false, false},
            {w->cam_toggle, w->video_status_label, "📷  Stop Video", up, false, true},
        };
        for (int i = 0; i < 4; ++i) {
            const Row& row = rows[i];
            QTest::mouseClick(row.button, Qt::LeftButton);
            QCOMPARE(row.label->text(), after_clicks[i]);
            QCOMPARE(row.button->text(), row.button_text);
            // Away from the pointer, so no hover colour mixes in.
            QTest::mouseMove(w->peer_list);
            QCOMPARE(fill(row.button), row.look);
            if (sender) {
                QCOMPARE(sender->is_muted.load(), row.muted);
                QCOMPARE(sender->video_enabled.load(), row.video);
            }
        }
        w->media_streamer = nullptr;
    }

    // A call with a raw peer: the indicators leave their idle texts, the view names the peer
    // (by address until its nickname comes) and says when its frames stop, and a camera choice
    // other than the call's is noted only while it differs. The end of the call puts it all back.
    void meeting_room_during_a_call() {
        GLW_SKIP_WITH_A_REAL_CAMERA();
        w->audio_playback = nullptr;
        delete player;
        player = nullptr;
        const int port = glw::test::free_port();
        w = glw::test::make_window(port, "Wendy");
        QVERIFY(w);
        QCOMPARE(w->video_status_label->text(), QString("Video: no call"));
        QCOMPARE(w->mic_status_label->text(), QString("Microphone: no call"));

        // A caller that names itself "Peer", the stand-in before a name is known, is shown by
        // its address until it sends a name of its own.
        auto peer = glw::test::accepted_raw_caller(*w, port, quint8(DataPacketType::NICKNAME), "Peer");
        QVERIFY(peer);
        QCOMPARE(w->video_status_label->text(), QString("Video: NO CAMERA 🚫"));
        QCOMPARE(w->mic_status_label->text(), w->hw_manager->selected_mic == NO_MICROPHONE
                                                  ? QString("Microphone: NO MICROPHONE 🚫")
                                                  : QString("Microphone: ACTIVE 🎙️"));
        QTRY_COMPARE(w->video_display->shown_text(), QString("No video from 127.0.0.1"));
        QVERIFY(peer->send_packet(quint8(DataPacketType::NICKNAME), "Alice"));
        QTRY_COMPARE(w->video_display->shown_text(), QString("No video from Alice"));

        QVERIFY(peer->send_packet(quint8(DataPacketType::MEDIA), chunk('V', jpeg_of({0, 0, 255}))));
        QTRY_VERIFY(near(centre_of(w->video_display), 255, 0, 0));
        QTRY_COMPARE(w->video_display->shown_text(), QString("📷  Alice paused video"));
        const QImage shot = w->video_display->grab().toImage();
        const QColor dimmed = shot.pixel(shot.width() / 2, shot.height() / 5);
        QVERIFY2(dimmed.red() > 40 && dimmed.red() < 160 && dimmed.green() < 40, qPrintable(dimmed.name()));

        const QString status = w->status_label->text();
        w->hw_manager->cameras.append("Camera 2 [2]");
        w->camera_combo->addItem("Camera 2 [2]");
        w->camera_combo->setCurrentText("Camera 2 [2]");
        QCOMPARE(w->status_label->text(),
                 QString("Status: Camera changed — restart call to pick up new device"));
        w->camera_combo->setCurrentText(NO_CAMERA);
        QCOMPARE(w->status_label->text(), status);

        peer->close();
        QTRY_VERIFY(w->media_streamer.isNull());
        QCOMPARE(w->video_display->shown_text(), QString("Stream stopped"));
        QVERIFY(!w->video_display->stalled());
        QCOMPARE(w->video_status_label->text(), QString("Video: no call"));
        QCOMPARE(w->mic_status_label->text(), QString("Microphone: no call"));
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
