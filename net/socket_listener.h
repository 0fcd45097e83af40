#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QThread>

#include "net/packet.h"
#include "net/secure_session.h"

class PeerSocket;

// What the window has not taken yet of the media that arrived.
struct PendingMedia {
    std::vector<QByteArray> audio;   // audio chunk data, oldest first, at most the cap
    std::vector<QByteArray> opus;    // Opus chunk data, likewise
    std::optional<QByteArray> frame; // the newest video chunk's data
};

// The reader thread of one call: turns every packet into a signal and reports, once,
// why reading ended.
class SocketListener : public QThread {
    Q_OBJECT

public:
    // Control packets emitted and not yet handled, at most, once media is held.
    static constexpr int MAX_PENDING_CONTROL = 64;
    // And their payloads' bytes at most, once media is held; one packet is let through whatever
    // its size, so no packet the reader takes can wait for ever.
    static constexpr std::size_t MAX_PENDING_CONTROL_BYTES = 4 * 1024 * 1024;

    explicit SocketListener(std::shared_ptr<PeerSocket> peer_socket, QObject* parent = nullptr);
    // Wakes the reader too if it waits for control_handled().
    void stop();
    // Our hang-up: stops like stop(), then the thread drops what the peer still sends for up to
    // linger_s, so the peer reads our end of the stream, and closes the connection.
    void finish(double linger_s);

    // Before start(): MEDIA payloads are walked on the reader thread into a mailbox instead of
    // being emitted as new_media: audio chunks appended, dropping the oldest beyond audio_cap;
    // the newest video chunk replaces one not yet taken; media_waiting() is emitted when the
    // mailbox goes from empty to non-empty. CHAT and NICKNAME packets are still emitted, in
    // order and never dropped, but at most MAX_PENDING_CONTROL not yet handled: beyond that the
    // reader stops reading, so TCP slows the peer down, until control_handled(), stop() or the
    // connection's shutdown.
    void hold_media(std::size_t audio_cap);
    // GUI thread: empties the mailbox; empty when an earlier take already had it all.
    PendingMedia take_media();
    // Take the whole chunk's data; the audio route answers false when it refused it.
    using AudioRoute = std::function<bool(QByteArrayView)>;
    using FrameRoute = std::function<void(QByteArray)>;
    // GUI thread, once media is held; replaces both routes. Audio chunks, and the newest frame
    // of each payload, go to their route on the reader thread instead of the mailbox, so they
    // never wake the window; what the mailbox holds of them goes first, in order, before this
    // returns. An empty route brings them back to the mailbox, and once this returns an old
    // route is never called again, so whoever feeds its target may take over from the reader.
    // Opus chunks go to `opus` alike, or stay in the mailbox without it.
    void route_media(AudioRoute audio, FrameRoute frames, AudioRoute opus = {});
    // Before start(): the reader first decides whether the call is protected (see
    // glw::secure::negotiate) and emits negotiated, then reads packets as usual.
    void negotiate_first(glw::secure::Negotiation negotiation) { _negotiation = std::move(negotiation); }

    // GUI thread: once per new_message or peer_nickname_received received, also when its
    // payload was ignored.
    void control_handled();

    std::shared_ptr<PeerSocket> peer_socket;
    std::atomic<bool> running{true};

signals:
    void new_message(const QByteArray& data);
    void new_media(const QByteArray& data);
    void peer_nickname_received(const QByteArray& data);
    void connection_lost(const QString& reason);
    // The peer closed the connection between two packets: it hung up.
    void connection_ended();
    void media_waiting();
    // Once, before any packet, when a negotiation was asked for. peer_key is the peer's
    // static key when encrypted; extensions: those both sides listed.
    void negotiated(bool encrypted, const QByteArray& peer_key, const QString& fingerprint,
                    const QByteArray& extensions);
    // Instead of connection_lost when the handshake itself failed its check or ran out of
    // time: a call still ringing is lost then, not unanswered.
    void protection_failed(const QString& reason);

protected:
    void run() override;

private:
    // Whether the mailbox went from empty to non-empty.
    bool _post_media(QByteArrayView payload);
    // Counts one control packet about to be emitted, after waiting for room; false once stopped.
    bool _control_room();

    void _dispatch(DataPacketType type, const QByteArray& payload);

    std::optional<glw::secure::Negotiation> _negotiation;
    bool _holding = false;
    std::atomic<bool> _draining{false};
    std::atomic<double> _linger_s{0.0};
    std::size_t _audio_cap = 0;
    // An Opus chunk may carry a single 20 ms frame, a third of a raw chunk's time: as many more
    // of them are held.
    std::size_t _opus_cap() const { return _audio_cap * 3; }
    // Held by the reader while it hands a payload's media on, and by the routes' setters.
    std::mutex _route_lock;
    AudioRoute _audio_route;
    AudioRoute _opus_route;
    FrameRoute _frame_route;
    // Guards only the mailbox; never held while reading or emitting.
    std::mutex _mailbox_lock;
    PendingMedia _mailbox;
    // Emitted and not yet handled; waited on through the socket, so its shutdown ends the wait.
    std::atomic<int> _pending_control{0};
    std::atomic<std::size_t> _pending_control_bytes{0};
    // The sizes of those packets in the order emitted, which is the order they are handled in.
    std::mutex _control_lock;
    std::deque<std::size_t> _control_sizes;
    void _count_control(std::size_t bytes);
};
