#include "call/call_session.h"

#include <algorithm>

#include <QSettings>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include "base/log.h"
#include "call/chat_lines.h"
#include "call/port_text.h"
#include "call/secure_identity.h"
#include "net/packet_writer.h"
#include "net/peer_connector.h"
#include "net/peer_socket.h"
#include "net/secure_channel.h"
#include "net/socket_layer.h"
#include "net/socket_listener.h"

namespace {

// Set on a reader once it is a call's: packets of a caller never answered are not handled.
constexpr char ANSWERED[] = "glw_answered";
// The first pause after an unanswered ring; each further one doubles it up to the last.
constexpr int BACKOFF_FIRST_MS = 2000;
constexpr int BACKOFF_MAX_MS = 120000;
// An address quiet this long starts again from the first pause.
constexpr qint64 BACKOFF_FORGET_MS = 600000;
constexpr std::size_t BACKOFF_ADDRESSES = 256;
// A call's reader thread, its event loop, the ring tone and the devices all open descriptors.
constexpr int CALL_DESCRIPTORS = 32;

} // namespace

CallSession::CallSession(std::size_t media_hold, std::function<QString()> nickname, Timing timing,
                         QObject* parent)
    : QObject(parent)
    , _media_hold(media_hold)
    , _nickname(std::move(nickname))
    , _timing(timing) {
    _answer_timer = new QTimer(this);
    _answer_timer->setSingleShot(true);
    _answer_timer->setInterval(_timing.answer_ms);
    connect(_answer_timer, &QTimer::timeout, this, [this] {
        if (_state == State::Calling) _end(End::NotAnswered, ReaderEnd::STOP);
    });
    _ring_timer = new QTimer(this);
    _ring_timer->setSingleShot(true);
    _ring_timer->setInterval(_timing.ring_ms);
    // Nobody answered: to the user that is a missed call, not one they declined.
    connect(_ring_timer, &QTimer::timeout, this, [this] { _miss_ring(ReaderEnd::STOP); });
}

CallSession::~CallSession() {
    // What is left is let go of quietly: whoever listened may be half gone by now.
    const QSignalBlocker quiet(this);
    shut_down();
    close_lingering();
}

void CallSession::_retire(QThread* thread) {
    std::erase_if(_retired, [](const QPointer<QThread>& t) { return t.isNull(); });
    if (thread) _retired.emplace_back(thread);
}

void CallSession::wait_for_threads(QDeadlineTimer deadline) {
    for (const QPointer<QThread>& thread : _retired)
        if (thread) thread->wait(deadline);
    std::erase_if(_retired, [](const QPointer<QThread>& t) { return t.isNull() || t->isFinished(); });
}

// MARK: - Outbound

void CallSession::connect_to(const QString& host, int port, const QString& peer) {
    auto* connector = new PeerConnector(host, port, _timing.connect_timeout_s);
    connect(connector, &PeerConnector::connected, this,
            [this, connector, peer](std::shared_ptr<PeerSocket> socket) {
                _on_connected(connector, std::move(socket), peer);
            });
    connect(connector, &PeerConnector::failed, this,
            [this, connector, peer](SocketErrorKind kind, const QString& message) {
                _on_connect_failed(connector, peer, kind, message);
            });
    // A connect already under way is replaced: what it brings is not taken.
    _connector = connector;
    if (!_socket) _state = State::Connecting;
    connector->start();
}

void CallSession::_on_connected(PeerConnector* connector, std::shared_ptr<PeerSocket> socket,
                                const QString& peer) {
    // A connect that was cancelled, or replaced by a newer one, brings no call.
    if (connector != _connector.data()) {
        socket->close();
        return;
    }
    _connector.clear();
    // An inbound call may have been accepted while the connect ran.
    if (_socket) {
        _release(ReaderEnd::STOP);
        emit replaced();
    }
    // The callee's answer is its first packet; until then the call shows as calling.
    _open(std::move(socket), peer, nullptr);
    _state = State::Calling;
    _answer_timer->start();
    emit calling(peer);
}

