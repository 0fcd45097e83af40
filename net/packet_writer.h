#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <QByteArray>
#include <QThread>

#include "net/packet.h"

class PeerSocket;

// Sends the control packets of one call (CHAT, NICKNAME) off the GUI thread, whole and in the
// order posted. Deletes itself when finished.
class PacketWriter : public QThread {
    Q_OBJECT

public:
    // Queued and not yet sent, at most.
    static constexpr int MAX_PACKETS = 256;
    static constexpr qsizetype MAX_BYTES = 8 * 1024 * 1024;

    explicit PacketWriter(std::shared_ptr<PeerSocket> peer_socket, QObject* parent = nullptr);
    ~PacketWriter() override;

    // GUI thread: queues a CHAT or NICKNAME packet; false (nothing queued) when the writer has
    // stopped or the queue is full.
    bool post(DataPacketType type, QByteArray payload);
    // Whether the writer has stopped: told to, or after a send that failed.
    bool stopped();
    // Returns at once; the thread ends after its current send, and what is still queued is dropped.
    void stop();

protected:
    void run() override;

private:
    // Drops what is queued; the caller holds _lock.
    void _drop_queue();

    const std::shared_ptr<PeerSocket> _peer_socket;
    // Guards the queue and its totals; never held while sending.
    std::mutex _lock;
    std::condition_variable _posted;
    std::deque<std::pair<DataPacketType, QByteArray>> _queue;
    qsizetype _queued_bytes = 0;
    bool _stopped = false;
};
