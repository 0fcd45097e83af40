/*
 * Runs the window's side of a call, from listening and ringing to hanging up. An accepted socket
 * is checked for data, then rings until it is answered, declined or timed out; the self-test's own
 * connection skips the ring. Accepted and dialled calls meet in _finalize_connection, which starts
 * the reader thread and the media. There is one current socket with one reader and at most one
 * ringing socket, so an old call must be torn down before a new one is finalized. start_server has
 * to run before any call can ring, as it creates the ring timer.
 */
#include "app/gloamwire.h"
#include "base/error.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>

#include "call/chat_lines.h"
#include "call/port_text.h"
#include "base/log.h"
#include "net/net_error.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "net/socket_layer.h"
#include "net/socket_listener.h"

namespace {

constexpr int RING_TIMEOUT_MS = 30000;
// In seconds, unlike the ring time-out. The connect blocks the window's thread, so this is also
// about how long the window may stand still.
constexpr double CONNECT_TIMEOUT_S = 15.0;

} // namespace

void Gloamwire::start_server() {
    // Made on the first start and reused by later restarts. Running out has the same effect as
    // pressing Decline.
    if (!_ring_timer) {
        _ring_timer = new QTimer(this);
        _ring_timer->setSingleShot(true);
        _ring_timer->setInterval(RING_TIMEOUT_MS);
        connect(_ring_timer, &QTimer::timeout, this, [this] { _answer_ringing_call(false); });
    }
    // The old listener gets up to 2 s to end first, so that its port can be bound again when the
    // number has not changed.
    if (server_listener && server_listener->isRunning()) {
        server_listener->stop();
        server_listener->wait(2000);
    }
    auto* listener = new ServerListener(server_port);
    // The listener has no parent, so this is what frees it, even if it ends only after the wait
    // above gave up.
    connect(listener, &QThread::finished, listener, &QObject::deleteLater);
    connect(listener, &ServerListener::new_connection, this, &Gloamwire::handle_incoming_connection);
    // Only the current listener's bind report counts; a replaced one's may still be queued.
    const int port = server_port;
    connect(
        listener, &ServerListener::listen_result, this,
        [this, listener, port](bool ok, const QString& error) {
            // Success needs no text, since the status line already says it is listening.
            if (ok || listener != server_listener.data()) return;
            status_label->setText(
                QStringLiteral("Status: ❌ Cannot listen on port %1: %2").arg(QString::number(port), error));
        });
    // Set before the thread starts, so that its bind report is recognised as the current
    // listener's.
    server_listener = listener;
    listener->start();
    status_label->setText(QStringLiteral("Status: Listening on port %1 — awaiting peer…").arg(server_port));
}

void Gloamwire::restart_server() {
    const std::optional<int> port = parse_listen_port(port_input->text());
    // A bad port returns before anything changes: the running listener and the saved setting stay
    // as they are.
    if (!port) {
        status_label->setText(QStringLiteral("Status: ❌ Invalid port (must be 1024–65535)"));
        return;
    }
    server_port = *port;
    settings->setValue("server_port", server_port);
    settings->sync();
    // The port to dial follows our own listening port, replacing whatever was typed there.
    peer_port_input->setText(QString::number(server_port));
    start_server();
    // Replaces the listening text that start_server has just written.
    status_label->setText(QStringLiteral("Status: Server restarted on port %1").arg(server_port));
}

