#pragma once

#include <memory>
#include <utility>

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QString>

#include "net/packet.h"
#include "net/socket_layer.h"

// One connected TCP socket of a call: sends whole packets under _lock, reads whole packets,
// and closes so that no thread inside a read or write ever touches a closed descriptor.
class PeerSocket {
public:
    // Takes ownership of a connected socket and configures it.
    explicit PeerSocket(sockets::Handle connected);
    ~PeerSocket();
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    void send_data(QByteArrayView data, DataPacketType packet_type);
    QByteArray recv_all(std::size_t n);
    std::pair<DataPacketType, QByteArray> receive_data();
    // Shuts both directions down, then closes; harmless when repeated.
    void close();
    // Shuts both directions down without closing, so blocked reads and sends fail at once.
    void shutdown();
    bool is_open() const;

    // For probe screening of an inbound connection.
    QString peer_address() const;            // "{ip}:{port}", or "" when it cannot be read
    int local_port() const;                  // 0 when it cannot be read
    int peek(char* buffer, int size, double timeout_seconds); // bytes peeked; 0 = peer closed
    void set_blocking_no_timeout();

private:
    void _configure();
    // ... implementation state (descriptor and its in-use guard) ...
};

Q_DECLARE_METATYPE(std::shared_ptr<PeerSocket>)
