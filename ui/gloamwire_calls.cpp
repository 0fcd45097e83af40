#include "base/error.h"
#include "ui/gloamwire.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVariant>

#include "base/log.h"
#include "call/chat_lines.h"
#include "call/port_text.h"
#include "media/jitter_queue.h"
#include "net/net_error.h"
#include "net/packet_writer.h"
#include "net/peer_connector.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "net/socket_layer.h"
#include "net/socket_listener.h"

namespace {

constexpr double CONNECT_TIMEOUT_S = 15.0;
constexpr int ANSWER_TIMEOUT_MS = 40000;
// How long our end waits, after a hang-up, for the peer to read it and close.
constexpr int LINGER_MS = 2000;
// Set on a reader once it is a call's: packets of a caller never answered are not handled.
constexpr char ANSWERED[] = "glw_answered";

} // namespace

void Gloamwire::start_server() {
    _prepare_ring_timer();
    if (!_answer_timer) {
        _answer_timer = new QTimer(this);
        _answer_timer->setSingleShot(true);
        _answer_timer->setInterval(ANSWER_TIMEOUT_MS);
        connect(_answer_timer, &QTimer::timeout, this, [this] {
            if (_awaiting_answer) _call_not_answered(ReaderEnd::STOP);
        });
    }
    if (server_listener && server_listener->isRunning()) {
        server_listener->stop();
        server_listener->wait(2000);
    }
    auto* listener = new ServerListener(server_port);
    connect(listener, &QThread::finished, listener, &QObject::deleteLater);
    connect(listener, &ServerListener::new_connection, this, &Gloamwire::handle_incoming_connection);
    // Only the current listener's bind report counts; a replaced one's may still be queued.
    const int port = server_port;
    connect(
        listener, &ServerListener::listen_result, this,
        [this, listener, port](bool ok, const QString& error) {
            if (ok || listener != server_listener.data()) return;
            _listen_failure =
                QStringLiteral("Status: ❌ Cannot listen on port %1: %2").arg(QString::number(port), error);
            if (!_call_busy()) status_label->setText(_listen_failure);
        });
    _listen_failure.clear();
    server_listener = listener;
    listener->start();
    status_label->setText(_listening_status());
}

QString Gloamwire::_listening_status() const {
    return QStringLiteral("Status: Listening on port %1 — awaiting peer…").arg(server_port);
}

bool Gloamwire::_call_busy() const {
    return _ringing_socket || _connector || current_peer_socket;
}

QString Gloamwire::_idle_status() const {
    return _listen_failure.isEmpty() ? _listening_status() : _listen_failure;
}

