#pragma once

#include <atomic>
#include <memory>

#include <QByteArray>
#include <QString>
#include <QThread>

class PeerSocket;

// The reader thread of one call: turns every packet into a signal and reports, once,
// why reading ended.
class SocketListener : public QThread {
    Q_OBJECT

public:
    explicit SocketListener(std::shared_ptr<PeerSocket> peer_socket, QObject* parent = nullptr);
    void stop();

    std::shared_ptr<PeerSocket> peer_socket;
    std::atomic<bool> running{true};

signals:
    void new_message(const QByteArray& data);
    void new_media(const QByteArray& data);
    void peer_nickname_received(const QByteArray& data);
    void connection_lost(const QString& reason);

protected:
    void run() override;
};
