#include "ui/gloamwire.h"

#include <algorithm>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include "base/log.h"
#include "call/chat_lines.h"
#include "call/port_text.h"
#include "call/secure_identity.h"
#include "media/ring_tone.h"
#include "net/peer_socket.h"
#include "net/socket_layer.h"
#include "net/socket_listener.h"

namespace {

constexpr int RING_TIMEOUT_MS = 30000;
constexpr int ALERT_REPEAT_MS = 2000;
constexpr int ALERT_MS = 1500;
// The first pause after an unanswered ring; each further one doubles it up to the last.
constexpr int BACKOFF_FIRST_MS = 2000;
constexpr int BACKOFF_MAX_MS = 120000;
// An address quiet this long starts again from the first pause.
constexpr qint64 BACKOFF_FORGET_MS = 600000;
constexpr std::size_t BACKOFF_ADDRESSES = 256;
// A call's reader thread, its event loop, the ring tone and the devices all open descriptors.
constexpr int CALL_DESCRIPTORS = 32;

QString ringing_status(const QString& caller) {
    return QStringLiteral("Status: 📞  Incoming call from %1…").arg(caller);
}

QString ringing_prompt(const QString& caller) {
    return QStringLiteral("Incoming call from %1").arg(caller);
}

} // namespace

void Gloamwire::_prepare_ring_timer() {
    if (_ring_timer) return;
    _ring_timer = new QTimer(this);
    _ring_timer->setSingleShot(true);
    _ring_timer->setInterval(RING_TIMEOUT_MS);
    // Nobody answered: to the user that is a missed call, not one they declined.
    connect(_ring_timer, &QTimer::timeout, this, [this] { _miss_ringing_call(ReaderEnd::STOP); });
}

void Gloamwire::handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket,
                                           const QByteArray& nickname) {
    if (!peer_socket) return;
    QString peer = peer_socket->peer_address();
    if (peer.isEmpty()) peer = QStringLiteral("unknown");

    if (const qint64 left = _ring_backoff_left(peer)) {
        log_line(
            QStringLiteral("Declined call from %1: its last call went unanswered — %2 may call again in %3 s")
                .arg(peer, address_host(peer))
                .arg((left + 999) / 1000));
        peer_socket->close();
        return;
    }
    if (_ringing_socket) {
        if (_waiting_calls.size() >= MAX_WAITING_CALLS) {
            log_line(QStringLiteral("Busy — declined call from %1").arg(peer));
            peer_socket->close();
            return;
        }
        const std::optional<QString> decoded = decode_utf8_strict(nickname);
        const QString name = decoded ? display_nickname(*decoded) : QString();
        const QString caller =
            peer_display(name.isEmpty() ? std::nullopt : std::optional<QString>(name), peer);
        log_line(QStringLiteral("Another call is waiting: %1").arg(caller));
        _waiting_calls.push_back({std::move(peer_socket), peer, caller});
        _show_waiting_calls();
        return;
    }
    if (!_descriptors_for_a_call(peer)) {
        peer_socket->close();
        return;
    }
    if (!_admissible(*peer_socket, peer)) return;
    _ring_incoming_call(std::move(peer_socket), peer);
}

bool Gloamwire::_admissible(PeerSocket& peer_socket, const QString& peer) {
    // Only a caller that offers protection can have it; a caller we cannot protect (no key
    // of ours) is refused as well, rather than let through in the clear.
    if (!_require_encryption() || (!peer_socket.offer().isEmpty() && _identity)) return true;
    const QString event =
        QStringLiteral("Declined a call from %1: it is not encrypted (the peer does not support it), "
                       "and require_encryption is on")
            .arg(peer);
    log_line(event);
    append_chat_line(quiet_chat_line(event));
    if (!_call_busy()) status_label->setText(QStringLiteral("Status: 🔓  %1").arg(event));
    peer_socket.close();
    return false;
}

bool Gloamwire::_descriptors_for_a_call(const QString& peer_addr) const {
    const int free = sockets::free_descriptors();
    if (free < 0 || free >= CALL_DESCRIPTORS) return true;
    log_line(QStringLiteral("⚠ Only %1 descriptors left — declined call from %2").arg(free).arg(peer_addr));
    return false;
}

qint64 Gloamwire::_ring_backoff_left(const QString& peer_addr) {
    if (!_ring_clock.isValid()) return 0;
    const auto found = _ring_backoff.find(address_host(peer_addr));
    if (found == _ring_backoff.end()) return 0;
    return std::max<qint64>(0, found->second.until_ms - _ring_clock.elapsed());
}