void CallSession::_on_connect_failed(PeerConnector* connector, const QString& peer, SocketErrorKind kind,
                                     const QString& message) {
    if (connector != _connector.data()) return;
    _connector.clear();
    if (_state == State::Connecting) _state = State::Idle;
    emit connect_failed(peer, kind, message);
}

bool CallSession::_cancel_connecting() {
    PeerConnector* connector = _connector.data();
    if (!connector) return false;
    _connector.clear();
    if (_state == State::Connecting) _state = State::Idle;
    connector->cancel();
    _retire(connector);
    return true;
}

void CallSession::_open(std::shared_ptr<PeerSocket> socket, const QString& peer, SocketListener* reader) {
    _socket = std::move(socket);
    _peer = peer;
    // A call we place offers protection, and nothing of it leaves until that is settled.
    std::optional<glw::secure::Negotiation> negotiation;
    if (!reader) {
        negotiation = _negotiation(true);
        _security = {};
        if (negotiation)
            _socket->await_protection();
        else
            _security.known = true;
    }
    auto* writer = new PacketWriter(_socket);
    _writer = writer;
    writer->start();
    // The nickname is the call's first packet: media the sender produces waits behind it.
    if (!writer->post(DataPacketType::NICKNAME, _nickname().toUtf8()))
        log_line(QStringLiteral("Warning: could not send nickname: the connection is closed"));
    _reader = reader ? reader : _start_reader(_socket, std::move(negotiation));
    _reader->setProperty(ANSWERED, true);
}

SocketListener* CallSession::_start_reader(const std::shared_ptr<PeerSocket>& socket,
                                           std::optional<glw::secure::Negotiation> negotiation) {
    auto* reader = new SocketListener(socket);
    if (negotiation) reader->negotiate_first(std::move(*negotiation));
    // What the window has not taken yet stays bounded at the reader: the newest frame, the
    // player's worth of audio, and a few chat and name packets, beyond which it stops reading
    // and TCP slows the peer down.
    reader->hold_media(_media_hold);
    connect(reader, &QThread::finished, reader, &QObject::deleteLater);
    const QPointer<SocketListener> guard(reader);
    connect(reader, &SocketListener::new_message, this,
            [this, guard](const QByteArray& data) { _on_reader_control(guard, false, data); });
    connect(reader, &SocketListener::peer_nickname_received, this,
            [this, guard](const QByteArray& data) { _on_reader_control(guard, true, data); });
    connect(reader, &SocketListener::media_waiting, this, [this, guard] { _on_reader_media(guard); });
    connect(reader, &SocketListener::negotiated, this,
            [this, guard](bool encrypted, const QByteArray& key, const QString& fingerprint,
                          const QByteArray& extensions) {
                _on_negotiated(guard, encrypted, key, fingerprint, extensions);
            });
    connect(reader, &SocketListener::connection_lost, this,
            [this, guard](const QString& reason) { _on_reader_end(guard, reason, false); });
    connect(reader, &SocketListener::connection_ended, this,
            [this, guard] { _on_reader_end(guard, QString(), true); });
    connect(reader, &SocketListener::protection_failed, this,
            [this, guard](const QString& reason) { _on_reader_end(guard, reason, false, true); });
    reader->start();
    return reader;
}

// A reader's reports are judged by whose reader it is: the call's, a ringing caller's, or one
// already let go of.
void CallSession::_on_reader_control(const QPointer<SocketListener>& reader, bool nickname,
                                     const QByteArray& data) {
    if (!reader) return;
    if (reader == _ring.reader.data()) {
        // Counted as handled only once it is, so a caller cannot pile packets up meanwhile.
        _ring.control.emplace_back(nickname, data);
        if (nickname) _ring_nickname_arrived(data);
        return;
    }
    if (reader->property(ANSWERED).toBool()) {
        if (_state == State::Calling && reader == _reader.data()) _answered();
        emit control_received(nickname, data);
    }
    if (reader) reader->control_handled();
}

