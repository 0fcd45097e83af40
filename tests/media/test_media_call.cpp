// A real call between two windows over loopback, with file-fed cameras and the private sound
// server: each side sees the other's camera, and the caller's tone reaches the callee's speaker.
#include <QComboBox>
#include <QLabel>
#include <QTemporaryDir>

#include <thread>
#include <vector>

#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "media/video_widget.h"
#include "support/call_harness.h"
#include "support/media_fixture.h"
#include "support/test_main.h"

using namespace glw::test;

namespace {
constexpr int LIMIT = 15000;

bool reddish(const QColor& c) {
    return c.red() > 150 && c.green() < 90 && c.blue() < 90;
}
bool bluish(const QColor& c) {
    return c.blue() > 150 && c.red() < 90 && c.green() < 90;
}

void choose_devices(Gloamwire& w, const QString& camera, const QString& mic, const QString& speaker) {
    HardwareManager& hw = *w.hw_manager;
    if (!hw.cameras.contains(camera)) hw.cameras.append(camera);
    if (!hw.mics.contains(mic)) hw.mics.append(mic);
    if (!hw.speakers.contains(speaker)) hw.speakers.append(speaker);
    hw.select_camera(camera);
    hw.select_mic(mic);
    hw.select_speaker(speaker);
}
// The caller calls, the callee accepts; true once both sides' media run.
bool call_and_accept(Gloamwire& caller, Gloamwire& callee, int callee_port) {
    set_field(caller.peer_ip_input, "127.0.0.1");
    set_field(caller.peer_port_input, QString::number(callee_port));
    QTest::mouseClick(caller.connect_button, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return prompt_button(callee, "Accept") != nullptr; }, LIMIT)) return false;
    QTest::mouseClick(prompt_button(callee, "Accept"), Qt::LeftButton);
    return QTest::qWaitFor([&] { return caller.media_streamer && callee.media_streamer; }, LIMIT);
}
} // namespace

class TestMediaCall : public QObject {
    Q_OBJECT

    glw::test::SoundServer server;
    QTemporaryDir dir;

private slots:
    void initTestCase() {
        QVERIFY(server.start());
        const QString red =
            glw::test::make_video(dir.filePath("red.avi"), "color=c=red:size=480x360:rate=15", 60);
        const QString blue =
            glw::test::make_video(dir.filePath("blue.avi"), "color=c=blue:size=480x360:rate=15", 60);
        QVERIFY(!red.isEmpty() && !blue.isEmpty());
        glw::test::install_file_cameras({{0, red}, {1, blue}});
    }

