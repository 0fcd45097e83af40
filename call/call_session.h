#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "net/net_error.h"
#include "net/noise.h"
#include "net/packet_writer.h"
#include "net/peer_connector.h"
#include "net/socket_listener.h"

class PeerSocket;
class QSettings;
class QThread;
class QTimer;

// The call with one peer: its state and transitions, its socket, reader and writer, and the
// inbound caller that rings meanwhile. Nothing here draws; the window shows what it signals.
//
// The line to one peer is in one State. A caller may ring in any of them (ringing()): the user
// may accept it in the middle of another call, which it then replaces. A connect may still run
// after an inbound call was accepted; should it succeed, it replaces that call too.
class CallSession : public QObject {
    Q_OBJECT
    friend struct GloamwireTestAccess;

public:
    enum class State {
        Idle,       // no line: listening only
        Connecting, // our connect runs, nothing else is open
        Calling,    // connected, the callee has not answered (sent nothing) yet
        Active,     // in a call
    };
    Q_ENUM(State)
    // How a call ended without our hang-up.
    enum class End { NotAnswered, PeerEnded, Lost };
    Q_ENUM(End)
    // How a ring ended.
    enum class RingEnd { Missed, Declined, Accepted };
    Q_ENUM(RingEnd)
    // What Hang Up did.
    enum class HangUp { Cancelled, Disconnected };

    struct Timing {
        double connect_timeout_s = 15.0;
        int answer_ms = 40000;
        int ring_ms = 30000;
        // How long our end waits, after a hang-up, for the peer to read it and close.
        int linger_ms = 2000;
    };

    // media_hold: how much audio a reader keeps for the player before it stops reading.
    // nickname: our name as the call's first packet carries it, asked when a call opens.
    CallSession(std::size_t media_hold, std::function<QString()> nickname, Timing timing,
                QObject* parent = nullptr);
    ~CallSession() override;

    // What one call's negotiation found; known once it has ended either way.
    struct Security {
        bool known = false;
        bool encrypted = false;
        // Voice goes as Opus: both sides offered it.
        bool opus = false;
        // AES-GCM when both sides offered it, else ChaChaPoly.
        glw::noise::Cipher cipher = glw::noise::Cipher::CHACHAPOLY;
        QByteArray peer_key;
        QString fingerprint;
        QString warning; // a verified peer's address with another key
    };
    // With a key, calls we place offer protection and a caller's offer is taken up; without
    // one every call is plain. settings holds require_encryption and the verified keys, and
    // outlives the session.
    void protect_with(std::shared_ptr<const glw::noise::KeyPair> identity, QSettings* settings);
    // A build without Opus offers protection alone; tests stand in for one with this.
    void offer_opus(bool offer) { _offer_opus = offer; }
    // A processor without AES instructions offers ChaChaPoly alone; tests stand in for one.
    void offer_aes_gcm(bool offer) { _offer_aes_gcm = offer; }
    const Security& security() const { return _security; }
    const Security& ring_security() const { return _ring.security; }
    // What the call's sender sends to this peer: Opus voice, or the raw chunks of a peer that
    // made no offer.
    bool peer_takes_opus() const { return _security.opus; }
    // Remembers the call's peer key with its address and name: a later call from there with
    // another key is warned about.
    bool mark_verified(const QString& nickname);
    bool peer_verified() const;

    State state() const { return _state; }
    // Ringing, connecting, calling or in a call.
    bool busy() const { return ringing() || connecting() || _socket; }
    bool connecting() const { return bool(_connector); }
    // The current or last call's address as dialled or accepted.
    const QString& peer() const { return _peer; }
    const std::shared_ptr<PeerSocket>& socket() const { return _socket; }
    SocketListener* reader() const { return _reader.data(); }
    // Sends the call's CHAT and NICKNAME packets, so the GUI thread never sends itself.
    PacketWriter* writer() const { return _writer.data(); }

    // Outbound. peer: the address as the call's texts name it.
    void connect_to(const QString& host, int port, const QString& peer);
    HangUp hang_up();
    // Ends the call at once, as one that failed: the peer's end is not waited for.
    void drop();

    // Inbound. nickname: the caller's first NICKNAME payload, which screening has seen whole
    // and left unread for the reader.
    void offer(std::shared_ptr<PeerSocket> socket, const QByteArray& nickname = {});
    bool ringing() const { return bool(_ring.socket); }
    // The ringing caller as the prompt and the status line name it.
    QString ringing_caller() const;
    void answer(bool accept);
    // The callers that wait behind the ringing one, as named.
    QStringList waiting_callers() const;

    // Closing: waiting callers and a ringing one are declined, the call and a connect end.
    void shut_down();
    // A peer that has not closed its end by now loses the linger.
    void close_lingering();
    void wait_for_threads(QDeadlineTimer deadline);

signals:
    void connect_failed(const QString& peer, SocketErrorKind kind, const QString& message);
    // Connecting → Calling.
    void calling(const QString& peer);
    // → Active: the callee answered, or a ringing caller was accepted.
    void started(const QString& peer);
    // The call is let go of now: what it sends and plays must stop.
    void releasing();
    // The current call was ended to make room for another one.
    void replaced();
    // → Idle by the peer's doing or its loss; reason: the loss's text.
    void ended(CallSession::End end, const QString& reason);

    void ring_started(const QString& caller);
    // The caller sent its name while ringing: the texts that named it by `before` now use `after`.
    void ring_caller_named(const QString& before, const QString& after);
    void ring_ended(CallSession::RingEnd end, const QString& caller);
    void waiting_changed();

