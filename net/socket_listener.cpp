/*
 * Reads one peer connection on its own thread and hands what arrives to the window as Qt signals,
 * a polled mailbox or direct callbacks. The loop waits for room, receives a packet and dispatches
 * it; chat and nickname packets are counted until the window reports them handled, and that count
 * is what holds the loop back. Media is not counted but capped, so old chunks are lost instead of
 * delaying new ones. Where both media locks are needed, the route lock is taken before the mailbox
 * lock; keep that order or the two threads can deadlock.
 */
#include "net/socket_listener.h"
#include "base/error.h"

#include <deque>
#include <utility>

#include "base/log.h"
#include "net/net_error.h"
#include "net/packet.h"
#include "net/peer_socket.h"
#include "net/secure_channel.h"

// The socket is shared, so it outlives the reader's use of it. run() dereferences it unchecked, so
// it must be set before the thread starts.
SocketListener::SocketListener(std::shared_ptr<PeerSocket> peer_socket, QObject* parent)
    : QThread(parent)
    , peer_socket(std::move(peer_socket)) {}

// The flag falls before the wake-up, so a reader woken from its wait for room finds it already
// false and leaves the loop.
void SocketListener::stop() {
    running = false;
    if (peer_socket) peer_socket->wake_waiters();
}

void SocketListener::finish(double linger_s) {
    // Both values are stored before stop(): the reader may leave its loop the moment running
    // falls, and reads them right after.
    _linger_s = linger_s;
    _draining = true;
    stop();
}

void SocketListener::hold_media(std::size_t audio_cap) {
    // Plain fields that the reader reads without a lock, hence to be set before the thread starts.
    _holding = true;
    _audio_cap = audio_cap;
}

PendingMedia SocketListener::take_media() {
    PendingMedia taken;
    std::lock_guard guard(_mailbox_lock);
    // The swap leaves the mailbox empty, so the next chunk stored makes the reader emit
    // media_waiting() again.
    std::swap(taken, _mailbox);
    return taken;
}

void SocketListener::route_media(AudioRoute audio, FrameRoute frames, AudioRoute opus) {
    // Keeps the reader from handing on newer chunks until the held ones are delivered and the new
    // routes stand. The mutex is not recursive, so a route must not call route_media() itself.
    std::lock_guard route_guard(_route_lock);
    PendingMedia held;
    {
        std::lock_guard guard(_mailbox_lock);
        // Only kinds that get a route are taken out; the others stay for take_media().
        if (audio) std::swap(held.audio, _mailbox.audio);
        if (opus) std::swap(held.opus, _mailbox.opus);
        if (frames) std::swap(held.frame, _mailbox.frame);
    }
    for (const QByteArray& data : held.audio)
        audio(data);
    for (const QByteArray& data : held.opus)
        opus(data);
    if (held.frame) frames(std::move(*held.frame));
    _audio_route = std::move(audio);
    _opus_route = std::move(opus);
    _frame_route = std::move(frames);
}

void SocketListener::control_handled() {
    {
        std::lock_guard guard(_control_lock);
        // Empty when nothing was counted, as when media is not held; the call then changes
        // nothing.
        if (!_control_sizes.empty()) {
            _pending_control_bytes -= _control_sizes.front();
            _control_sizes.pop_front();
        }
    }
    int pending = _pending_control.load();
    // A failed exchange reloads pending, so the test is made afresh and the count cannot drop
    // below zero, even if this is called too often.
    while (pending > 0 && !_pending_control.compare_exchange_weak(pending, pending - 1)) {
    }
    // Woken only after both totals are lowered, so the reader's condition sees the room just made.
    if (peer_socket) peer_socket->wake_waiters();
}

void SocketListener::_count_control(std::size_t bytes) {
    {
        std::lock_guard guard(_control_lock);
        _control_sizes.push_back(bytes);
        _pending_control_bytes += bytes;
    }
    ++_pending_control;
}

bool SocketListener::_post_media(QByteArrayView payload) {
    // Only what can survive the cap is copied, and outside the lock: a payload of many tiny
    // chunks costs no more than one of a few.
    std::deque<QByteArrayView> audio, opus;
    // Overwritten by each video chunk in the walk, so the last one in the payload wins.
    std::optional<QByteArrayView> frame;
    walk_media_payload(payload, [&](char tag, QByteArrayView data) {
        if (tag == AUDIO_TAG || tag == OPUS_TAG) {
            auto& voice = tag == AUDIO_TAG ? audio : opus;
            voice.push_back(data);
            // Trimmed while walking: with a cap of 3, five audio chunks leave the last three. The
            // views point into payload and are valid only during this call.
            if (voice.size() > (tag == AUDIO_TAG ? _audio_cap : _opus_cap())) voice.pop_front();
        } else if (tag == VIDEO_TAG) {
            frame = data;
        }
    });
    // Held to the end: media must not reach the mailbox once a route has emptied it.
    std::lock_guard route_guard(_route_lock);
    // Routed chunks are cleared from the local list, so they neither reach the mailbox nor count
    // towards waking the window.
    if (_audio_route) {
        for (QByteArrayView data : audio)
            _audio_route(data);
        audio.clear();
    }
    if (_opus_route) {
        for (QByteArrayView data : opus)
            _opus_route(data);
        opus.clear();
    }
    if (_frame_route && frame) {
        _frame_route(frame->toByteArray());
        frame.reset();
    }
    if (audio.empty() && opus.empty() && !frame) return false;
    const auto copies = [](const std::deque<QByteArrayView>& views) {
        std::vector<QByteArray> chunks;
        chunks.reserve(views.size());
        for (QByteArrayView data : views)
            chunks.push_back(data.toByteArray());
        return chunks;
    };
    // Copied before the mailbox lock is taken, so take_media() never waits for the copying.
    std::vector<QByteArray> audio_chunks = copies(audio), opus_chunks = copies(opus);
    std::optional<QByteArray> newest;
    if (frame) newest = frame->toByteArray();

    std::lock_guard guard(_mailbox_lock);
    const auto is_empty = [this] {
        return _mailbox.audio.empty() && _mailbox.opus.empty() && !_mailbox.frame;
    };
    const bool was_empty = is_empty();
    const auto keep = [](std::vector<QByteArray>& held, std::vector<QByteArray>& chunks, std::size_t cap) {
        for (QByteArray& data : chunks)
            held.push_back(std::move(data));
        // Drops from the front, the oldest: 3 held and 3 new with a cap of 4 make 6, and the first
        // 2 go.
        if (held.size() > cap) held.erase(held.begin(), held.end() - std::ptrdiff_t(cap));
    };
    keep(_mailbox.audio, audio_chunks, _audio_cap);
    keep(_mailbox.opus, opus_chunks, _opus_cap());
    if (newest) _mailbox.frame = std::move(newest);
    // True only on the change from empty, so further payloads before the next take raise no second
    // signal. The second test matters with a cap of 0, where nothing may have stayed.
    return was_empty && !is_empty();
}