void Gloamwire::restart_server() {
    const std::optional<int> port = parse_listen_port(port_input->text());
    if (!port) {
        status_label->setText(QStringLiteral("Status: ❌ Invalid port (must be 1024–65535)"));
        return;
    }
    server_port = *port;
    settings->setValue(SETTING_SERVER_PORT, server_port);
    settings->sync();
    peer_port_input->setText(QString::number(server_port));
    start_server();
    status_label->setText(QStringLiteral("Status: Server restarted on port %1").arg(server_port));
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
    connect_button->setEnabled(false);
    // Hang Up cancels the connect; the window goes on while it runs.
    disconnect_button->setEnabled(true);

    // Out-of-range ports still reach the socket layer, whose message names the range.
    const long long clamped =
        std::clamp<long long>(*peer_port, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    auto* connector = new PeerConnector(peer_ip, static_cast<int>(clamped), CONNECT_TIMEOUT_S);
    connect(connector, &PeerConnector::connected, this,
            [this, connector, peer](std::shared_ptr<PeerSocket> socket) {
                _on_connected(connector, std::move(socket), peer);
            });
    connect(connector, &PeerConnector::failed, this,
            [this, connector, peer](SocketErrorKind kind, const QString& message) {
                QString status;
                if (kind == SocketErrorKind::TimeoutError) {
                    status = QStringLiteral("Status: ❌ Timed out connecting to %1").arg(peer);
                } else if (kind == SocketErrorKind::ConnectionRefusedError) {
                    status = QStringLiteral("Status: ❌ Connection refused — is the app running on the peer?");
                } else {
                    status = QStringLiteral("Status: ❌ Connect error: %1").arg(message);
                }
                _on_connect_failed(connector, status);
            });
    _connector = connector;
    connector->start();
}

void Gloamwire::_on_connected(PeerConnector* connector, std::shared_ptr<PeerSocket> peer_socket,
                              const QString& peer_addr) {
    // A connect that was cancelled, or replaced by a newer one, brings no call.
    if (connector != _connector.data()) {
        peer_socket->close();
        return;
    }
    _connector.clear();
    // An inbound call may have been set up while the connect ran.
    if (current_peer_socket) {
        _teardown_connection();
        _reset_ui_to_idle();
    }
    // The callee's answer is its first packet; until then the call shows as calling.
    _call_security = {};
    _open_call(std::move(peer_socket), peer_addr, nullptr);
    _awaiting_answer = true;
    _answer_timer->start();
    connect_button->setEnabled(false);
    disconnect_button->setEnabled(true);
    send_button->setEnabled(false);
    status_label->setText(QStringLiteral("Status: 📞  Calling %1…").arg(peer_addr));
}

void Gloamwire::_on_connect_failed(PeerConnector* connector, const QString& status) {
    if (connector != _connector.data()) return;
    _connector.clear();
    status_label->setText(status);
    // An inbound call admitted meanwhile keeps its buttons.
    connect_button->setEnabled(!current_peer_socket);
    disconnect_button->setEnabled(bool(current_peer_socket));
}

bool Gloamwire::_cancel_connecting() {
    PeerConnector* connector = _connector.data();
    if (!connector) return false;
    _connector.clear();
    connector->cancel();
    _retire(connector);
    return true;
}

void Gloamwire::_finalize_connection(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr,
                                     SocketListener* reader) {
    _open_call(std::move(peer_socket), peer_addr, reader);
    _show_call();
}

void Gloamwire::_open_call(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr,
                           SocketListener* reader) {
    current_peer_socket = std::move(peer_socket);
    _call_peer = peer_addr;
    // A call we place offers protection, and nothing of it leaves until that is settled.
    std::optional<glw::secure::Negotiation> negotiation;
    if (!reader) negotiation = _negotiation(true);
    const bool negotiating = negotiation.has_value();
    if (negotiating) current_peer_socket->await_protection();
    auto* writer = new PacketWriter(current_peer_socket);
    _packet_writer = writer;
    writer->start();
    // The nickname is the call's first packet: media the sender produces waits behind it.
    if (!writer->post(DataPacketType::NICKNAME, local_nickname.toUtf8()))
        log_line(QStringLiteral("Warning: could not send nickname: the connection is closed"));
    listener_thread = reader ? reader : _start_reader(current_peer_socket, std::move(negotiation));
    if (!negotiating && !reader) _call_security = {true, false, {}, {}, {}};
    _show_security();
    listener_thread->setProperty(ANSWERED, true);
}

SocketListener* Gloamwire::_start_reader(const std::shared_ptr<PeerSocket>& peer_socket,
                                         std::optional<glw::secure::Negotiation> negotiation) {
    auto* reader = new SocketListener(peer_socket);
    if (negotiation) reader->negotiate_first(std::move(*negotiation));
    // What the window has not taken yet stays bounded at the reader: the newest frame, the
    // player's worth of audio, and a few chat and name packets, beyond which it stops reading
    // and TCP slows the peer down.
    reader->hold_media(QUEUE_CAP);
    connect(reader, &QThread::finished, reader, &QObject::deleteLater);
    const QPointer<SocketListener> guard(reader);
    connect(reader, &SocketListener::new_message, this,
            [this, guard](const QByteArray& data) { _on_reader_control(guard, false, data); });
    connect(reader, &SocketListener::peer_nickname_received, this,
            [this, guard](const QByteArray& data) { _on_reader_control(guard, true, data); });
    connect(reader, &SocketListener::media_waiting, this, [this, guard] { _on_reader_media(guard); });
    connect(reader, &SocketListener::negotiated, this,
            [this, guard](bool encrypted, const QByteArray& key, const QString& fingerprint) {
                _on_negotiated(guard, encrypted, key, fingerprint);
            });
    connect(reader, &SocketListener::connection_lost, this,
            [this, guard](const QString& reason) { _on_reader_end(guard, reason, false); });
    connect(reader, &SocketListener::connection_ended, this,
            [this, guard] { _on_reader_end(guard, QString(), true); });
    reader->start();
    return reader;
}

void Gloamwire::_show_call() {
    start_media_stream();

    connect_button->setEnabled(false);
    disconnect_button->setEnabled(true);
    send_button->setEnabled(true);
    tabs->setCurrentIndex(1);
    append_chat_line(event_chat_line(QStringLiteral("Connected to %1").arg(_call_peer)));
    status_label->setText(
        QStringLiteral("Status: ✅  Call active — %1 — %2").arg(_call_peer, _security_text(_call_security)));
    update_peer_list_display();
    _show_security();
}

void Gloamwire::_on_reader_control(const QPointer<SocketListener>& reader, bool nickname,
                                   const QByteArray& data) {
    if (!reader) return;
    if (reader == _ringing_reader.data()) {
        // Counted as handled only once it is, so a caller cannot pile packets up meanwhile.
        _ringing_control.emplace_back(nickname, data);
        if (nickname) _ringing_nickname_arrived(data);
        return;
    }
    if (reader->property(ANSWERED).toBool()) {
        if (_awaiting_answer && reader == listener_thread.data()) _call_answered();
        _handle_peer_data([&] {
            if (nickname)
                handle_incoming_nickname(data);
            else
                handle_incoming_message(data);
        });
    }
    if (reader) reader->control_handled();
}

void Gloamwire::_on_reader_media(const QPointer<SocketListener>& reader) {
    if (!reader) return;
    if (reader == _ringing_reader.data()) {
        _ringing_media = true;
        return;
    }
    if (reader != listener_thread.data()) {
        // Media of a call that has ended is dropped, not painted over its end.
        reader->take_media();
        return;
    }
    if (_awaiting_answer) _call_answered();
    _handle_peer_data([&] {
        if (reader) _take_incoming_media(*reader);
    });
}

void Gloamwire::_on_reader_end(const QPointer<SocketListener>& reader, const QString& reason, bool clean) {
    if (!reader) return;
    if (reader == _ringing_reader.data()) {
        _miss_ringing_call(ReaderEnd::ENDING_BY_ITSELF);
        return;
    }
    // Only the current call's reader may end the call.
    if (reader != listener_thread.data()) return;
    if (_awaiting_answer)
        _call_not_answered(ReaderEnd::ENDING_BY_ITSELF);
    else if (clean)
        _on_peer_ended();
    else
        on_connection_lost(reason);
}

void Gloamwire::_call_answered() {
    _awaiting_answer = false;
    _answer_timer->stop();
    _show_call();
}

QString Gloamwire::_peer_text() const {
    return peer_display(_peer_nickname_known ? std::optional(peer_nickname) : std::nullopt, _call_peer);
}

void Gloamwire::_call_not_answered(ReaderEnd reader_end) {
    const QString peer = _peer_text();
    _awaiting_answer = false;
    _answer_timer->stop();
    _release_connection(reader_end);
    _reset_ui_to_idle();
    const QString event = QStringLiteral("%1 did not answer").arg(peer);
    status_label->setText(QStringLiteral("Status: 📵  %1").arg(event));
    append_chat_line(quiet_chat_line(event));
}

void Gloamwire::_on_peer_ended() {
    const QString event = QStringLiteral("%1 ended the call").arg(_peer_text());
    status_label->setText(QStringLiteral("Status: 📵  %1").arg(event));
    append_chat_line(quiet_chat_line(event));
    _release_connection(ReaderEnd::ENDING_BY_ITSELF);
    _reset_ui_to_idle();
}

void Gloamwire::_teardown_connection() {
    _release_connection(ReaderEnd::STOP);
}

// Stops the call's media, ends its connection and lets go of its threads, without waiting
// for any of them. Our own hang-up ends the stream after the packet being sent, so the peer
// reads a hang-up; the reader then drains until the peer closes, bounded by _linger. A call
// that has already ended is shut down at once, so anything blocked on the peer fails and each
// thread ends by itself.
void Gloamwire::_release_connection(ReaderEnd reader_end) {
    SocketListener* reader = listener_thread.data();
    const bool graceful = reader_end == ReaderEnd::STOP && reader && current_peer_socket;
    if (graceful)
        current_peer_socket->finish_sending();
    else if (current_peer_socket)
        current_peer_socket->shutdown();
    if (reader) {
        if (reader_end == ReaderEnd::STOP) {
            // A disconnect does not recall a report already queued; _on_reader_end checks too.
            QObject::disconnect(reader, &SocketListener::connection_lost, this, nullptr);
            QObject::disconnect(reader, &SocketListener::connection_ended, this, nullptr);
            reader->finish(LINGER_MS / 1000.0);
        }
        _retire(reader);
    }
    listener_thread.clear();
    _awaiting_answer = false;
    if (_answer_timer) _answer_timer->stop();
    if (PacketWriter* writer = _packet_writer.data()) {
        writer->stop();
        _retire(writer);
    }
    _packet_writer.clear();
    stop_media_stream();
    if (current_peer_socket) {
        // The reader closes it once the peer has closed too.
        if (graceful)
            _linger(current_peer_socket);
        else
            current_peer_socket->close();
        current_peer_socket.reset();
    }
}

void Gloamwire::_linger(const std::shared_ptr<PeerSocket>& peer_socket) {
    std::erase_if(_lingering, [](const std::weak_ptr<PeerSocket>& s) { return s.expired(); });
    _lingering.emplace_back(peer_socket);
    const std::weak_ptr<PeerSocket> weak = peer_socket;
    QTimer::singleShot(LINGER_MS, this, [weak] {
        if (const auto socket = weak.lock()) socket->close();
    });
}

void Gloamwire::_close_lingering() {
    for (const std::weak_ptr<PeerSocket>& weak : _lingering)
        if (const auto socket = weak.lock()) socket->close();
    _lingering.clear();
}

void Gloamwire::disconnect_peer() {
    // Hang Up while connecting, or while the callee has not answered, cancels the call.
    const bool calling = _awaiting_answer;
    if (calling) _teardown_connection();
    if ((_cancel_connecting() || calling) && !current_peer_socket) {
        _reset_ui_to_idle();
        status_label->setText(
            QStringLiteral("Status: Call cancelled — listening on port %1").arg(server_port));
        return;
    }
    _teardown_connection();
    _reset_ui_to_idle();
    status_label->setText(QStringLiteral("Status: Disconnected — listening on port %1").arg(server_port));
    append_chat_line(event_chat_line(QStringLiteral("Disconnected")));
}

void Gloamwire::on_connection_lost(const QString& reason) {
    status_label->setText(QStringLiteral("Status: ❌  %1").arg(reason));
    append_chat_line(loss_chat_line(reason));
    _release_connection(ReaderEnd::ENDING_BY_ITSELF);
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
    if (current_peer_socket)
        on_connection_lost(QStringLiteral("Error handling the peer's data: %1").arg(error));
}

void Gloamwire::_reset_ui_to_idle() {
    // While an outbound connect runs, Call stays disabled and Hang Up cancels it.
    connect_button->setEnabled(!_connector);
    disconnect_button->setEnabled(bool(_connector));
    send_button->setEnabled(false);
    peer_nickname = QStringLiteral("Peer");
    _peer_nickname_known = false;
    update_peer_list_display();
    _show_security();
}
