/*
 * Connects the window's call controls, status line and chat history to one CallSession. User
 * actions and accepted sockets go into the session through connect_to, hang_up, offer and answer.
 * What happens next comes back as its signals, which _create_call_session binds to the handlers
 * here, so that must run before any method that uses _call. A separate ServerListener thread
 * supplies incoming sockets and is replaced whenever the port changes. The status line is shared
 * by listening, calling and ringing, so some handlers compare its text before they overwrite it.
 */
#include "base/error.h"
#include "ui/gloamwire.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>

#include "base/log.h"
#include "call/chat_lines.h"
#include "call/port_text.h"
#include "media/jitter_queue.h"
#include "media/ring_tone.h"
#include "net/net_error.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "net/socket_listener.h"

namespace {

// In seconds, while the other limits handed to the session are in milliseconds.
constexpr double CONNECT_TIMEOUT_S = 15.0;
constexpr int ANSWER_TIMEOUT_MS = 40000;
constexpr int RING_TIMEOUT_MS = 30000;
// How long our end waits, after a hang-up, for the peer to read it and close.
constexpr int LINGER_MS = 2000;

// Each request lasts 1500 ms and is renewed every 2000 ms, so there is a 500 ms pause between
// them, and the last one runs out at most 1.5 s after the ringing stops. Keep ALERT_MS the smaller
// of the two to preserve that pause.
constexpr int ALERT_REPEAT_MS = 2000;
constexpr int ALERT_MS = 1500;

// Also serves as a key: the ring handlers rebuild this text and compare it with the label to learn
// whether the status line is still the ring's. A ring status worded anywhere else would no longer
// be recognised, and so neither renamed nor restored.
QString ringing_status(const QString& caller) {
    return QStringLiteral("Status: 📞  Incoming call from %1…").arg(caller);
}

QString ringing_prompt(const QString& caller) {
    return QStringLiteral("Incoming call from %1").arg(caller);
}

} // namespace

// The session is a child of the window, which therefore deletes it. The nickname is passed as a
// function, so the session reads the current name whenever it asks instead of one fixed here.
void Gloamwire::_create_call_session() {
    CallSession::Timing timing;
    timing.connect_timeout_s = CONNECT_TIMEOUT_S;
    timing.answer_ms = ANSWER_TIMEOUT_MS;
    timing.ring_ms = RING_TIMEOUT_MS;
    timing.linger_ms = LINGER_MS;
    // What the window has not taken yet stays bounded at the reader: the player's worth of audio.
    _call = new CallSession(
        QUEUE_CAP, [this] { return local_nickname; }, timing, this);
    connect(_call, &CallSession::calling, this, &Gloamwire::_on_calling);
    connect(_call, &CallSession::connect_failed, this, &Gloamwire::_on_connect_failed);
    connect(_call, &CallSession::started, this, [this] { _show_call(); });
    // The dialled port belongs to one outbound call. Forgetting it here keeps a later inbound
    // caller from being noted under the port of an earlier call.
    connect(_call, &CallSession::releasing, this, [this] {
        stop_media_stream();
        _dialled_port.reset();
    });
    connect(_call, &CallSession::replaced, this, &Gloamwire::_reset_ui_to_idle);
    connect(_call, &CallSession::ended, this, &Gloamwire::_on_call_ended);
    // The flag picks between the two kinds of control data. Both run inside _handle_peer_data, so
    // an exception from either ends the call instead of reaching Qt's event loop.
    connect(_call, &CallSession::control_received, this, [this](bool nickname, const QByteArray& data) {
        _handle_peer_data([&] {
            if (nickname)
                handle_incoming_nickname(data);
            else
                handle_incoming_message(data);
        });
    });
    connect(_call, &CallSession::media_waiting, this, [this](SocketListener* reader) {
        const QPointer<SocketListener> guard(reader);
        _handle_peer_data([&] {
            if (guard) _take_incoming_media(*guard);
        });
    });
    connect(_call, &CallSession::ring_started, this, &Gloamwire::_on_ring_started);
    connect(_call, &CallSession::ring_caller_named, this, &Gloamwire::_on_ring_caller_named);
    connect(_call, &CallSession::ring_ended, this, &Gloamwire::_on_ring_ended);
    connect(_call, &CallSession::waiting_changed, this, &Gloamwire::_show_waiting_calls);
    connect(_call, &CallSession::ring_security_changed, this, &Gloamwire::_on_ring_security);
    connect(_call, &CallSession::security_changed, this, &Gloamwire::_show_security);
    connect(_call, &CallSession::call_refused, this, &Gloamwire::_on_call_refused);
    connect(_call, &CallSession::caller_refused, this, &Gloamwire::_on_caller_refused);
}