void SocketListener::_dispatch(DataPacketType type, const QByteArray& payload) {
    switch (type) {
    case DataPacketType::CHAT:
        // Counted before the emit: the window may handle the signal at once on its own thread, and
        // control_handled() must find the size already queued.
        if (_holding) _count_control(std::size_t(payload.size()));
        emit new_message(payload);
        break;
    case DataPacketType::MEDIA:
        if (!_holding)
            emit new_media(payload);
        else if (_post_media(payload))
            emit media_waiting();
        break;
    case DataPacketType::NICKNAME:
        if (_holding) _count_control(std::size_t(payload.size()));
        emit peer_nickname_received(payload);
        break;
    }
}

void SocketListener::run() {
    log_line("SocketListener: started");
    bool negotiating = bool(_negotiation);
    // A failed check or time-out is reported as protection_failed only until negotiate() has
    // returned; later ones are an ordinary loss.
    const auto lost = [&](const QString& reason) {
        if (negotiating)
            emit protection_failed(reason);
        else
            emit connection_lost(reason);
    };
    try {
        if (_negotiation) {
            glw::secure::Negotiated result = glw::secure::negotiate(*peer_socket, *_negotiation);
            const QByteArray key = result.encrypted
                                       ? QByteArray(reinterpret_cast<const char*>(result.peer_key.data()),
                                                    qsizetype(result.peer_key.size()))
                                       : QByteArray();
            if (result.encrypted)
                log_line(QStringLiteral("SocketListener: protected with %1")
                             .arg(QLatin1String(glw::noise::protocol_name(result.cipher))));
            negotiating = false;
            emit negotiated(result.encrypted, key, result.fingerprint, result.extensions);
            // A refusal ends the thread with negotiated as its only signal; neither the loop nor
            // the drain below is reached.
            if (result.refused) {
                log_line("SocketListener: stopped");
                return;
            }
            // A packet the negotiation already read goes out before the loop, which keeps the
            // packets in order.
            if (result.first_packet) _dispatch(result.first_packet->first, result.first_packet->second);
        }
        while (running) {
            if (_holding) {
                // With the window that far behind, the next packet stays in the socket; a
                // shutdown ends the wait as it ends a blocked read, without reading on.
                if (!peer_socket->wait_until([this] {
                        const int pending = _pending_control.load();
                        // With 3 MiB and 2 MiB pending, the 5 MiB total blocks reading; once the
                        // first is handled, 2 MiB is under the limit and reading resumes. A single
                        // 5 MiB packet blocks until it is handled itself. Media waits here too,
                        // since the next packet's type is not yet known.
                        return pending == 0 ||
                               (pending < MAX_PENDING_CONTROL &&
                                _pending_control_bytes.load() < MAX_PENDING_CONTROL_BYTES) ||
                               !running;
                    }))
                    throw SocketError(SocketErrorKind::ConnectionError, 0, "Socket is shut down");
                if (!running) break;
            }
            auto [type, payload] = peer_socket->receive_data();
            // Emitted even when stop came while this packet was on its way.
            _dispatch(type, payload);
        }
    } catch (const glw::secure::IntegrityError&) {
        lost(QString::fromUtf8(glw::secure::INTEGRITY_TEXT));
    } catch (const glw::secure::HandshakeTimeout& e) {
        lost("Connection lost: " + error_message(e));
    } catch (const PacketTooLarge& e) {
        // Its payload was never read, so nothing after it can be: the connection is over.
        emit connection_lost("Connection lost: " + error_message(e));
    } catch (const SocketError& e) {
        // A stalled send shut the connection down: that, not how this read ended, is the cause.
        if (peer_socket->send_stalled()) {
            emit connection_lost("Connection lost: the peer stopped receiving");
        } else if (e.kind() == SocketErrorKind::EndOfStream) {
            emit connection_ended();
        } else {
            emit connection_lost("Connection lost: " + QString::fromUtf8(name(e.kind())));
        }
    } catch (const std::exception& e) {
        // Comes last, as it would also catch any of the types above that derive from
        // std::exception. After stop() such an error is part of ending and stays unreported.
        if (running) emit connection_lost("Listener error: " + error_message(e));
    }
    // Reached after a normal stop and after a caught error alike, but acts only if finish() asked
    // for it.
    if (_draining) peer_socket->drain_and_close(_linger_s.load());
    log_line("SocketListener: stopped");
}
