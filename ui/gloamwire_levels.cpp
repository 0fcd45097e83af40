#include "ui/gloamwire.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QWidget>

#include "media/audio_level.h"
#include "media/audio_playback.h"
#include "media/media_streamer.h"
#include "ui/level_meter.h"

namespace {
// Often enough for a meter to follow speech, rarely enough to cost a call nothing worth counting.
constexpr int LEVEL_TICK_MS = 100;
} // namespace

QWidget* Gloamwire::_build_levels_row() {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("🎙️")));
    mic_meter = new LevelMeter(QStringLiteral("Microphone level (what is sent)"));
    layout->addWidget(mic_meter, 1);
    layout->addSpacing(12);
    layout->addWidget(new QLabel(QStringLiteral("🔈")));
    peer_meter = new LevelMeter(QStringLiteral("Peer's voice level"));
    layout->addWidget(peer_meter, 1);
    layout->addSpacing(12);
    auto* volume_label = new QLabel(QStringLiteral("Volume:"));
    layout->addWidget(volume_label);
    volume_slider = new QSlider(Qt::Horizontal);
    volume_slider->setRange(0, 100);
    volume_slider->setAccessibleName(QStringLiteral("Speaker volume"));
    volume_slider->setMaximumWidth(140);
    volume_label->setBuddy(volume_slider);
    volume_slider->setValue(
        std::clamp(_settings->value(SETTING_SPEAKER_VOLUME, DEFAULT_VOLUME_PERCENT).toInt(), 0, 100));
    volume_slider->setToolTip(QStringLiteral("%1%").arg(volume_slider->value()));
    connect(volume_slider, &QSlider::valueChanged, this, &Gloamwire::update_speaker_volume);
    layout->addWidget(volume_slider);

    _level_timer = new QTimer(this);
    _level_timer->setInterval(LEVEL_TICK_MS);
    connect(_level_timer, &QTimer::timeout, this, &Gloamwire::_show_levels);
    return row;
}

// Takes effect from the player's next block, so it can be set during a call.
void Gloamwire::update_speaker_volume(int percent) {
    _settings->setValue(SETTING_SPEAKER_VOLUME, percent);
    _settings->sync();
    volume_slider->setToolTip(QStringLiteral("%1%").arg(percent));
    if (audio_playback) audio_playback->volume = volume_gain(percent);
}

void Gloamwire::_update_level_timer() {
    if (!_level_timer) return;
    const bool live = media_streamer || audio_playback || _mic_test_running;
    if (live && !_level_timer->isActive())
        _level_timer->start();
    else if (!live)
        _level_timer->stop();
    _show_levels();
}

// While the peer's frames come the meters are drawn in their paints, and their own timer,
// restarted by each, waits: a call with video wakes the GUI thread for the frames alone.
void Gloamwire::_show_levels_with_frame() {
    if (!_level_timer || !_level_timer->isActive()) return;
    _show_levels();
    _level_timer->start();
}

void Gloamwire::_show_levels() {
    float mic = 0.0f;
    // Muted sends nothing: the meter rests at once, not when the sender's next pass says so.
    if (media_streamer && !(mic_toggle && mic_toggle->isChecked()))
        mic = meter_fraction(media_streamer->sent_level.load(std::memory_order_relaxed));
    else if (_mic_test_running)
        mic = meter_fraction(_test_mic_level);
    if (mic_meter) mic_meter->set_level(mic);
    if (peer_meter)
        peer_meter->set_level(
            audio_playback ? meter_fraction(audio_playback->played_level.load(std::memory_order_relaxed))
                           : 0.0f);
}