    void each_side_sees_and_hears_the_other() {
        const int port_a = glw::test::free_port();
        const int port_b = glw::test::free_port();
        auto a = make_window(port_a, "Alice");
        auto b = make_window(port_b, "Bob");
        QVERIFY(a && b);
        // Start-up detection runs first; the choices are made after it.
        // (it finds the file cameras too, and fills the combo with them).
        for (Gloamwire* w : {a.get(), b.get()})
            QTRY_VERIFY_WITH_TIMEOUT(w->camera_combo->count() > 1, LIMIT);
        // Only the caller's tone may reach the null sink: the callee's mic is silent and the
        // caller has no speaker.
        choose_devices(*a, "Red [0]", "sine_source", NO_SPEAKER);
        choose_devices(*b, "Blue [1]", "silent_source", "null_sink");

        QVERIFY(call_and_accept(*a, *b, port_b));
        QVERIFY(a->record_button->isEnabled() && b->record_button->isEnabled());

        // Each view shows the peer's colour, not its own.
        QTRY_VERIFY_WITH_TIMEOUT(bluish(centre_of(a->video_display)), LIMIT);
        QTRY_VERIFY_WITH_TIMEOUT(reddish(centre_of(b->video_display)), LIMIT);

        QVERIFY(server.start_capture());
        QTest::qWait(4000);
        const QByteArray captured = server.stop_capture();
        QVERIFY(b->audio_playback && b->audio_playback->blocks_played > 0);
        const auto* s = reinterpret_cast<const float*>(captured.constData());
        const std::size_t count = captured.size() / sizeof(float);
        QVERIFY2(count >= std::size_t(SAMPLE_RATE), qPrintable(QString("%1 samples").arg(count)));
        // Judge the loudest half second.
        std::size_t best = 0;
        double level = -1;
        for (std::size_t at = 0; at + SAMPLE_RATE / 2 <= count; at += SAMPLE_RATE / 10) {
            const double l = glw::test::mean_abs(s + at, SAMPLE_RATE / 2);
            if (l > level) level = l, best = at;
        }
        QVERIFY2(level > 0.005, qPrintable(QString("level %1").arg(level)));
        const double freq = glw::test::dominant_frequency(s + best, SAMPLE_RATE / 2, SAMPLE_RATE);
        QVERIFY2(std::abs(freq - 440.0) < 30, qPrintable(QString("frequency %1").arg(freq)));

        // Hanging up stops both sides' media.
        QTest::mouseClick(a->disconnect_button, Qt::LeftButton);
        QVERIFY(!a->media_streamer && !a->audio_playback);
        QTRY_VERIFY_WITH_TIMEOUT(!b->media_streamer && !b->audio_playback, LIMIT);
        QVERIFY(!a->record_button->isEnabled() && !b->record_button->isEnabled());
        a->close();
        b->close();
    }

    // Connections that send nothing are screened off the GUI thread, all at once: a real
    // caller still rings at once, and the call in progress keeps its sound meanwhile.
    void a_caller_rings_through_a_flood_during_a_call() {
        const int port_a = glw::test::free_port();
        const int port_b = glw::test::free_port();
        auto a = make_window(port_a, "Alice");
        auto b = make_window(port_b, "Bob");
        QVERIFY(a && b);
        choose_devices(*a, NO_CAMERA, "sine_source", NO_SPEAKER);
        choose_devices(*b, NO_CAMERA, "silent_source", "null_sink");
        QVERIFY(call_and_accept(*a, *b, port_b));
        QTRY_VERIFY_WITH_TIMEOUT(b->audio_playback && b->audio_playback->blocks_played > 0, LIMIT);

        std::vector<sockets::Socket> silent;
        std::thread flood([&] {
            for (int i = 0; i < 200; ++i) {
                try {
                    silent.emplace_back(sockets::connect_tcp("127.0.0.1", port_b, 5.0));
                } catch (const std::exception&) {
                    // Connections over the screening limit are closed at once; some may be refused.
                }
            }
        });
        // Joined on every way out, a failed check included.
        const std::unique_ptr<std::thread, void (*)(std::thread*)> joined(&flood, [](std::thread* t) {
            if (t->joinable()) t->join();
        });
        QTest::qWait(100);
        const std::uint64_t played_before = b->audio_playback->blocks_played;
        RawPeer caller(port_b);
        QVERIFY(caller.connected);
        QVERIFY(caller.send_packet(3, "Eve"));
        QVERIFY2(QTest::qWaitFor([&] { return prompt_button(*b, "Decline") != nullptr; }, 3000),
                 "the caller did not ring within 3 s");
        QTest::qWait(2000);
        flood.join();
        // 2 s of the call is about 33 blocks of 60 ms; a call that stalled would play none.
        const std::uint64_t played = b->audio_playback->blocks_played - played_before;
        QVERIFY2(played >= 15, qPrintable(QString("%1 blocks played").arg(played)));
        QVERIFY(b->status_label->text().contains("Incoming call from"));
        QTest::mouseClick(prompt_button(*b, "Decline"), Qt::LeftButton);
        QVERIFY(b->media_streamer && a->media_streamer);
        a->close();
        b->close();
    }
};

GLW_TEST_MAIN(TestMediaCall)
#include "test_media_call.moc"
