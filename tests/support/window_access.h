#pragma once

// The tests' one way into the private members of the window and its call: each accessor hands out the member
// of the same name, so a test reads like the window's own code.

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "media/frame_decoder.h"
#include "media/self_view_feed.h"
#include "ui/gloamwire.h"

struct GloamwireTestAccess {
    // Incoming calls.
    static QPointer<QMessageBox>& incoming_prompt(Gloamwire& w) { return w._incoming_prompt; }
    static std::shared_ptr<PeerSocket>& ringing_socket(Gloamwire& w) { return w._call->_ring.socket; }
    static QTimer* ring_timer(Gloamwire& w) { return w._call->_ring_timer; }
    static QPointer<RingTone>& ring_tone(Gloamwire& w) { return w._ring_tone; }
    static QTimer* alert_timer(Gloamwire& w) { return w._alert_timer; }
    static std::function<void(int ms)>& ask_attention(Gloamwire& w) { return w._ask_attention; }

    // Chat.
    static QTimer* chat_timer(Gloamwire& w) { return w._chat_timer; }

    // Call lifecycle.
    static CallSession* call(Gloamwire& w) { return w._call; }
    // The call's socket; a test may put one of its own here, as if a call had opened it.
    static std::shared_ptr<PeerSocket>& current_peer_socket(Gloamwire& w) { return w._call->_socket; }
    static QPointer<SocketListener>& listener_thread(Gloamwire& w) { return w._call->_reader; }
    static QTimer* answer_timer(Gloamwire& w) { return w._call->_answer_timer; }
    static QPointer<PeerConnector>& connector(Gloamwire& w) { return w._call->_connector; }
    // What past calls left to end by themselves has ended: the threads handed off by the window and
    // the session, and the sockets lingering for a peer's close.
    static bool past_calls_ended(const Gloamwire& w) {
        const auto ended = [](const std::vector<QPointer<QThread>>& threads) {
            return std::all_of(threads.begin(), threads.end(),
                               [](const QPointer<QThread>& t) { return !t || t->isFinished(); });
        };
        const auto& lingering = w._call->_lingering;
        return ended(w._retired_threads) && ended(w._call->_retired) &&
               std::all_of(lingering.begin(), lingering.end(), [](const auto& s) { return s.expired(); });
    }

    // Device detection.
    static bool devices_detected(const Gloamwire& w) { return w._devices_detected; }
    static QPointer<QThread> detection_thread(Gloamwire& w) { return w._detection.thread; }
    static std::optional<QString>& saved_camera(Gloamwire& w) { return w._saved_camera; }
    static std::optional<QString>& saved_mic(Gloamwire& w) { return w._saved_mic; }
    static std::optional<QString>& saved_speaker(Gloamwire& w) { return w._saved_speaker; }

    // Call media and recording.
    static QTimer* frame_timer(Gloamwire& w) { return w._frame_timer; }
    static std::optional<QImage>& pending_frame(Gloamwire& w) { return w._pending_frame; }
    static FrameDecoder* frame_decoder(Gloamwire& w) { return w._frame_decoder.data(); }
    static void paint_pending_frame(Gloamwire& w) { w._paint_pending_frame(); }
    static void pace_painting(Gloamwire& w) { w._paced_painting = true; }
    static QPointer<QMessageBox>& recording_box(Gloamwire& w) { return w._recording_box; }
    static int& merge_limit_ms(Gloamwire& w) { return w._merge_limit_ms; }
    static bool is_recording(const Gloamwire& w) { return w._is_recording; }
    static QPointer<RecordingWriter> recorder(Gloamwire& w) { return w._recorder; }
    static const QString& recording_filename(const Gloamwire& w) { return w._recording_filename; }
    static const QString& audio_recording_filename(const Gloamwire& w) { return w._audio_recording_filename; }
    static QTimer* recording_status_timer(Gloamwire& w) { return w._recording_status_timer; }
    static void set_recording_free_floor(Gloamwire& w, qint64 bytes) { w._set_recording_free_floor(bytes); }

    // Self-view and levels.
    static SelfViewScaler* self_view_scaler(Gloamwire& w) { return w._self_view_scaler.data(); }
    static const SelfViewMailbox* self_view_mailbox(Gloamwire& w) { return w._self_view_mailbox.get(); }
    static QTimer* level_timer(Gloamwire& w) { return w._level_timer; }
};
