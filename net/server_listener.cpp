#include "net/server_listener.h"
#include "base/error.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "net/net_error.h"
#include "net/peer_socket.h"

namespace {
constexpr int BACKLOG = 5;
constexpr double ACCEPT_WAIT_S = 1.0;
} // namespace

ServerListener::ServerListener(int port, QObject* parent)
    : QThread(parent)
    , port(port) {
    qRegisterMetaType<std::shared_ptr<PeerSocket>>();
}

ServerListener::~ServerListener() {
    // Normally deleted after finishing; if not, the loop notices within its accept wait.
    stop();
    wait();
}

void ServerListener::stop() {
    // The accept thread owns the listening socket and closes it itself when it leaves its loop,
    // so this never races a wait on that descriptor.
    running = false;
}

void ServerListener::run() {
    // Owned by this thread alone and closed when it leaves run().
    sockets::Socket server_socket;
    try {
        server_socket = sockets::Socket(sockets::listen_tcp("0.0.0.0", port, BACKLOG));
    } catch (const std::exception& e) {
        const QString error = error_message(e);
        log_line("Server error: " + error);
        emit listen_result(false, error);
        return;
    }
    log_line(QStringLiteral("✓ Server listening on port %1").arg(port));
    emit listen_result(true, QString());

    while (running) {
        try {
            const sockets::Wait ready = sockets::wait_readable(server_socket.get(), ACCEPT_WAIT_S);
            if (ready == sockets::Wait::TimedOut) continue;
            if (ready == sockets::Wait::Failed) throw last_socket_error();
            std::string peer;
            sockets::Socket accepted(sockets::accept_connection(server_socket.get(), &peer));
            log_line("Incoming connection from " + QString::fromStdString(peer));
            // Configures the connection here, on this thread; ownership leaves with the signal.
            auto peer_socket = std::make_shared<PeerSocket>(accepted.get());
            accepted.release(); // the PeerSocket closes it from here on
            emit new_connection(std::move(peer_socket));
        } catch (const std::exception& e) {
            if (running) log_line("Accept error: " + error_message(e));
        }
    }
}
