#pragma once

#include <atomic>
#include <memory>
#include <mutex>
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
    QString peer_address() const;                             // "{ip}:{port}", or "" when it cannot be read
    int local_port() const;                                   // 0 when it cannot be read
    int peek(char* buffer, int size, double timeout_seconds); // bytes peeked; 0 = peer closed
    void set_blocking_no_timeout();

private:
    void _configure();

    // Holds the descriptor open for one read or write; see _users.
    class Use;
    // Reads exactly n bytes into the end of buffer, growing it only by what arrives.
    void _read_into(QByteArray& buffer, std::size_t n);
    bool _enter() const noexcept;
    void _leave() const noexcept;

    const sockets::Handle sock;
    // The open state counts as one user and every thread inside a read or write as one more.
    // close() shuts the connection down at once but the descriptor is closed by whoever brings
    // the count to 0, so no thread ever touches a closed (or reused) descriptor.
    mutable std::atomic<int> _users{1};
    std::atomic<bool> _closed{false};
    std::atomic<double> _timeout_seconds{0.0};
    std::mutex _lock;
    QByteArray _packet; // reused under _lock: one contiguous packet without an allocation each time
};

Q_DECLARE_METATYPE(std::shared_ptr<PeerSocket>)