void Gloamwire::_note_unanswered_ring(const QString& peer_addr) {
    if (!_ring_clock.isValid()) _ring_clock.start();
    const qint64 now = _ring_clock.elapsed();
    const QString address = address_host(peer_addr);
    auto found = _ring_backoff.find(address);
    if (found == _ring_backoff.end()) {
        // Bounded: the address quiet longest makes room.
        if (_ring_backoff.size() >= BACKOFF_ADDRESSES) {
            auto oldest = _ring_backoff.begin();
            for (auto it = _ring_backoff.begin(); it != _ring_backoff.end(); ++it)
                if (it->second.last_ms < oldest->second.last_ms) oldest = it;
            _ring_backoff.erase(oldest);
        }
        found = _ring_backoff.emplace(address, RingBackoff{}).first;
    }
    RingBackoff& b = found->second;
    if (b.step_ms == 0 || now - b.last_ms > BACKOFF_FORGET_MS)
        b.step_ms = BACKOFF_FIRST_MS;
    else
        b.step_ms = std::min(b.step_ms * 2, BACKOFF_MAX_MS);
    b.last_ms = now;
    b.until_ms = now + b.step_ms;
}

void Gloamwire::_show_waiting_calls() {
    QMessageBox* prompt = _incoming_prompt.data();
    if (!prompt) return;
    if (_waiting_calls.empty()) {
        prompt->setInformativeText(QString());
        return;
    }
    QString text = QStringLiteral("Another call is waiting: %1").arg(_waiting_calls.front().nickname);
    if (_waiting_calls.size() > 1) text += QStringLiteral(", and %1 more").arg(_waiting_calls.size() - 1);
    prompt->setInformativeText(text);
}

// The next caller still there rings once the current ring is over.
void Gloamwire::_ring_next_waiting() {
    while (!_ringing_socket && !_waiting_calls.empty()) {
        WaitingCall next = std::move(_waiting_calls.front());
        _waiting_calls.pop_front();
        if (!next.socket->is_open()) continue;
        if (_ring_backoff_left(next.peer) > 0) {
            log_line(QStringLiteral("Declined call from %1: its last call went unanswered").arg(next.peer));
            next.socket->close();
            continue;
        }
        if (!_descriptors_for_a_call(next.peer)) {
            next.socket->close();
            continue;
        }
        if (!_admissible(*next.socket, next.peer)) continue;
        _ring_incoming_call(std::move(next.socket), next.peer);
    }
    _show_waiting_calls();
}

void Gloamwire::_drop_waiting_calls() {
    for (WaitingCall& waiting : _waiting_calls) {
        log_line(QStringLiteral("Declined call from %1").arg(waiting.peer));
        waiting.socket->close();
    }
    _waiting_calls.clear();
}

void Gloamwire::_ring_incoming_call(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr) {
    _ringing_socket = std::move(peer_socket);
    _ringing_peer = peer_addr;
    _ringing_control.clear();
    _ringing_nickname.reset();
    _ringing_media = false;
    // A caller that offered protection gets its answer now, so the prompt can show the
    // fingerprint, and any warning about the key, before anyone accepts.
    std::optional<glw::secure::Negotiation> negotiation;
    if (!_ringing_socket->offer().isEmpty()) negotiation = _negotiation(false);
    if (negotiation) {
        _ringing_socket->await_protection();
        _ringing_security = {};
    } else {
        _ringing_security = {true, false, {}, {}, {}};
    }
    const bool negotiating = negotiation.has_value();
    _ringing_reader = _start_reader(_ringing_socket, std::move(negotiation));
    _status_before_ring = status_label->text();
    status_label->setText(ringing_status(_ringing_caller()));

    auto* prompt = new QMessageBox(this);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->setIcon(QMessageBox::Question);
    prompt->setWindowTitle(QStringLiteral("Incoming Call"));
    prompt->setTextFormat(Qt::PlainText);
    prompt->setText(_ringing_prompt_text());
    QPushButton* accept = prompt->addButton(QStringLiteral("Accept"), QMessageBox::AcceptRole);
    // Accepting waits for what the negotiation shows.
    accept->setEnabled(!negotiating);
    _ringing_accept = accept;
    QPushButton* decline = prompt->addButton(QStringLiteral("Decline"), QMessageBox::RejectRole);
    prompt->setDefaultButton(accept);
    prompt->setEscapeButton(decline);
    // Any way the box closes other than Accept declines; a box closed by the time-out or
    // the window's close finds the ring already answered.
    connect(prompt, &QMessageBox::finished, this, [this, prompt, accept](int) {
        if (prompt != _incoming_prompt.data() || !_ringing_socket) return;
        _answer_ringing_call(prompt->clickedButton() == accept);
    });
    _incoming_prompt = prompt;
    _show_waiting_calls();
    _ring_timer->start();
    prompt->open();

    auto* tone = new RingTone(hw_manager.get());
    _ring_tone = tone;
    tone->start();
    // Renewed with each ring rather than left on, so it ends soon after the ringing does.
    if (!_alert_timer) {
        _alert_timer = new QTimer(this);
        _alert_timer->setInterval(ALERT_REPEAT_MS);
        connect(_alert_timer, &QTimer::timeout, this, [this] { QApplication::alert(this, ALERT_MS); });
    }
    QApplication::alert(this, ALERT_MS);
    _alert_timer->start();
}

