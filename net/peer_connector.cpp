#include "net/peer_connector.h"
#include "base/error.h"

#include <utility>

#include "net/peer_socket.h"

PeerConnector::PeerConnector(QString host, int port, double timeout_s, QObject* parent)
    : QThread(parent)
    , _host(std::move(host))
    , _port(port)
    , _timeout_s(timeout_s) {
    qRegisterMetaType<std::shared_ptr<PeerSocket>>();
    qRegisterMetaType<SocketErrorKind>();
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

PeerConnector::~PeerConnector() {
    cancel();
    wait();
}

void PeerConnector::cancel() {
    _cancelled = true;
    _cancel.signal();
}

void PeerConnector::run() {
    std::shared_ptr<PeerSocket> socket;
    SocketErrorKind kind = SocketErrorKind::OSError;
    QString message;
    try {
        sockets::Socket made(sockets::connect_tcp(_host.toStdString(), _port, _timeout_s, &_cancel));
        if (made.get() == sockets::INVALID_HANDLE || _cancelled) return;
        socket = std::make_shared<PeerSocket>(made.get());
        made.release(); // the PeerSocket closes it from here on
    } catch (const SocketError& e) {
        kind = e.kind();
        message = error_message(e);
    } catch (const std::exception& e) {
        message = error_message(e);
    }
    // The verdict is delivered on this object's own thread and checked there once more, so a
    // cancel() made on that thread before delivery drops it; the socket then closes with it.
    QMetaObject::invokeMethod(
        this,
        [this, socket = std::move(socket), kind, message]() mutable {
            if (_cancelled) return;
            if (socket)
                emit connected(std::move(socket));
            else
                emit failed(kind, message);
        },
        Qt::QueuedConnection);
}
