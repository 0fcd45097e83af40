/*
 * Runs a thread that takes queued packets one by one and sends them through the shared socket.
 * Callers change the queue or the stop flag under the lock, then signal the waiting thread. Each
 * control_queued() is matched by one control_done(), whether the packet is sent, fails or is
 * dropped, because media sends wait for that count to reach zero.
 */
#include "net/packet_writer.h"
#include "base/error.h"

#include "base/log.h"
#include "net/peer_socket.h"

PacketWriter::PacketWriter(std::shared_ptr<PeerSocket> peer_socket, QObject* parent)
    : QThread(parent)
    , _peer_socket(std::move(peer_socket))
    , _stopped(!_peer_socket) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

PacketWriter::~PacketWriter() {
    stop();
    wait();
    std::lock_guard guard(_lock);
    _drop_queue(); // never started: nothing else lets go of the socket's pending count
}

bool PacketWriter::post(DataPacketType type, QByteArray payload) {
    if (type == DataPacketType::MEDIA) return false;
    {
        std::lock_guard guard(_lock);
        // A null socket starts out stopped, so it is never used below. With 6 MiB queued, a 2 MiB
        // payload still fits and a larger one is refused.
        if (_stopped || _queue.size() >= std::size_t(MAX_PACKETS) ||
            payload.size() > MAX_BYTES - _queued_bytes)
            return false;
        // Counted before the packet is visible to run(), so its control_done never comes first.
        _peer_socket->control_queued();
        _queued_bytes += payload.size();
        _queue.emplace_back(type, std::move(payload));
    }
    _posted.notify_one();
    return true;
}

bool PacketWriter::stopped() {
    std::lock_guard guard(_lock);
    return _stopped;
}

void PacketWriter::stop() {
    {
        std::lock_guard guard(_lock);
        _stopped = true;
    }
    _posted.notify_one();
}

void PacketWriter::_drop_queue() {
    for (std::size_t i = 0; i < _queue.size(); ++i)
        _peer_socket->control_done();
    _queue.clear();
    _queued_bytes = 0;
}

void PacketWriter::run() {
    for (;;) {
        std::pair<DataPacketType, QByteArray> packet;
        {
            std::unique_lock guard(_lock);
            _posted.wait(guard, [this] { return _stopped || !_queue.empty(); });
            // Stopping wins over a queue that still holds packets.
            if (_stopped) break;
            packet = std::move(_queue.front());
            _queue.pop_front();
            _queued_bytes -= packet.second.size();
        }
        try {
            _peer_socket->send_data(packet.second, packet.first);
            _peer_socket->control_done();
        } catch (const std::exception& e) {
            // This packet has already left the queue, so _drop_queue() will not count it.
            _peer_socket->control_done();
            // The reader sees the connection end and reports the loss.
            log_line(QStringLiteral("Control send error: %1").arg(error_message(e)));
            break;
        }
    }
    std::lock_guard guard(_lock);
    // Set under the same lock as the drop, so no later post() can queue a packet that nobody would
    // send.
    _stopped = true;
    _drop_queue();
}
