// Two windows in one call with camera and microphone for many minutes (GLW_SOAK_MINUTES,
// default 10), recording on the caller's side. Prints the resident memory each minute and its
// growth per minute, and fails when the memory does not level off or the media stop. Long by
// design: not part of the CTest suite; scripts/soak.sh runs it.
#include <algorithm>
#include <cstdio>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTemporaryDir>

#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "support/call_harness.h"
#include "support/media_fixture.h"
#include "support/test_main.h"
#include "support/window_access.h"

using namespace glw::test;

namespace {
constexpr int LIMIT = 15000;
// Over the second half of the run; the first half is warm-up (caches, pools, the jitter queue).
constexpr double LEVEL_MB_PER_MINUTE = 2.0;

// Everything a long call may have running. Echo cancellation joins here once the window has it.
void turn_on_call_features(Gloamwire& w) {
    w.echo_checkbox->setChecked(true);
    w.toggle_recording(true);
}
void turn_off_call_features(Gloamwire& w) {
    w.toggle_recording(false);
}
} // namespace

class TestSoak : public QObject {
    Q_OBJECT

    SoundServer server;
    QTemporaryDir dir;

private slots:
    void call_with_media_levels_off() {
        const int minutes = qEnvironmentVariableIntValue("GLW_SOAK_MINUTES") > 0
                                ? qEnvironmentVariableIntValue("GLW_SOAK_MINUTES")
                                : 10;
        QVERIFY(server.start());
        const double seconds = minutes * 60 + 60;
        const QString red = make_video(dir.filePath("red.avi"), "testsrc=size=480x360:rate=15", seconds);
        const QString blue = make_video(dir.filePath("blue.avi"), "testsrc2=size=480x360:rate=15", seconds);
        QVERIFY(!red.isEmpty() && !blue.isEmpty());
        install_file_cameras({{0, red}, {1, blue}}, {}, 15);

        const int port_b = free_port();
        auto a = make_window(free_port(), "Alice");
        auto b = make_window(port_b, "Bob");
        QVERIFY(a && b);
        for (Gloamwire* w : {a.get(), b.get()})
            QTRY_VERIFY_WITH_TIMEOUT(w->camera_combo->count() > 1, LIMIT);
        choose_devices(*a, "Red [0]", "sine_source", "null_sink");
        choose_devices(*b, "Blue [1]", "sine_source", "null_sink");

        set_field(a->peer_ip_input, "127.0.0.1");
        set_field(a->peer_port_input, QString::number(port_b));
        QTest::mouseClick(a->connect_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(prompt_button(*b, "Accept"), LIMIT);
        QTest::mouseClick(prompt_button(*b, "Accept"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(a->media_streamer && b->media_streamer, LIMIT);
        turn_on_call_features(*a);

        // Kept in KiB: a growth of tens of KiB a minute is what the figure must be able to show.
        std::vector<long> rss{rss_kib()};
        std::printf("minute 0: RSS %.1f MB\n", double(rss.back()) / 1024);
        for (int minute = 1; minute <= minutes; ++minute) {
            const std::uint64_t frames_a = a->media_streamer->frames_sent;
            const std::uint64_t frames_b = b->media_streamer->frames_sent;
            const std::uint64_t played_b = b->audio_playback->blocks_played;
            QTest::qWait(60000); // the minute the soak is measured over
            QVERIFY2(a->media_streamer && b->media_streamer && a->audio_playback && b->audio_playback,
                     qPrintable(QString("minute %1: %2").arg(minute).arg(a->status_label->text())));
            QVERIFY2(a->media_streamer->frames_sent > frames_a && b->media_streamer->frames_sent > frames_b,
                     qPrintable(QString("minute %1: no frames sent").arg(minute)));
            QVERIFY2(b->audio_playback->blocks_played > played_b,
                     qPrintable(QString("minute %1: no sound played").arg(minute)));
            rss.push_back(rss_kib());
            std::printf("minute %d: RSS %.1f MB (%+ld KiB in the minute)\n", minute,
                        double(rss.back()) / 1024, rss.back() - rss[rss.size() - 2]);
            std::fflush(stdout);
        }
        turn_off_call_features(*a);
        QTest::mouseClick(a->disconnect_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!GloamwireTestAccess::current_peer_socket(*b), LIMIT);

        const std::size_t half = rss.size() / 2;
        const std::size_t late_minutes = std::max<std::size_t>(1, rss.size() - 1 - half);
        const double late_growth =
            double(rss.back() - rss[rss.size() - 1 - late_minutes]) / 1024 / double(late_minutes);
        const double overall = double(rss.back() - rss.front()) / 1024 / minutes;
        std::printf("growth per minute: %.0f KiB overall, %.0f KiB over the last %zu minutes\n",
                    overall * 1024, late_growth * 1024, late_minutes);
        QVERIFY2(late_growth <= LEVEL_MB_PER_MINUTE,
                 qPrintable(QString("RSS still grows %1 MB a minute").arg(late_growth)));
        remove_file_cameras();
        a->close();
        b->close();
    }
};

GLW_TEST_MAIN(TestSoak)
#include "test_soak.moc"