    // The call's negotiation ended, or its peer was verified: security() tells the outcome.
    void security_changed();
    // The ringing caller's negotiation ended: ring_security() is known, the ring may be accepted.
    void ring_security_changed();
    // require_encryption ended our call to a peer that did not take the offer (→ Idle), or
    // turned away a caller that made none.
    void call_refused(const QString& event);
    void caller_refused(const QString& event);

    // A CHAT or NICKNAME packet of the call, in the order the peer sent them.
    void control_received(bool nickname, const QByteArray& data);
    // Media of the call wait at its reader.
    void media_waiting(SocketListener* reader);

private:
    // Whether a reader is told to stop, or is the one reporting the loss and so ending by itself.
    enum class ReaderEnd { STOP, ENDING_BY_ITSELF };

    void _on_connected(PeerConnector* connector, std::shared_ptr<PeerSocket> socket, const QString& peer);
    void _on_connect_failed(PeerConnector* connector, const QString& peer, SocketErrorKind kind,
                            const QString& message);
    bool _cancel_connecting();
    // A reader of a ringing caller is handed over; otherwise the call gets a new one.
    void _open(std::shared_ptr<PeerSocket> socket, const QString& peer, SocketListener* reader);
    SocketListener* _start_reader(const std::shared_ptr<PeerSocket>& socket,
                                  std::optional<glw::secure::Negotiation> negotiation = std::nullopt);
    // The reader of a call we place, or of a caller who offered protection, negotiates first.
    std::optional<glw::secure::Negotiation> _negotiation(bool caller) const;
    bool _require_encryption() const;
    // Whether require_encryption lets this caller ring; closes it when not.
    bool _admissible(PeerSocket& socket, const QString& peer);
    void _on_negotiated(const QPointer<SocketListener>& reader, bool encrypted, const QByteArray& peer_key,
                        const QString& fingerprint, const QByteArray& extensions);
    Security _security_of(bool encrypted, const QByteArray& peer_key, const QString& fingerprint,
                          const QByteArray& extensions, const QString& peer) const;
    void _on_reader_control(const QPointer<SocketListener>& reader, bool nickname, const QByteArray& data);
    void _on_reader_media(const QPointer<SocketListener>& reader);
    void _on_reader_end(const QPointer<SocketListener>& reader, const QString& reason, bool clean,
                        bool protection_failed = false);
    void _answered();
    void _end(End end, ReaderEnd reader_end, const QString& reason = {});
    void _release(ReaderEnd reader_end);
    void _linger(const std::shared_ptr<PeerSocket>& socket);
    void _retire(QThread* thread);

    void _start_ring(std::shared_ptr<PeerSocket> socket, const QString& peer);
    void _ring_nickname_arrived(const QByteArray& data);
    void _miss_ring(ReaderEnd reader_end);
    void _ring_next_waiting();
    void _drop_waiting();
    void _note_unanswered_ring(const QString& peer);
    // The pause left for this address, in ms; 0 when it may ring.
    qint64 _backoff_left(const QString& peer);
    // A reader thread and its event loop need descriptors; without them the process would end.
    bool _descriptors_for_a_call(const QString& peer) const;

    const std::size_t _media_hold;
    const std::function<QString()> _nickname;
    const Timing _timing;

    std::shared_ptr<const glw::noise::KeyPair> _identity;
    QSettings* _settings = nullptr;
    bool _offer_opus = true;
    bool _offer_aes_gcm = true;
    Security _security;

    State _state = State::Idle;
    QString _peer;
    // Shared with the call's reader and sender, which may still be inside a read or send when
    // the call lets go of the connection.
    std::shared_ptr<PeerSocket> _socket;
    QPointer<SocketListener> _reader;
    QPointer<PacketWriter> _writer;
    QPointer<PeerConnector> _connector;
    QTimer* _answer_timer = nullptr;
    std::vector<std::weak_ptr<PeerSocket>> _lingering;
    // Threads let go of: they end by themselves (their connection is shut down) and delete
    // themselves; closing gives the stragglers a bounded wait.
    std::vector<QPointer<QThread>> _retired;

    // The inbound caller that waits, unanswered, until the user accepts or declines. Its
    // reader sees it go at once; what it sends waits until the call is accepted.
    struct Ring {
        std::shared_ptr<PeerSocket> socket;
        QString peer;
        QPointer<SocketListener> reader;
        std::vector<std::pair<bool, QByteArray>> control; // (is nickname, payload)
        std::optional<QString> nickname;
        bool media = false;
        Security security;
    };
    Ring _ring;
    QTimer* _ring_timer = nullptr;

    // A valid caller that arrives while another rings waits its turn here, without a reader
    // thread of its own; beyond the bound it is turned away as busy.
    struct WaitingCall {
        std::shared_ptr<PeerSocket> socket;
        QString peer;
        QString caller;
    };
    static constexpr std::size_t MAX_WAITING_CALLS = 3;
    std::deque<WaitingCall> _waiting;

    // An address whose ring went unanswered (declined, rung out or gone) may ring again only
    // after a pause that doubles each time, so one caller cannot hold the one ring slot.
    struct RingBackoff {
        qint64 until_ms = 0;
        qint64 last_ms = 0;
        int step_ms = 0;
    };
    std::map<QString, RingBackoff> _backoff; // by IP address
    QElapsedTimer _ring_clock;
};