void CallSession::_on_reader_media(const QPointer<SocketListener>& reader) {
    if (!reader) return;
    if (reader == _ring.reader.data()) {
        _ring.media = true;
        return;
    }
    if (reader != _reader.data()) {
        // Media of a call that has ended is dropped, not shown over its end.
        reader->take_media();
        return;
    }
    if (_state == State::Calling) _answered();
    emit media_waiting(reader);
}

void CallSession::_on_reader_end(const QPointer<SocketListener>& reader, const QString& reason, bool clean,
                                 bool protection_failed) {
    if (!reader) return;
    if (reader == _ring.reader.data()) {
        _miss_ring(ReaderEnd::ENDING_BY_ITSELF);
        return;
    }
    // Only the current call's reader may end the call.
    if (reader != _reader.data()) return;
    if (_state == State::Calling && !protection_failed)
        _end(End::NotAnswered, ReaderEnd::ENDING_BY_ITSELF);
    else if (clean)
        _end(End::PeerEnded, ReaderEnd::ENDING_BY_ITSELF);
    else
        _end(End::Lost, ReaderEnd::ENDING_BY_ITSELF, reason);
}

void CallSession::_answered() {
    _state = State::Active;
    _answer_timer->stop();
    emit started(_peer);
}

void CallSession::_end(End end, ReaderEnd reader_end, const QString& reason) {
    _release(reader_end);
    emit ended(end, reason);
}

CallSession::HangUp CallSession::hang_up() {
    // Hang Up while connecting, or while the callee has not answered, cancels the call.
    const bool calling = _state == State::Calling;
    if (calling) _release(ReaderEnd::STOP);
    if ((_cancel_connecting() || calling) && !_socket) return HangUp::Cancelled;
    _release(ReaderEnd::STOP);
    return HangUp::Disconnected;
}

void CallSession::drop() {
    _release(ReaderEnd::ENDING_BY_ITSELF);
}

// Stops the call's media, ends its connection and lets go of its threads, without waiting
// for any of them. Our own hang-up ends the stream after the packet being sent, so the peer
// reads a hang-up; the reader then drains until the peer closes, bounded by _linger. A call
// that has already ended is shut down at once, so anything blocked on the peer fails and each
// thread ends by itself.
void CallSession::_release(ReaderEnd reader_end) {
    SocketListener* reader = _reader.data();
    const bool graceful = reader_end == ReaderEnd::STOP && reader && _socket;
    if (graceful)
        _socket->finish_sending();
    else if (_socket)
        _socket->shutdown();
    if (reader) {
        if (reader_end == ReaderEnd::STOP) {
            // A disconnect does not recall a report already queued; _on_reader_end checks too.
            QObject::disconnect(reader, &SocketListener::connection_lost, this, nullptr);
            QObject::disconnect(reader, &SocketListener::connection_ended, this, nullptr);
            QObject::disconnect(reader, &SocketListener::protection_failed, this, nullptr);
            reader->finish(_timing.linger_ms / 1000.0);
        }
        _retire(reader);
    }
    _reader.clear();
    _state = _connector ? State::Connecting : State::Idle;
    _answer_timer->stop();
    if (PacketWriter* writer = _writer.data()) {
        writer->stop();
        _retire(writer);
    }
    _writer.clear();
    emit releasing();
    if (_socket) {
        // The reader closes it once the peer has closed too.
        if (graceful)
            _linger(_socket);
        else
            _socket->close();
        _socket.reset();
    }
}

void CallSession::_linger(const std::shared_ptr<PeerSocket>& socket) {
    std::erase_if(_lingering, [](const std::weak_ptr<PeerSocket>& s) { return s.expired(); });
    _lingering.emplace_back(socket);
    const std::weak_ptr<PeerSocket> weak = socket;
    QTimer::singleShot(_timing.linger_ms, this, [weak] {
        if (const auto s = weak.lock()) s->close();
    });
}

