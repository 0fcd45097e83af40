#include "app/gloamwire.h"

#include <QLabel>

#include "net/peer_socket.h"
#include "net/server_listener.h"

void Gloamwire::start_server() {
    if (server_listener && server_listener->isRunning()) {
        server_listener->stop();
        server_listener->wait(2000);
    }
    auto* listener = new ServerListener(server_port);
    connect(listener, &QThread::finished, listener, &QObject::deleteLater);
    connect(listener, &ServerListener::new_connection, this, &Gloamwire::handle_incoming_connection);
    server_listener = listener;
    listener->start();
    status_label->setText(QStringLiteral("Status: Listening on port %1 — awaiting peer…").arg(server_port));
}

// PLACEHOLDER: the rest of the call lifecycle. Until then an accepted connection is closed.
void Gloamwire::restart_server() {}
void Gloamwire::handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket) { peer_socket->close(); }
void Gloamwire::connect_to_peer() {}
void Gloamwire::_finalize_connection(std::shared_ptr<PeerSocket>, const QString&) {}
void Gloamwire::_teardown_connection() {}
void Gloamwire::disconnect_peer() {}
void Gloamwire::on_connection_lost(const QString&) {}
void Gloamwire::_reset_ui_to_idle() {}
