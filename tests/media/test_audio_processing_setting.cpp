// The window's "Echo cancellation" checkbox: kept in the settings, handed to a call's sender,
// followed during the call; the call's player and sender share one far-end reference.
#include <QCheckBox>
#include <QSettings>
#include <QTest>

#include "media/audio_playback.h"
#include "media/media_streamer.h"
#include "support/net_fixture.h"
#include "support/test_main.h"
#include "support/window_access.h"
#include "ui/gloamwire.h"

// Two windows run one after the other over the same loopback peer: the first starts from an empty
// setting and switches it off mid-call, the second must pick up what the first left behind.
class TestAudioProcessingSetting : public QObject {
    Q_OBJECT

private slots:
    void checkbox_is_kept_and_followed() {
        // A value left from an earlier run would defeat the check of the default below.
        QSettings().remove(SETTING_ECHO_CANCELLATION);
        glw::test::PeerPair link = glw::test::loopback_pair();
        {
            Gloamwire w;
            QVERIFY(w.echo_checkbox);
            QCOMPARE(w.echo_checkbox->text(), QStringLiteral("Echo cancellation"));
            QVERIFY(w.echo_checkbox->isChecked()); // on when nothing was saved

            // Media does not start without a connection, so one end of the loopback pair is put in
            // place directly.
            GloamwireTestAccess::current_peer_socket(w) = link.a;
            w.start_media_stream();
            QVERIFY(w.media_streamer && w.audio_playback);
            QVERIFY(w.media_streamer->echo_cancellation);
            // Checked before the comparison, since two empty references would also be equal.
            QVERIFY(w.media_streamer->far_end);
            QCOMPARE(w.media_streamer->far_end, w.audio_playback->far_end);

            w.echo_checkbox->setChecked(false);
            QVERIFY(!w.media_streamer->echo_cancellation);
            QCOMPARE(QSettings().value(SETTING_ECHO_CANCELLATION).toBool(), false);
            w.stop_media_stream();
            // Only the window's reference goes; link still holds this end for the second window.
            GloamwireTestAccess::current_peer_socket(w).reset();
        }
        Gloamwire again;
        QVERIFY(!again.echo_checkbox->isChecked());
        GloamwireTestAccess::current_peer_socket(again) = link.a;
        again.start_media_stream();
        QVERIFY(again.media_streamer);
        // No toggle happened in this window, so the sender can only have got the stored value at
        // its start.
        QVERIFY(!again.media_streamer->echo_cancellation);
        again.stop_media_stream();
        GloamwireTestAccess::current_peer_socket(again).reset();
    }
};

GLW_TEST_MAIN(TestAudioProcessingSetting)
#include "test_audio_processing_setting.moc"