void CallSession::close_lingering() {
    for (const std::weak_ptr<PeerSocket>& weak : _lingering)
        if (const auto socket = weak.lock()) socket->close();
    _lingering.clear();
}

void CallSession::shut_down() {
    _drop_waiting();
    answer(false);
    _release(ReaderEnd::STOP);
    _cancel_connecting();
}

// MARK: - Inbound

void CallSession::offer(std::shared_ptr<PeerSocket> socket, const QByteArray& nickname) {
    if (!socket) return;
    QString peer = socket->peer_address();
    if (peer.isEmpty()) peer = QStringLiteral("unknown");

    if (const qint64 left = _backoff_left(peer)) {
        log_line(
            QStringLiteral("Declined call from %1: its last call went unanswered — %2 may call again in %3 s")
                .arg(peer, address_host(peer))
                .arg((left + 999) / 1000));
        socket->close();
        return;
    }
    if (_ring.socket) {
        if (_waiting.size() >= MAX_WAITING_CALLS) {
            log_line(QStringLiteral("Busy — declined call from %1").arg(peer));
            socket->close();
            return;
        }
        const std::optional<QString> decoded = decode_utf8_strict(nickname);
        const QString name = decoded ? display_nickname(*decoded) : QString();
        const QString caller =
            peer_display(name.isEmpty() ? std::nullopt : std::optional<QString>(name), peer);
        log_line(QStringLiteral("Another call is waiting: %1").arg(caller));
        _waiting.push_back({std::move(socket), peer, caller});
        emit waiting_changed();
        return;
    }
    if (!_descriptors_for_a_call(peer)) {
        socket->close();
        return;
    }
    if (!_admissible(*socket, peer)) return;
    _start_ring(std::move(socket), peer);
}

QStringList CallSession::waiting_callers() const {
    QStringList callers;
    for (const WaitingCall& waiting : _waiting)
        callers.append(waiting.caller);
    return callers;
}

bool CallSession::_descriptors_for_a_call(const QString& peer) const {
    const int free = sockets::free_descriptors();
    if (free < 0 || free >= CALL_DESCRIPTORS) return true;
    log_line(QStringLiteral("⚠ Only %1 descriptors left — declined call from %2").arg(free).arg(peer));
    return false;
}

qint64 CallSession::_backoff_left(const QString& peer) {
    if (!_ring_clock.isValid()) return 0;
    const auto found = _backoff.find(address_host(peer));
    if (found == _backoff.end()) return 0;
    return std::max<qint64>(0, found->second.until_ms - _ring_clock.elapsed());
}

void CallSession::_note_unanswered_ring(const QString& peer) {
    if (!_ring_clock.isValid()) _ring_clock.start();
    const qint64 now = _ring_clock.elapsed();
    const QString address = address_host(peer);
    auto found = _backoff.find(address);
    if (found == _backoff.end()) {
        // Bounded: the address quiet longest makes room.
        if (_backoff.size() >= BACKOFF_ADDRESSES) {
            auto oldest = _backoff.begin();
            for (auto it = _backoff.begin(); it != _backoff.end(); ++it)
                if (it->second.last_ms < oldest->second.last_ms) oldest = it;
            _backoff.erase(oldest);
        }
        found = _backoff.emplace(address, RingBackoff{}).first;
    }
    RingBackoff& b = found->second;
    if (b.step_ms == 0 || now - b.last_ms > BACKOFF_FORGET_MS)
        b.step_ms = BACKOFF_FIRST_MS;
    else
        b.step_ms = std::min(b.step_ms * 2, BACKOFF_MAX_MS);
    b.last_ms = now;
    b.until_ms = now + b.step_ms;
}

