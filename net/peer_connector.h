#pragma once

#include <atomic>
#include <memory>

#include <QMetaType>
#include <QString>
#include <QThread>

#include "net/net_error.h"
#include "net/socket_layer.h"

class PeerSocket;

// One outbound connect, name lookup included, off the GUI thread. Deletes itself when finished.
class PeerConnector : public QThread {
    Q_OBJECT

public:
    PeerConnector(QString host, int port, double timeout_s, QObject* parent = nullptr);
    ~PeerConnector() override;
    // Any thread; returns at once. Afterwards nothing more is emitted, and a connection made
    // meanwhile is closed.
    void cancel();

signals:
    // Both are emitted on the thread this object lives on, so a cancel() there beforehand
    // always wins.
    void connected(std::shared_ptr<PeerSocket> peer_socket); // configured
    // kind TimeoutError, ConnectionRefusedError or another; message is the failure's text.
    void failed(SocketErrorKind kind, const QString& message);

protected:
    void run() override;

private:
    const QString _host;
    const int _port;
    const double _timeout_s;
    std::atomic<bool> _cancelled{false};
    sockets::WakeUp _cancel;
};

Q_DECLARE_METATYPE(SocketErrorKind)