// Blocks the calling thread for up to 2 s while the old listener ends. The listening status at the
// end is written before the bind result is known; only a failure report corrects it.
void Gloamwire::start_server() {
    if (server_listener && server_listener->isRunning()) {
        server_listener->stop();
        server_listener->wait(2000);
    }
    auto* listener = new ServerListener(server_port);
    // The thread object goes away by itself once finished, and the QPointer then turns null, which
    // is why the check above tests the pointer before calling isRunning().
    connect(listener, &QThread::finished, listener, &QObject::deleteLater);
    connect(listener, &ServerListener::new_connection, this, &Gloamwire::handle_incoming_connection);
    // Only the current listener's bind report counts; a replaced one's may still be queued.
    const int port = server_port;
    connect(
        listener, &ServerListener::listen_result, this,
        [this, listener, port](bool ok, const QString& error) {
            if (ok || listener != server_listener.data()) return;
            // Kept even while a call owns the status line, so that _idle_status can still give the
            // failure afterwards. The port is the captured copy, since server_port may have
            // changed by the time the report arrives.
            _listen_failure =
                QStringLiteral("Status: ❌ Cannot listen on port %1: %2").arg(QString::number(port), error);
            if (!_call->busy()) status_label->setText(_listen_failure);
        });
    _listen_failure.clear();
    server_listener = listener;
    listener->start();
    status_label->setText(_listening_status());
}

QString Gloamwire::_listening_status() const {
    return QStringLiteral("Status: Listening on port %1 — awaiting peer…").arg(server_port);
}

QString Gloamwire::_idle_status() const {
    return _listen_failure.isEmpty() ? _listening_status() : _listen_failure;
}

// An invalid entry returns before anything is touched: the running listener, server_port and the
// stored setting all stay. A valid one also overwrites the peer port field with our own new port.
void Gloamwire::restart_server() {
    const std::optional<int> port = parse_listen_port(port_input->text());
    if (!port) {
        status_label->setText(QStringLiteral("Status: ❌ Invalid port (must be 1024–65535)"));
        return;
    }
    server_port = *port;
    _settings->setValue(SETTING_SERVER_PORT, server_port);
    _settings->sync();
    peer_port_input->setText(QString::number(server_port));
    start_server();
    // Replaces the listening text that start_server has just written. A bind failure reported
    // later replaces this one in turn, unless a call is busy.
    status_label->setText(QStringLiteral("Status: Server restarted on port %1").arg(server_port));
}