// The next caller still there rings once the current ring is over.
void CallSession::_ring_next_waiting() {
    while (!_ring.socket && !_waiting.empty()) {
        WaitingCall next = std::move(_waiting.front());
        _waiting.pop_front();
        if (!next.socket->is_open()) continue;
        if (_backoff_left(next.peer) > 0) {
            log_line(QStringLiteral("Declined call from %1: its last call went unanswered").arg(next.peer));
            next.socket->close();
            continue;
        }
        if (!_descriptors_for_a_call(next.peer)) {
            next.socket->close();
            continue;
        }
        if (!_admissible(*next.socket, next.peer)) continue;
        _start_ring(std::move(next.socket), next.peer);
    }
    emit waiting_changed();
}

void CallSession::_drop_waiting() {
    for (WaitingCall& waiting : _waiting) {
        log_line(QStringLiteral("Declined call from %1").arg(waiting.peer));
        waiting.socket->close();
    }
    _waiting.clear();
}

void CallSession::_start_ring(std::shared_ptr<PeerSocket> socket, const QString& peer) {
    _ring = Ring{};
    _ring.socket = std::move(socket);
    _ring.peer = peer;
    // A caller that offered protection gets its answer now, so the prompt can show the
    // fingerprint, and any warning about the key, before anyone accepts.
    std::optional<glw::secure::Negotiation> negotiation;
    if (!_ring.socket->offer().isEmpty()) negotiation = _negotiation(false);
    if (negotiation)
        _ring.socket->await_protection();
    else
        _ring.security.known = true;
    _ring.reader = _start_reader(_ring.socket, std::move(negotiation));
    _ring_timer->start();
    emit ring_started(ringing_caller());
}

QString CallSession::ringing_caller() const {
    return peer_display(_ring.nickname, _ring.peer);
}

// The caller's name, when it comes while the call rings, replaces its address in the texts;
// the packet itself waits with the others for an answer.
void CallSession::_ring_nickname_arrived(const QByteArray& data) {
    const std::optional<QString> decoded = decode_utf8_strict(data);
    if (!decoded) return;
    const QString name = display_nickname(*decoded);
    if (name.isEmpty()) return;
    const QString before = ringing_caller();
    _ring.nickname = name;
    emit ring_caller_named(before, ringing_caller());
}

// The caller gave up, or the ring ran out: either way a missed call.
void CallSession::_miss_ring(ReaderEnd reader_end) {
    if (!_ring.socket) return;
    Ring ring = std::move(_ring);
    _ring = Ring{};
    const QString caller = peer_display(ring.nickname, ring.peer);
    _ring_timer->stop();
    if (SocketListener* reader = ring.reader.data()) {
        if (reader_end == ReaderEnd::STOP) reader->stop();
        _retire(reader);
    }
    ring.socket->close();
    log_line(QStringLiteral("Missed call from %1").arg(caller));
    emit ring_ended(RingEnd::Missed, caller);
    _note_unanswered_ring(ring.peer);
    _ring_next_waiting();
}

void CallSession::answer(bool accept) {
    if (!_ring.socket) return;
    Ring ring = std::move(_ring);
    _ring = Ring{};
    const QString caller = peer_display(ring.nickname, ring.peer);
    _ring_timer->stop();
    SocketListener* reader = ring.reader.data();
    if (accept && reader) {
        emit ring_ended(RingEnd::Accepted, caller);
        _backoff.erase(address_host(ring.peer));
        log_line(QStringLiteral("✓ Real connection from %1").arg(ring.peer));
        if (_socket) {
            log_line(QStringLiteral("Replacing existing connection"));
            _release(ReaderEnd::STOP);
            emit replaced();
        }
        _security = ring.security;
        _open(std::move(ring.socket), ring.peer, reader);
        _state = State::Active;
        emit started(_peer);
        // What the caller sent while it rang, in order, before anything read later.
        const QPointer<SocketListener> guard(reader);
        for (const auto& [nickname, data] : ring.control)
            _on_reader_control(guard, nickname, data);
        if (ring.media) _on_reader_media(guard);
        _ring_next_waiting();
        return;
    }
    if (reader) {
        reader->stop();
        _retire(reader);
    }
    ring.socket->close();
    log_line(QStringLiteral("Declined call from %1").arg(caller));
    emit ring_ended(RingEnd::Declined, caller);
    _note_unanswered_ring(ring.peer);
    _ring_next_waiting();
}