// However the ringing ends, the box, the tone and the reader's hold on the caller end with it.
void Gloamwire::_stop_ringing() {
    _ring_timer->stop();
    if (_alert_timer) _alert_timer->stop();
    if (RingTone* tone = _ring_tone.data()) {
        tone->stop();
        _retire(tone);
    }
    _ring_tone.clear();
    if (QMessageBox* prompt = _incoming_prompt.data()) {
        _incoming_prompt.clear();
        prompt->close();
    }
}

QString Gloamwire::_ringing_caller() const {
    return peer_display(_ringing_nickname, _ringing_peer);
}

QString Gloamwire::_ringing_prompt_text() const {
    QString text = ringing_prompt(_ringing_caller()) + QLatin1Char('\n') + _security_text(_ringing_security);
    if (!_ringing_security.warning.isEmpty()) text += QLatin1Char('\n') + _ringing_security.warning;
    return text;
}

// The caller's name, when it comes while the call rings, replaces its address in the prompt
// and on the status line; the packet itself waits with the others for an answer.
void Gloamwire::_ringing_nickname_arrived(const QByteArray& data) {
    const std::optional<QString> decoded = decode_utf8_strict(data);
    if (!decoded) return;
    const QString name = display_nickname(*decoded);
    if (name.isEmpty()) return;
    const QString shown = ringing_status(_ringing_caller());
    _ringing_nickname = name;
    if (status_label->text() == shown) status_label->setText(ringing_status(_ringing_caller()));
    if (QMessageBox* prompt = _incoming_prompt.data()) prompt->setText(_ringing_prompt_text());
}

void Gloamwire::_miss_ringing_call(ReaderEnd reader_end) {
    if (!_ringing_socket) return;
    std::shared_ptr<PeerSocket> socket = std::move(_ringing_socket);
    _ringing_socket.reset();
    const QString peer = _ringing_peer;
    const QString caller = _ringing_caller();
    _ringing_peer.clear();
    _ringing_nickname.reset();
    _ringing_control.clear();
    _ringing_media = false;
    if (SocketListener* reader = _ringing_reader.data()) {
        if (reader_end == ReaderEnd::STOP) reader->stop();
        _retire(reader);
    }
    _ringing_reader.clear();
    _stop_ringing();
    socket->close();
    const QString event = QStringLiteral("Missed call from %1").arg(caller);
    log_line(event);
    append_chat_line(quiet_chat_line(event));
    if (status_label->text() == ringing_status(caller)) status_label->setText(_status_before_ring);
    _note_unanswered_ring(peer);
    _ring_next_waiting();
}

void Gloamwire::_answer_ringing_call(bool accept) {
    if (!_ringing_socket) return;
    std::shared_ptr<PeerSocket> socket = std::move(_ringing_socket);
    _ringing_socket.reset();
    const QString peer = _ringing_peer;
    const QString ring_status = ringing_status(_ringing_caller());
    const QString caller = _ringing_caller();
    _ringing_peer.clear();
    _ringing_nickname.reset();
    SocketListener* reader = _ringing_reader.data();
    _ringing_reader.clear();
    std::vector<std::pair<bool, QByteArray>> waiting = std::move(_ringing_control);
    _ringing_control.clear();
    _stop_ringing();
    if (accept && reader) {
        _ring_backoff.erase(address_host(peer));
        _call_security = _ringing_security;
        _admit_inbound_call(std::move(socket), peer, reader);
        // What the caller sent while it rang, in order, before anything read later.
        const QPointer<SocketListener> guard(reader);
        for (const auto& [nickname, data] : waiting)
            _on_reader_control(guard, nickname, data);
        if (_ringing_media) _on_reader_media(guard);
        _ringing_media = false;
        _ring_next_waiting();
        return;
    }
    if (reader) {
        reader->stop();
        _retire(reader);
    }
    socket->close();
    log_line(QStringLiteral("Declined call from %1").arg(caller));
    // Something else may have written the status line meanwhile; that text stays.
    if (status_label->text() == ring_status) status_label->setText(_status_before_ring);
    _note_unanswered_ring(peer);
    _ring_next_waiting();
}

void Gloamwire::_admit_inbound_call(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr,
                                    SocketListener* reader) {
    log_line(QStringLiteral("✓ Real connection from %1").arg(peer_addr));
    if (current_peer_socket) {
        log_line(QStringLiteral("Replacing existing connection"));
        _teardown_connection();
        _reset_ui_to_idle();
    }
    _finalize_connection(std::move(peer_socket), peer_addr, reader);
}
