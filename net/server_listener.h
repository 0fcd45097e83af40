#pragma once

#include <atomic>
#include <memory>

#include <QThread>

#include "net/socket_layer.h"

class PeerSocket;

// The accept thread: listens on every IPv4 interface and hands each accepted connection,
// wrapped and configured, to the GUI thread.
class ServerListener : public QThread {
    Q_OBJECT

public:
    explicit ServerListener(int port, QObject* parent = nullptr);
    ~ServerListener() override;
    void stop();

    const int port;
    std::atomic<bool> running{true};

signals:
    void new_connection(std::shared_ptr<PeerSocket> peer_socket);
    // Whether the listening socket could be set up; "" on success, else the failure's text.
    void listen_result(bool ok, const QString& error);

protected:
    void run() override;
};