// MARK: - Protection

void CallSession::protect_with(std::shared_ptr<const glw::noise::KeyPair> identity, QSettings* settings) {
    _identity = std::move(identity);
    _settings = settings;
}

bool CallSession::_require_encryption() const {
    return _settings && _settings->value(glw::secure::SETTING_REQUIRE_ENCRYPTION, false).toBool();
}

std::optional<glw::secure::Negotiation> CallSession::_negotiation(bool caller) const {
    if (!_identity) return std::nullopt;
    glw::secure::Negotiation negotiation;
    negotiation.role =
        caller ? glw::secure::Negotiation::Role::CALLER : glw::secure::Negotiation::Role::CALLEE;
    negotiation.identity = _identity;
    negotiation.require = _require_encryption();
    negotiation.extensions = QByteArray(1, char(glw::secure::EXT_NOISE_XX));
    if (_offer_opus) negotiation.extensions += char(glw::secure::EXT_OPUS);
    if (_offer_aes_gcm) negotiation.extensions += char(glw::secure::EXT_AES_GCM);
    return negotiation;
}

bool CallSession::_admissible(PeerSocket& socket, const QString& peer) {
    // Only a caller that offers protection can have it; a caller we cannot protect (no key
    // of ours) is refused as well, rather than let through in the clear.
    if (!_require_encryption() || (!socket.offer().isEmpty() && _identity)) return true;
    const QString event =
        QStringLiteral("Declined a call from %1: it is not encrypted (the peer does not support it), "
                       "and require_encryption is on")
            .arg(peer);
    log_line(event);
    socket.close();
    emit caller_refused(event);
    return false;
}

CallSession::Security CallSession::_security_of(bool encrypted, const QByteArray& peer_key,
                                                const QString& fingerprint, const QByteArray& extensions,
                                                const QString& peer) const {
    Security security;
    security.known = true;
    security.encrypted = encrypted;
    security.opus = encrypted && extensions.contains(char(glw::secure::EXT_OPUS));
    if (encrypted) security.cipher = glw::secure::cipher_of(extensions);
    security.peer_key = peer_key;
    security.fingerprint = fingerprint;
    if (encrypted && _settings)
        security.warning = glw::secure::key_warning(*_settings, address_host(peer), peer_key);
    return security;
}

void CallSession::_on_negotiated(const QPointer<SocketListener>& reader, bool encrypted,
                                 const QByteArray& peer_key, const QString& fingerprint,
                                 const QByteArray& extensions) {
    if (!reader) return;
    if (reader == _ring.reader.data()) {
        _ring.security = _security_of(encrypted, peer_key, fingerprint, extensions, _ring.peer);
        emit ring_security_changed();
        return;
    }
    if (reader != _reader.data()) return;
    _security = _security_of(encrypted, peer_key, fingerprint, extensions, _peer);
    if (!encrypted && _require_encryption() && _state == State::Calling) {
        // The reader stopped before anything of ours left: nothing of the call was sent.
        const QString event =
            QStringLiteral("Call to %1 refused: it is not encrypted (the peer does not support it), "
                           "and require_encryption is on")
                .arg(_peer);
        log_line(event);
        _release(ReaderEnd::ENDING_BY_ITSELF);
        emit call_refused(event);
        return;
    }
    emit security_changed();
}

bool CallSession::peer_verified() const {
    if (!_settings || !_security.encrypted) return false;
    const std::optional<glw::secure::VerifiedPeer> known =
        glw::secure::verified_peer(*_settings, address_host(_peer));
    return known && known->key == _security.peer_key;
}

bool CallSession::mark_verified(const QString& nickname) {
    if (!_socket || !_settings || !_security.encrypted) return false;
    glw::secure::remember_verified_peer(*_settings, {address_host(_peer), nickname, _security.peer_key});
    _security.warning.clear();
    emit security_changed();
    return true;
}
