/*
 * Runs the media side of a call from the main window: starts and stops the sender and the player,
 * turns received payloads into sound and pictures, and mirrors the mute and camera buttons. Audio
 * chunks go straight to the player, while a video chunk is decoded into `_pending_frame`, which a
 * separate paint step shows and empties. The sender needs `current_peer_socket` to be set before
 * the start and still usable until the stop returns.
 */
#include "app/gloamwire.h"

#include <exception>

#include <QLabel>
#include <QPushButton>

#include "base/error.h"
#include "base/log.h"
#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/incoming_media.h"
#include "media/media_streamer.h"
#include "media/video_widget.h"
#include "net/packet.h"

void Gloamwire::start_media_stream() {
    if (!current_peer_socket) return;
    // Sender and player are checked separately, so a repeated call starts just the one that is
    // missing.
    if (!media_streamer) {
        auto* streamer = new MediaStreamer(current_peer_socket, hw_manager.get());
        // A new sender obeys the buttons as they stand, so a call begun with Mute down stays mute.
        streamer->is_muted = mic_toggle && mic_toggle->isChecked();
        // Set before start(), like the mute flag; without a camera button video counts as enabled.
        streamer->video_enabled = !(cam_toggle && cam_toggle->isChecked());
        media_streamer = streamer;
        streamer->start();
    }
    if (!audio_playback) {
        auto* player = new AudioPlayback(hw_manager.get());
        audio_playback = player;
        player->start();
    }
    if (record_button) record_button->setEnabled(true);
}

void Gloamwire::stop_media_stream() {
    // The sender first: it still uses the connection, which the caller closes afterwards.
    if (media_streamer) {
        media_streamer->stop_stream();
        media_streamer = nullptr;
    }
    if (audio_playback) {
        audio_playback->stop();
        audio_playback = nullptr;
    }
    // Drops whatever was recorded, so a caller that wants it must take it before stopping.
    audio_recording_data.clear();
    if (record_button) record_button->setEnabled(false);
    if (video_display) {
        video_display->clear();
        video_display->setText(QStringLiteral("Stream stopped"));
    }
}

void Gloamwire::_paint_pending_frame() {
    if (!_pending_frame) return;
    if (video_display) video_display->set_pixmap(*_pending_frame);
    // Emptied even when there is no display, so a stale frame is not painted later.
    _pending_frame.reset();
}

void Gloamwire::handle_incoming_media(const QByteArray& data) {
    walk_media_payload(data, [this](char tag, QByteArrayView chunk) {
        if (tag == AUDIO_TAG) {
            // A chunk the player refuses is dropped without a word.
            if (audio_playback) audio_playback->add_audio(chunk);
        } else if (tag == VIDEO_TAG) {
            try {
                QImage image = decode_frame(chunk);
                // Leaves the lambda for this chunk alone; an earlier pending frame stays.
                if (image.isNull()) return;
                // Overwrites a frame not yet painted: if three arrive between two paints, only the
                // third is shown.
                _pending_frame = QPixmap::fromImage(std::move(image));
            } catch (const std::exception& e) {
                // Caught inside the lambda, so one bad picture does not end the walk over the
                // payload.
                log_error_line(QString::fromStdString(error_report(e)));
            }
        }
    });
}

void Gloamwire::update_mic_indicator(bool muted) {
    // Comes before the label check, so muting works without a label.
    if (media_streamer) media_streamer->is_muted = muted;
    if (!mic_status_label) return;
    if (muted) {
        mic_status_label->setText(QStringLiteral("Microphone: MUTED 🔇"));
        mic_status_label->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
    } else {
        mic_status_label->setText(QStringLiteral("Microphone: ACTIVE 🎙️"));
        mic_status_label->setStyleSheet(QStringLiteral("color: #4CAF50; font-weight: bold;"));
    }
}

void Gloamwire::update_video_indicator(bool stopped) {
    // The senses are opposite: stopped = true stores video_enabled = false.
    if (media_streamer) media_streamer->video_enabled = !stopped;
    if (video_status_label) {
        if (stopped) {
            video_status_label->setText(QStringLiteral("Video: PAUSED 🚫"));
            video_status_label->setStyleSheet(QStringLiteral("color: orange; font-weight: bold;"));
        } else {
            video_status_label->setText(QStringLiteral("Video: LIVE 📹"));
            video_status_label->setStyleSheet(QStringLiteral("color: #4CAF50; font-weight: bold;"));
        }
    }
    if (stopped && video_display) {
        video_display->clear();
        video_display->setText(QStringLiteral("Video paused"));
    }
}
