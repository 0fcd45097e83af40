#include "ui/gloamwire.h"

#include <algorithm>
#include <array>
#include <exception>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include "base/error.h"
#include "base/log.h"
#include "media/audio_level.h"
#include "media/audio_playback.h"
#include "media/audio_processing.h"
#include "media/frame_decoder.h"
#include "media/hardware_manager.h"
#include "media/incoming_media.h"
#include "media/media_streamer.h"
#include "media/opus_voice.h"
#include "media/self_view_feed.h"
#include "net/packet.h"
#include "net/socket_listener.h"
#include "ui/video_widget.h"

void Gloamwire::start_media_stream() {
    if (!_call->socket()) return;
    // The player's output is the sender's echo reference, so the two share one per call.
    std::shared_ptr<FarEnd> far_end;
    if (!media_streamer && !audio_playback) far_end = std::make_shared<FarEnd>();
    const PlayoutMode playout = playout_mode_setting();
    if (!media_streamer) {
        auto* streamer = new MediaStreamer(_call->socket(), hw_manager.get());
        // A new sender obeys the buttons as they stand, so a call begun with Mute down stays mute.
        streamer->is_muted = mic_toggle && mic_toggle->isChecked();
        streamer->video_enabled = !(cam_toggle && cam_toggle->isChecked());
        streamer->echo_cancellation = !echo_checkbox || echo_checkbox->isChecked();
        streamer->far_end = far_end;
        if (_self_view_mailbox)
            streamer->frame_tap = [mailbox = _self_view_mailbox](const BgrFrame& frame) {
                mailbox->put(frame);
            };
        // Known before the call starts: its negotiation ends before its first packet.
        streamer->send_opus = _call->peer_takes_opus();
        streamer->send_on_capture = playout == PlayoutMode::Adaptive;
        media_streamer = streamer;
        streamer->start();
    }
    if (!audio_playback) {
        auto* player = new AudioPlayback(hw_manager->selected_speaker);
        player->far_end = far_end;
        if (volume_slider) player->volume = volume_gain(volume_slider->value());
        player->playout = playout;
        audio_playback = player;
        player->start();
    }
    // Only a call has frames to paint, and only a frame wakes the thread to paint it.
    _paced_painting = true;
    if (record_button) record_button->setEnabled(true);
    if (_delay_timer) _delay_timer->start(1000);
    if (video_display) video_display->watch_stream(_peer_label());
    _show_send_state();
    _update_media_route();
    _update_self_view();
    _update_level_timer();
}

void Gloamwire::_update_media_route() {
    SocketListener* reader =
        _paced_painting && _call->state() != CallSession::State::Calling ? _call->reader() : nullptr;
    const bool audio = reader && audio_playback && !_is_recording;
    if (reader != _media_routed_from.data() || audio != _audio_routed) {
        _unroute_media();
        if (reader) {
            // The player and the decoder outlive the routes: stop_media_stream() takes them away
            // first.
            SocketListener::AudioRoute to_player, opus_to_player;
            if (audio) {
                to_player = [player = audio_playback.data()](QByteArrayView chunk) {
                    return player->add_audio(chunk);
                };
                opus_to_player = [player = audio_playback.data()](QByteArrayView chunk) {
                    return player->add_opus(chunk);
                };
            }
            reader->route_media(
                std::move(to_player),
                [decoder = _call_frame_decoder()](QByteArray jpeg) { decoder->submit(std::move(jpeg)); },
                std::move(opus_to_player));
            _media_routed_from = reader;
            _audio_routed = audio;
        }
    }
    if (_frame_decoder) _frame_decoder->set_view_size(_decoder_view());
}

void Gloamwire::_unroute_media() {
    if (SocketListener* reader = _media_routed_from.data()) reader->route_media({}, {});
    _media_routed_from.clear();
    _audio_routed = false;
}

