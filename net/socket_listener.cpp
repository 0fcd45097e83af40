#include "net/socket_listener.h"
#include "base/error.h"

#include <utility>

#include "base/log.h"
#include "net/net_error.h"
#include "net/peer_socket.h"

SocketListener::SocketListener(std::shared_ptr<PeerSocket> peer_socket, QObject* parent)
    : QThread(parent)
    , peer_socket(std::move(peer_socket)) {}

void SocketListener::stop() {
    running = false;
}

void SocketListener::run() {
    log_line("SocketListener: started");
    try {
        while (running) {
            auto [type, payload] = peer_socket->receive_data();
            // Emitted even when stop came while this packet was on its way.
            switch (type) {
            case DataPacketType::CHAT:
                emit new_message(payload);
                break;
            case DataPacketType::MEDIA:
                emit new_media(payload);
                break;
            case DataPacketType::NICKNAME:
                emit peer_nickname_received(payload);
                break;
            }
        }
    } catch (const SocketError& e) {
        // A stalled send shut the connection down: that, not how this read ended, is the cause.
        const QString kind = peer_socket->send_stalled() ? QStringLiteral("the peer stopped receiving")
                                                         : QString::fromUtf8(name(e.kind()));
        emit connection_lost("Connection lost: " + kind);
    } catch (const std::exception& e) {
        if (running) emit connection_lost("Listener error: " + error_message(e));
    }
    log_line("SocketListener: stopped");
}