// The port is checked before the address, so when both are wrong the port message is the one
// shown.
void Gloamwire::connect_to_peer() {
    const QString peer_ip = peer_ip_input->text().trimmed();
    const std::optional<long long> peer_port = parse_whole_number(peer_port_input->text());
    if (!peer_port) {
        status_label->setText(QStringLiteral("Status: ❌ Invalid port number"));
        return;
    }
    if (peer_ip.isEmpty()) {
        status_label->setText(QStringLiteral("Status: ❌ Enter peer IP address first"));
        return;
    }
    const QString peer = QStringLiteral("%1:%2").arg(peer_ip).arg(*peer_port);
    status_label->setText(QStringLiteral("Status: Connecting to %1…").arg(peer));
    connect_button->setEnabled(false);
    // Hang Up cancels the connect; the window goes on while it runs.
    disconnect_button->setEnabled(true);

    // Out-of-range ports still reach the socket layer, whose message names the range.
    const long long clamped =
        std::clamp<long long>(*peer_port, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    // Clamping only makes the cast to int well defined. A port of 70000 passes through unchanged,
    // and 5000000000 becomes 2147483647, which is still out of range and so still rejected; the
    // peer text keeps the number as typed.
    _call->connect_to(peer_ip, static_cast<int>(clamped), peer);
}

void Gloamwire::_on_calling(const QString& peer) {
    // Takes what follows the last colon, so an address that itself contains colons still gives the
    // port: "a:b:5000" yields 5000.
    _dialled_port = peer.section(QLatin1Char(':'), -1).toInt();
    connect_button->setEnabled(false);
    disconnect_button->setEnabled(true);
    send_button->setEnabled(false);
    status_label->setText(QStringLiteral("Status: 📞  Calling %1…").arg(peer));
}

// The session's message is shown only for failures other than a time-out or a refusal, which have
// their own wording.
void Gloamwire::_on_connect_failed(const QString& peer, SocketErrorKind kind, const QString& message) {
    QString status;
    if (kind == SocketErrorKind::TimeoutError) {
        status = QStringLiteral("Status: ❌ Timed out connecting to %1").arg(peer);
    } else if (kind == SocketErrorKind::ConnectionRefusedError) {
        status = QStringLiteral("Status: ❌ Connection refused — is the app running on the peer?");
    } else {
        status = QStringLiteral("Status: ❌ Connect error: %1").arg(message);
    }
    status_label->setText(status);
    // An inbound call admitted meanwhile keeps its buttons.
    connect_button->setEnabled(!_call->socket());
    disconnect_button->setEnabled(bool(_call->socket()));
}

void Gloamwire::_show_call() {
    start_media_stream();

    connect_button->setEnabled(false);
    disconnect_button->setEnabled(true);
    send_button->setEnabled(true);
    // Selects by position, so changing the order in which the tabs are added changes which one
    // opens when a call starts.
    tabs->setCurrentIndex(1);
    append_chat_line(event_chat_line(QStringLiteral("Connected to %1").arg(_call->peer())));
    // Starts the call clock from which _ended_event later takes the call's length.
    _note_call_answered();
    update_peer_list_display();
    _show_security();
}

// Depends on the nickname state that _reset_ui_to_idle clears, so a text naming the peer must be
// built before that reset.
QString Gloamwire::_peer_text() const {
    return peer_display(_peer_nickname_known ? std::optional(peer_nickname) : std::nullopt, _call->peer());
}

// Each event text is formed before _reset_ui_to_idle, which would otherwise reduce a known
// nickname to the bare peer address.
void Gloamwire::_on_call_ended(CallSession::End end, const QString& reason) {
    switch (end) {
    case CallSession::End::NotAnswered: {
        const QString event = QStringLiteral("%1 did not answer").arg(_peer_text());
        _reset_ui_to_idle();
        status_label->setText(QStringLiteral("Status: 📵  %1").arg(event));
        // No _ended_event here: an unanswered call never started the clock, so it has no length to
        // report.
        append_chat_line(quiet_chat_line(event));
        break;
    }
    case CallSession::End::PeerEnded: {
        const QString event = QStringLiteral("%1 ended the call").arg(_peer_text());
        status_label->setText(QStringLiteral("Status: 📵  %1").arg(event));
        append_chat_line(quiet_chat_line(_ended_event(event)));
        _reset_ui_to_idle();
        break;
    }
    case CallSession::End::Lost:
        _show_loss(reason);
        _reset_ui_to_idle();
        break;
    }
}

// The session hangs up first because the reset reads connecting() to set the buttons. A cancelled
// attempt changes only the status line and leaves no chat line, as no call had begun.
void Gloamwire::disconnect_peer() {
    const CallSession::HangUp done = _call->hang_up();
    _reset_ui_to_idle();
    if (done == CallSession::HangUp::Cancelled) {
        status_label->setText(
            QStringLiteral("Status: Call cancelled — listening on port %1").arg(server_port));
        return;
    }
    status_label->setText(QStringLiteral("Status: Disconnected — listening on port %1").arg(server_port));
    append_chat_line(event_chat_line(_ended_event(QStringLiteral("Disconnected"))));
}

// Only the chat line carries the call's length; the status line shows the bare reason.
void Gloamwire::_show_loss(const QString& reason) {
    status_label->setText(QStringLiteral("Status: ❌  %1").arg(reason));
    append_chat_line(loss_chat_line(_ended_event(reason)));
}

// The call is dropped before the reset, which sets Call and Hang Up from the session's state at
// that moment.
void Gloamwire::on_connection_lost(const QString& reason) {
    _show_loss(reason);
    _call->drop();
    _reset_ui_to_idle();
}

// Nothing a peer sends may take the program down: a failure while handling it ends the call
// with its text instead of reaching the event loop.
void Gloamwire::_handle_peer_data(const std::function<void()>& handle) {
    QString error;
    try {
        handle();
        return;
    } catch (const std::exception& e) {
        error = error_message(e);
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    log_line(QStringLiteral("Error handling the peer's data: %1").arg(error));
    // The handler may have ended the call before it failed. With no socket left there is nothing
    // to drop, and the error is only logged.
    if (_call->socket()) on_connection_lost(QStringLiteral("Error handling the peer's data: %1").arg(error));
}

void Gloamwire::_reset_ui_to_idle() {
    // While an outbound connect runs, Call stays disabled and Hang Up cancels it.
    connect_button->setEnabled(!_call->connecting());
    disconnect_button->setEnabled(_call->connecting());
    send_button->setEnabled(false);
    peer_nickname = QStringLiteral("Peer");
    _peer_nickname_known = false;
    update_peer_list_display();
    _show_security();
}

// MARK: - Incoming calls: the ring, the prompt, waiting callers

void Gloamwire::handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket,
                                           const QByteArray& nickname) {
    // Ownership of the socket moves to the session; the window learns of the outcome through the
    // ring and waiting signals.
    _call->offer(std::move(peer_socket), nickname);
}

void Gloamwire::_show_waiting_calls() {
    QMessageBox* prompt = _incoming_prompt.data();
    if (!prompt) return;
    const QStringList waiting = _call->waiting_callers();
    if (waiting.isEmpty()) {
        prompt->setInformativeText(QString());
        return;
    }
    QString text = QStringLiteral("Another call is waiting: %1").arg(waiting.front());
    // With A, B and C waiting the text reads "Another call is waiting: A, and 2 more"; with A
    // alone nothing is added.
    if (waiting.size() > 1) text += QStringLiteral(", and %1 more").arg(waiting.size() - 1);
    prompt->setInformativeText(text);
}

// Inbound calls ring until the user answers.
void Gloamwire::_on_ring_started(const QString& caller) {
    // Must be read before the next line overwrites the label; _on_ring_ended puts it back.
    _status_before_ring = status_label->text();
    status_label->setText(ringing_status(caller));

    auto* prompt = new QMessageBox(this);
    // The box deletes itself on closing, so the members that refer to it and to its Accept button
    // are QPointers that turn null.
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->setIcon(QMessageBox::Question);
    prompt->setWindowTitle(QStringLiteral("Incoming Call"));
    // The caller's name comes from the other end, so any markup in it is shown as typed rather
    // than rendered.
    prompt->setTextFormat(Qt::PlainText);
    prompt->setText(_ringing_prompt_text(caller));
    QPushButton* accept = prompt->addButton(QStringLiteral("Accept"), QMessageBox::AcceptRole);
    // Accepting waits for what the negotiation shows.
    accept->setEnabled(_call->ring_security().known);
    _ringing_accept = accept;
    QPushButton* decline = prompt->addButton(QStringLiteral("Decline"), QMessageBox::RejectRole);
    prompt->setDefaultButton(accept);
    prompt->setEscapeButton(decline);
    // Any way the box closes other than Accept declines; a box closed by the time-out or
    // the window's close finds the ring already answered.
    connect(prompt, &QMessageBox::finished, this, [this, prompt, accept](int) {
        // _stop_ringing clears _incoming_prompt before closing the box, so a close made by the
        // program fails this test and does not answer the ring a second time.
        if (prompt != _incoming_prompt.data() || !_call->ringing()) return;
        _call->answer(prompt->clickedButton() == accept);
    });
    // Set before _show_waiting_calls, which does nothing without a prompt; callers may already be
    // waiting when this ring starts.
    _incoming_prompt = prompt;
    _show_waiting_calls();
    // open() returns at once, unlike exec(), so the tone and the alerts below start while the box
    // is showing.
    prompt->open();

    auto* tone = new RingTone(hw_manager.get());
    _ring_tone = tone;
    tone->start();
    // Renewed with each ring rather than left on, so it ends soon after the ringing does.
    if (!_alert_timer) {
        _alert_timer = new QTimer(this);
        _alert_timer->setInterval(ALERT_REPEAT_MS);
        connect(_alert_timer, &QTimer::timeout, this, [this] { _ask_attention(ALERT_MS); });
    }
    // The timer first fires after a full interval, so the first request is made directly.
    _ask_attention(ALERT_MS);
    _alert_timer->start();
}

// The caller's name, when it comes while the call rings, replaces its address in the prompt
// and on the status line.
void Gloamwire::_on_ring_caller_named(const QString& before, const QString& after) {
    // The status line changes only if it still shows this ring under the old name; the prompt is
    // updated regardless.
    if (status_label->text() == ringing_status(before)) status_label->setText(ringing_status(after));
    if (QMessageBox* prompt = _incoming_prompt.data()) prompt->setText(_ringing_prompt_text(after));
}

QString Gloamwire::_ringing_prompt_text(const QString& caller) const {
    const CallSession::Security& security = _call->ring_security();
    QString text = ringing_prompt(caller) + QLatin1Char('\n') + _security_text(security);
    if (!security.warning.isEmpty()) text += QLatin1Char('\n') + security.warning;
    return text;
}

void Gloamwire::_on_ring_security() {
    if (QMessageBox* prompt = _incoming_prompt.data())
        prompt->setText(_ringing_prompt_text(_call->ringing_caller()));
    // Enabled whatever the negotiation found: a warning appears in the prompt, and the decision
    // stays with the user.
    if (QPushButton* accept = _ringing_accept.data()) accept->setEnabled(true);
}

// An accepted ring returns early and leaves the status line alone, with no restored text. Every
// other end restores the earlier status, and only a missed one also leaves a chat line.
void Gloamwire::_on_ring_ended(CallSession::RingEnd end, const QString& caller) {
    _stop_ringing();
    if (end == CallSession::RingEnd::Accepted) return;
    if (end == CallSession::RingEnd::Missed)
        append_chat_line(quiet_chat_line(QStringLiteral("Missed call from %1").arg(caller)));
    // Something else may have written the status line meanwhile; that text stays.
    if (status_label->text() == ringing_status(caller)) status_label->setText(_status_before_ring);
}

// However the ringing ends, the box and the tone end with it.
void Gloamwire::_stop_ringing() {
    // Each part is checked for null, so calling this when nothing rings, or twice, does nothing.
    if (_alert_timer) _alert_timer->stop();
    if (RingTone* tone = _ring_tone.data()) {
        tone->stop();
        // The tone is a thread: it is told to stop and then handed over to finish by itself, so
        // the window does not wait for it here.
        _retire(tone);
    }
    _ring_tone.clear();
    if (QMessageBox* prompt = _incoming_prompt.data()) {
        // Cleared before close(), because closing emits finished, whose handler would take a
        // prompt that is still current for the user's own decline.
        _incoming_prompt.clear();
        prompt->close();
    }
}