void Gloamwire::stop_media_stream() {
    _unroute_media();
    // The sender first: it still uses the connection, which the caller closes afterwards.
    if (media_streamer) {
        media_streamer->stop_stream();
        _retire(media_streamer);
        media_streamer = nullptr;
    }
    if (audio_playback) {
        audio_playback->stop();
        _retire(audio_playback);
        audio_playback = nullptr;
    }
    if (FrameDecoder* decoder = _frame_decoder.data()) {
        decoder->stop();
        _retire(decoder);
    }
    _frame_decoder.clear();
    _pending_frame.reset();
    _paced_painting = false;
    if (_frame_timer) _frame_timer->stop();
    _end_recording_with_call();
    if (_delay_timer) _delay_timer->stop();
    _show_playout_delay();
    if (record_button) record_button->setEnabled(false);
    if (video_display) {
        video_display->stop_watching();
        video_display->clear();
        video_display->setText(QStringLiteral("Stream stopped"));
    }
    _show_send_state();
    _update_self_view();
    _update_level_timer();
}

void Gloamwire::_paint_pending_frame() {
    if (!_pending_frame) return;
    if (video_display) video_display->set_frame(std::move(*_pending_frame));
    _pending_frame.reset();
    _show_levels_with_frame();
    _take_self_view_picture(true);
    _last_paint.start();
}

void Gloamwire::_schedule_paint() {
    if (!_paced_painting || !_frame_timer || _frame_timer->isActive()) return;
    const qint64 since = _last_paint.isValid() ? _last_paint.elapsed() : FRAME_PAINT_MS;
    _frame_timer->start(int(std::max<qint64>(0, FRAME_PAINT_MS - since)));
}

void Gloamwire::handle_incoming_media(const QByteArray& data) {
    std::optional<QByteArrayView> newest_frame;
    walk_media_payload(data, [&](char tag, QByteArrayView chunk) {
        // A chunk the player or the recording refuses is dropped without a word.
        if (tag == AUDIO_TAG && _record_audio(chunk) && audio_playback) audio_playback->add_audio(chunk);
        if (tag == OPUS_TAG) _take_opus(chunk);
        if (tag == VIDEO_TAG) newest_frame = chunk;
    });
    // Only the newest frame of a payload is worth decoding.
    if (newest_frame) _submit_frame(newest_frame->toByteArray());
}

void Gloamwire::_take_incoming_media(SocketListener& reader) {
    PendingMedia media = reader.take_media();
    for (const QByteArray& chunk : media.audio)
        if (_record_audio(chunk) && audio_playback) audio_playback->add_audio(chunk);
    for (const QByteArray& chunk : media.opus)
        _take_opus(chunk);
    if (media.frame) _submit_frame(std::move(*media.frame));
}

void Gloamwire::_take_opus(QByteArrayView chunk) {
    glw::OpusChunk parsed;
    if (glw::parse_opus_chunk(chunk, parsed) != glw::OpusChunkCheck::Ok) return;
    if (_is_recording) {
        if (!_recording_voice) _recording_voice = std::make_shared<glw::OpusVoiceDecoder>();
        std::array<float, glw::OpusVoiceDecoder::MAX_CHUNK_SAMPLES> pcm;
        const int n = _recording_voice->decode_chunk(parsed, pcm.data());
        // The recording takes the decoded voice as it would take raw chunks, block by block.
        for (int at = 0; at < n; at += FRAMES_PER_CHUNK)
            _record_audio(
                QByteArrayView(reinterpret_cast<const char*>(pcm.data() + at),
                               qsizetype(std::min(FRAMES_PER_CHUNK, n - at)) * qsizetype(sizeof(float))));
    } else {
        // The next recording starts its voice afresh rather than from a gap.
        _recording_voice.reset();
    }
    if (audio_playback) audio_playback->add_opus(chunk);
}

QString Gloamwire::link_figures_text() const {
    if (!media_streamer) return QStringLiteral("Link: no call");
    const double audio_kbps = media_streamer->blocks_captured
                                  ? double(media_streamer->audio_bytes_sent) * 8 /
                                        (double(media_streamer->blocks_captured) * media_streamer->block_ms)
                                  : 0.0;
    const QString voice = media_streamer->opus_bps
                              ? QStringLiteral("Opus %1 kbit/s").arg(media_streamer->opus_bps / 1000)
                              : QStringLiteral("raw 16 kHz");
    return QStringLiteral("Link: voice %1 (%2 kbit/s sent) · picture quality %3 · %4 frames held back")
        .arg(voice)
        .arg(audio_kbps, 0, 'f', 1)
        .arg(media_streamer->jpeg_quality.load())
        .arg(media_streamer->frames_held_back.load());
}

