// The speaker volume, set on the slider and kept in the settings, scales what the player plays;
// the peer's meter shows the voice as it came, before the volume.
#include <cmath>
#include <mutex>
#include <vector>

#include <QSlider>

#include "media/audio_level.h"
#include "media/audio_playback.h"
#include "net/packet.h"
#include "support/call_harness.h"
#include "support/test_main.h"
#include "ui/level_meter.h"

using namespace glw::test;

namespace {
constexpr int LIMIT = 15000;
constexpr float VOICE = 0.4f;

QByteArray audio_payload(int chunks) {
    const std::vector<float> samples(960, VOICE);
    QByteArray payload;
    for (int i = 0; i < chunks; ++i)
        append_media_chunk(
            payload, AUDIO_TAG,
            QByteArrayView(reinterpret_cast<const char*>(samples.data()), 960 * sizeof(float)));
    return payload;
}

// One block as the player's callback hands it to the device. Without a speaker the player's own
// thread consumes under its lock, so the test takes the lock to be the one consumer.
std::vector<float> played_block(AudioPlayback& player) {
    std::vector<float> out(960, -1.0f);
    std::lock_guard guard(player.lock);
    player.output_callback(out.data(), out.size());
    return out;
}

bool all_equal(const std::vector<float>& block, float value) {
    for (float s : block)
        if (s != value) return false;
    return true;
}
} // namespace

class TestSpeakerVolume : public QObject {
    Q_OBJECT

private slots:
    void volume_scales_what_is_played_and_is_kept() {
        const int port = free_port();
        auto w = make_window(port, "Vic");
        QVERIFY(w);
        choose_devices(*w, NO_CAMERA, NO_MICROPHONE, NO_SPEAKER);
        QCOMPARE(w->volume_slider->value(), DEFAULT_VOLUME_PERCENT);
        w->volume_slider->setValue(50);

        auto peer = accepted_raw_caller(*w, port, quint8(DataPacketType::NICKNAME), "Pia");
        QVERIFY(peer);
        AudioPlayback* player = w->audio_playback.data();
        QVERIFY(player);
        QVERIFY(peer->send_packet(quint8(DataPacketType::MEDIA), audio_payload(8)));
        QTRY_VERIFY_WITH_TIMEOUT(player->queued_blocks() >= 6, LIMIT);

        // Half way on the slider is a quarter of the amplitude, on every sample.
        const std::vector<float> quiet = played_block(*player);
        QVERIFY2(all_equal(quiet, VOICE * 0.25f), qPrintable(QString::number(quiet[0])));
        QVERIFY(std::abs(player->played_level - VOICE) < 1e-6f);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(w->peer_meter->level() - meter_fraction(VOICE)) < 0.01f, LIMIT);

        // During the call, from the next block on.
        w->volume_slider->setValue(100);
        QVERIFY(all_equal(played_block(*player), VOICE));
        w->volume_slider->setValue(0);
        QVERIFY(all_equal(played_block(*player), 0.0f));
        // The meter still shows the peer's voice: the volume is ours, not the peer's loudness.
        QVERIFY(std::abs(player->played_level - VOICE) < 1e-6f);

        w->volume_slider->setValue(30);
        QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w->peer_meter->level(), 0.0f, LIMIT);
        w->close();
        w = make_window(port, "Vic");
        QVERIFY(w);
        QCOMPARE(w->volume_slider->value(), 30);
    }
};

GLW_TEST_MAIN(TestSpeakerVolume)
#include "test_speaker_volume.moc"