// Each socket ends up closed, admitted at once as the self-test's, or ringing. A call in progress
// does not make us busy; only another ringing call does.
void Gloamwire::handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket) {
    if (!peer_socket) return;
    QString peer = peer_socket->peer_address();
    if (peer.isEmpty()) peer = QStringLiteral("unknown");

    // Wait for the first byte without taking it: the reader must see the whole packet.
    try {
        char first[5];
        // Zero bytes means the other end closed without sending anything, as a port probe does.
        if (peer_socket->peek(first, sizeof first, 2.0) == 0) {
            log_line(QStringLiteral("Probe / empty connection from %1 — ignored").arg(peer));
            peer_socket->close();
            return;
        }
        // The two-second limit was for the first byte only. During a call a quiet peer is no
        // error, so the socket goes on without a limit.
        peer_socket->set_blocking_no_timeout();
    } catch (const SocketError& e) {
        if (e.kind() == SocketErrorKind::TimeoutError) {
            log_line(QStringLiteral("No data from %1 within 2 s — probe ignored").arg(peer));
        } else {
            log_line(QStringLiteral("Peek error from %1: %2 — ignored").arg(peer, error_message(e)));
        }
        peer_socket->close();
        return;
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Peek error from %1: %2 — ignored").arg(peer, error_message(e)));
        peer_socket->close();
        return;
    }

    // The self-test dials from a port it recorded; the address alone proves nothing, as
    // every local program and tunnel endpoint can come from 127.0.0.1.
    const qsizetype colon = peer.lastIndexOf(QLatin1Char(':'));
    // A recorded port of 0 means there is no self-test to match. The check also matters because
    // toInt returns 0 for text that is not a number.
    const bool own_selftest = _selftest_local_port != 0 && colon > 0 &&
                              peer.left(colon) == QLatin1String("127.0.0.1") &&
                              peer.mid(colon + 1).toInt() == _selftest_local_port;
    if (own_selftest) {
        _admit_inbound_call(std::move(peer_socket), peer);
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
    // Kept so that a declined call can put the earlier text back.
    _status_before_ring = status_label->text();
    status_label->setText(QStringLiteral("Status: 📞  Incoming call from %1…").arg(peer_addr));

    auto* prompt = new QMessageBox(this);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->setIcon(QMessageBox::Question);
    prompt->setWindowTitle(QStringLiteral("Incoming Call"));
    // Shows the address literally, never interpreted as markup.
    prompt->setTextFormat(Qt::PlainText);
    prompt->setText(QStringLiteral("Incoming call from %1").arg(peer_addr));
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
    // Unlike exec, open returns at once, so a call already in progress carries on while the prompt
    // is up.
    prompt->open();
}

// Reached from the prompt and from the ring timer. Whichever comes first takes the socket, and the
// other finds none and returns.
void Gloamwire::_answer_ringing_call(bool accept) {
    if (!_ringing_socket) return;
    std::shared_ptr<PeerSocket> socket = std::move(_ringing_socket);
    _ringing_socket.reset();
    const QString peer = _ringing_peer;
    _ringing_peer.clear();
    _ring_timer->stop();
    // Must match the text set in _ring_incoming_call exactly, or the comparison at the end fails
    // and the earlier status is not restored.
    const QString ring_status = QStringLiteral("Status: 📞  Incoming call from %1…").arg(peer);
    if (QMessageBox* prompt = _incoming_prompt.data()) {
        // Cleared before the close, because closing emits finished straight away and its handler
        // must find this ring already answered.
        _incoming_prompt.clear();
        prompt->close();
    }
    if (accept) {
        _admit_inbound_call(std::move(socket), peer);
        return;
    }
    socket->close();
    log_line(QStringLiteral("Declined call from %1").arg(peer));
    // Something else may have written the status line meanwhile; that text stays.
    if (status_label->text() == ring_status) status_label->setText(_status_before_ring);
}

void Gloamwire::_admit_inbound_call(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr) {
    log_line(QStringLiteral("✓ Real connection from %1").arg(peer_addr));
    // The old call goes only now, after the new one was accepted; a declined ring leaves it
    // untouched. _finalize_connection overwrites the socket and reader without ending them, so
    // this must come first.
    if (current_peer_socket) {
        log_line(QStringLiteral("Replacing existing connection"));
        _teardown_connection();
        _reset_ui_to_idle();
    }
    _finalize_connection(std::move(peer_socket), peer_addr);
}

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
    // Processing events below also delivers clicks, and a second one must not start another
    // connect inside this one.
    connect_button->setEnabled(false);
    // Paint both changes before the connect blocks this thread.
    QApplication::processEvents();

    std::shared_ptr<PeerSocket> socket;
    QString failure;
    try {
        // Out-of-range ports still reach the socket layer, whose message names the range.
        const long long clamped = std::clamp<long long>(*peer_port, std::numeric_limits<int>::min(),
                                                        std::numeric_limits<int>::max());
        socket = std::make_shared<PeerSocket>(
            sockets::connect_tcp(peer_ip.toStdString(), static_cast<int>(clamped), CONNECT_TIMEOUT_S));
    } catch (const SocketError& e) {
        if (e.kind() == SocketErrorKind::TimeoutError) {
            failure = QStringLiteral("Status: ❌ Timed out connecting to %1").arg(peer);
        } else if (e.kind() == SocketErrorKind::ConnectionRefusedError) {
            failure = QStringLiteral("Status: ❌ Connection refused — is the app running on the peer?");
        } else {
            failure = QStringLiteral("Status: ❌ Connect error: %1").arg(error_message(e));
        }
    } catch (const std::exception& e) {
        failure = QStringLiteral("Status: ❌ Connect error: %1").arg(error_message(e));
    }
    // No socket means one of the handlers above ran and set the failure text.
    if (!socket) {
        status_label->setText(failure);
        connect_button->setEnabled(true);
        return;
    }
    // An inbound call may have been set up while events were processed above.
    if (current_peer_socket) {
        _teardown_connection();
        _reset_ui_to_idle();
    }
    _finalize_connection(std::move(socket), peer);
}

