#include "app/gloamwire.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include "base/log.h"
#include "call/chat_lines.h"
#include "call/port_text.h"
#include "media/ring_tone.h"
#include "net/peer_socket.h"
#include "net/socket_listener.h"

namespace {

constexpr int RING_TIMEOUT_MS = 30000;
constexpr int ALERT_REPEAT_MS = 2000;
constexpr int ALERT_MS = 1500;

// Also used to recognise the text later: the status line is changed back only while it still
// equals what this returns, so every writer and comparison has to go through here.
QString ringing_status(const QString& caller) {
    return QStringLiteral("Status: 📞  Incoming call from %1…").arg(caller);
}

QString ringing_prompt(const QString& caller) {
    return QStringLiteral("Incoming call from %1").arg(caller);
}

} // namespace

// Calling it again does nothing. The timer is single-shot, and each ring starts it anew.
void Gloamwire::_prepare_ring_timer() {
    if (_ring_timer) return;
    _ring_timer = new QTimer(this);
    _ring_timer->setSingleShot(true);
    _ring_timer->setInterval(RING_TIMEOUT_MS);
    // Nobody answered: to the user that is a missed call, not one they declined.
    connect(_ring_timer, &QTimer::timeout, this, [this] { _miss_ringing_call(ReaderEnd::STOP); });
}

void Gloamwire::handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket) {
    if (!peer_socket) return;
    QString peer = peer_socket->peer_address();
    if (peer.isEmpty()) peer = QStringLiteral("unknown");

    // The self-test dials from a port it recorded; the address alone proves nothing, as
    // every local program and tunnel endpoint can come from 127.0.0.1.
    const qsizetype colon = peer.lastIndexOf(QLatin1Char(':'));
    const bool own_selftest = _selftest_local_port != 0 && colon > 0 &&
                              peer.left(colon) == QLatin1String("127.0.0.1") &&
                              peer.mid(colon + 1).toInt() == _selftest_local_port;
    if (own_selftest) {
        // It has shown that the server accepts and screens; taking it as a caller would end
        // or replace a live call, and show a call where there is none.
        _selftest_local_port = 0;
        peer_socket->close();
        log_line(QStringLiteral("✓ Self-test connection from %1 reached the server — closed").arg(peer));
        return;
    }
    if (_ringing_socket) {
        log_line(QStringLiteral("Busy — declined call from %1").arg(peer));
        peer_socket->close();
        return;
    }
    _ring_incoming_call(std::move(peer_socket), peer);
}

void Gloamwire::_ring_incoming_call(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr) {
    _ringing_socket = std::move(peer_socket);
    _ringing_peer = peer_addr;
    _ringing_control.clear();
    _ringing_nickname.reset();
    _ringing_media = false;
    _ringing_reader = _start_reader(_ringing_socket);
    _status_before_ring = status_label->text();
    status_label->setText(ringing_status(_ringing_caller()));

    auto* prompt = new QMessageBox(this);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->setIcon(QMessageBox::Question);
    prompt->setWindowTitle(QStringLiteral("Incoming Call"));
    prompt->setTextFormat(Qt::PlainText);
    prompt->setText(ringing_prompt(_ringing_caller()));
    QPushButton* accept = prompt->addButton(QStringLiteral("Accept"), QMessageBox::AcceptRole);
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
        // Cleared before close(), which emits finished: the handler then sees a box that is not
        // the current one and does not take the closing for a decline.
        _incoming_prompt.clear();
        prompt->close();
    }
}

QString Gloamwire::_ringing_caller() const {
    return peer_display(_ringing_nickname, _ringing_peer);
}

// The caller's name, when it comes while the call rings, replaces its address in the prompt
// and on the status line; the packet itself waits with the others for an answer.
void Gloamwire::_ringing_nickname_arrived(const QByteArray& data) {
    const std::optional<QString> decoded = decode_utf8_strict(data);
    if (!decoded) return;
    const QString name = display_nickname(*decoded);
    if (name.isEmpty()) return;
    // Built before the name is stored, to match what the line was last given. Text written by
    // something else is left alone.
    const QString shown = ringing_status(_ringing_caller());
    _ringing_nickname = name;
    if (status_label->text() == shown) status_label->setText(ringing_status(_ringing_caller()));
    if (QMessageBox* prompt = _incoming_prompt.data()) prompt->setText(ringing_prompt(_ringing_caller()));
}

void Gloamwire::_miss_ringing_call(ReaderEnd reader_end) {
    if (!_ringing_socket) return;
    std::shared_ptr<PeerSocket> socket = std::move(_ringing_socket);
    _ringing_socket.reset();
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
    chat_history->append(quiet_chat_line(event));
    if (status_label->text() == ringing_status(caller)) status_label->setText(_status_before_ring);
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
        _admit_inbound_call(std::move(socket), peer, reader);
        // What the caller sent while it rang, in order, before anything read later.
        const QPointer<SocketListener> guard(reader);
        for (const auto& [nickname, data] : waiting)
            _on_reader_control(guard, nickname, data);
        if (_ringing_media) _on_reader_media(guard);
        _ringing_media = false;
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
}

// The old call is torn down and the window reset before the new one is set up, because both use
// the same members and a later reset would undo the new call's state. The reader from the ring is
// passed on, so the socket keeps a single one.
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