// Frames are decoded off the GUI thread; the decoder keeps only the newest one waiting.
FrameDecoder* Gloamwire::_call_frame_decoder() {
    if (!_frame_decoder) {
        auto* decoder = new FrameDecoder();
        connect(decoder, &FrameDecoder::frame_decoded, this,
                [this, decoder](const QImage& image, bool full_size) {
                    // A frame of a call that has ended is not shown.
                    if (decoder != _frame_decoder.data()) return;
                    // For the next frame: the view may have been resized meanwhile.
                    decoder->set_view_size(_decoder_view());
                    _handle_peer_data([&] {
                        // A frame scaled for the view before the recording began would set the
                        // recording's size.
                        if (full_size) _record_frame(image);
                        // Shared, not copied: the decoder has let go of its own reference.
                        _pending_frame = image;
                        _schedule_paint();
                    });
                });
        _frame_decoder = decoder;
        decoder->set_view_size(_decoder_view());
        decoder->start();
    }
    return _frame_decoder.data();
}

// A recording keeps the peer's frames at their own size; the view alone needs no more pixels
// than it shows.
QSize Gloamwire::_decoder_view() const {
    return video_display && !_is_recording ? video_display->size() : QSize();
}

void Gloamwire::_submit_frame(QByteArray jpeg) {
    FrameDecoder* decoder = _call_frame_decoder();
    decoder->set_view_size(_decoder_view());
    decoder->submit(std::move(jpeg));
}

void Gloamwire::update_mic_indicator(bool muted) {
    if (media_streamer) media_streamer->is_muted = muted;
    // The button names what a click will do.
    if (mic_toggle)
        mic_toggle->setText(muted ? QStringLiteral("🎙️  Unmute") : QStringLiteral("🔇  Mute"));
    _show_send_state();
    _show_levels();
}

// Stopping our video leaves the peer's picture alone: the view shows what the peer sends.
void Gloamwire::update_video_indicator(bool stopped) {
    if (media_streamer) media_streamer->video_enabled = !stopped;
    if (cam_toggle)
        cam_toggle->setText(stopped ? QStringLiteral("📷  Start Video") : QStringLiteral("📷  Stop Video"));
    _show_send_state();
    _update_self_view();
}

void Gloamwire::_show_send_state() {
    const QString live = QStringLiteral("color: #4CAF50; font-weight: bold;");
    const QString off = QStringLiteral("color: orange; font-weight: bold;");
    const QString idle = QStringLiteral("color: #888; font-weight: bold;");
    const bool muted = mic_toggle && mic_toggle->isChecked();
    const bool stopped = cam_toggle && cam_toggle->isChecked();
    const auto show = [](QLabel* label, const QString& text, const QString& style) {
        if (!label) return;
        label->setText(text);
        label->setStyleSheet(style);
    };
    // The sender's devices are the ones chosen when the call began; a choice made since is
    // not what is sent.
    if (!media_streamer) {
        show(mic_status_label,
             muted ? QStringLiteral("Microphone: no call — the next call starts muted")
                   : QStringLiteral("Microphone: no call"),
             idle);
        show(video_status_label,
             stopped ? QStringLiteral("Video: no call — the next call starts without video")
                     : QStringLiteral("Video: no call"),
             idle);
        return;
    }
    if (media_streamer->selected_mic == NO_MICROPHONE)
        show(mic_status_label, QStringLiteral("Microphone: NO MICROPHONE 🚫"), off);
    else if (muted)
        show(mic_status_label, QStringLiteral("Microphone: MUTED 🔇"),
             QStringLiteral("color: red; font-weight: bold;"));
    else
        show(mic_status_label, QStringLiteral("Microphone: ACTIVE 🎙️"), live);
    if (media_streamer->selected_camera == NO_CAMERA)
        show(video_status_label, QStringLiteral("Video: NO CAMERA 🚫"), off);
    else if (stopped)
        show(video_status_label, QStringLiteral("Video: PAUSED 🚫"), off);
    else
        show(video_status_label, QStringLiteral("Video: LIVE 📹"), live);
}