// Expects any earlier call to be torn down already.
void Gloamwire::_finalize_connection(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr) {
    current_peer_socket = std::move(peer_socket);
    try {
        // Sent before the media stream starts, so the name goes ahead of any media. A failed send
        // is only logged and the set-up continues.
        current_peer_socket->send_data(local_nickname.toUtf8(), DataPacketType::NICKNAME);
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Warning: could not send nickname: %1").arg(error_message(e)));
    }

    auto* reader = new SocketListener(current_peer_socket);
    connect(reader, &QThread::finished, reader, &QObject::deleteLater);
    connect(reader, &SocketListener::new_message, this, &Gloamwire::handle_incoming_message);
    connect(reader, &SocketListener::new_media, this, &Gloamwire::handle_incoming_media);
    connect(reader, &SocketListener::peer_nickname_received, this, &Gloamwire::handle_incoming_nickname);
    // Turns null once the reader is deleted, so a report still queued by then carries no dangling
    // pointer.
    const QPointer<SocketListener> guard(reader);
    connect(reader, &SocketListener::connection_lost, this,
            [this, guard](const QString& reason) { _on_reader_lost(guard.data(), reason); });
    // Set before the reader starts, or a loss reported at once would be taken for an old reader's
    // and ignored.
    listener_thread = reader;
    reader->start();

    start_media_stream();

    connect_button->setEnabled(false);
    disconnect_button->setEnabled(true);
    send_button->setEnabled(true);
    tabs->setCurrentIndex(1);
    chat_history->append(event_chat_line(QStringLiteral("Connected to %1").arg(peer_addr)));
    status_label->setText(QStringLiteral("Status: ✅  Call active — %1").arg(peer_addr));
    update_peer_list_display();
}

// Ends a call from our side and does nothing harmful when there is none. The reader is stopped
// before the socket closes, so our own hang-up is not shown as a lost connection, and the media
// stops before its socket goes. The widgets are left to the caller, which follows with
// _reset_ui_to_idle.
void Gloamwire::_teardown_connection() {
    if (SocketListener* reader = listener_thread.data()) {
        // A disconnect does not recall a report already queued; _on_reader_lost checks too.
        QObject::disconnect(reader, &SocketListener::connection_lost, this, nullptr);
        reader->stop();
        reader->wait(2000);
        listener_thread.clear();
    }
    stop_media_stream();
    if (current_peer_socket) {
        current_peer_socket->close();
        current_peer_socket.reset();
    }
}

void Gloamwire::disconnect_peer() {
    _teardown_connection();
    _reset_ui_to_idle();
    // Teardown leaves the server listener running, so new calls can still come in.
    status_label->setText(QStringLiteral("Status: Disconnected — listening on port %1").arg(server_port));
    chat_history->append(event_chat_line(QStringLiteral("Disconnected")));
}

void Gloamwire::_on_reader_lost(SocketListener* reader, const QString& reason) {
    // Only the current call's reader may end the call.
    if (!reader || reader != listener_thread.data()) return;
    on_connection_lost(reason);
}

// Unlike _teardown_connection, this neither stops nor waits for the reader, whose own report led
// here.
void Gloamwire::on_connection_lost(const QString& reason) {
    // The reason stays on screen, because _reset_ui_to_idle does not touch the status line.
    status_label->setText(QStringLiteral("Status: ❌  %1").arg(reason));
    chat_history->append(loss_chat_line(reason));
    stop_media_stream();
    if (current_peer_socket) {
        current_peer_socket->close();
        current_peer_socket.reset();
    }
    // The reporting reader is ending on its own; it deletes itself when done.
    listener_thread.clear();
    _reset_ui_to_idle();
}

void Gloamwire::_reset_ui_to_idle() {
    connect_button->setEnabled(true);
    disconnect_button->setEnabled(false);
    send_button->setEnabled(false);
    // Reset before the list is redrawn, so the ended call's nickname does not linger there.
    peer_nickname = QStringLiteral("Peer");
    update_peer_list_display();
}
