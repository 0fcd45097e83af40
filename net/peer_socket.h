#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QString>

#include "net/noise.h"
#include "net/packet.h"
#include "net/socket_layer.h"

namespace glw::secure {
class RecordPool;
}

// A send that moves nothing for this long means the peer stopped receiving.
inline constexpr double SEND_STALL_LIMIT_S = 10.0;
// How long a read that found the end waits for a send still inside a packet to leave.
inline constexpr double SEND_SETTLE_S = 2.0;
// Keep-alive, for a call in which neither side sends: the first probe after this much silence,
// then one each interval, and the connection is dropped when the count of them go unanswered.
inline constexpr int KEEPALIVE_IDLE_S = 10;
inline constexpr int KEEPALIVE_INTERVAL_S = 2;
inline constexpr int KEEPALIVE_COUNT = 8;
// Sent data unacknowledged for this long (a peer gone without a word) drops the connection.
// Linux also gives up keep-alive by it rather than by the count (once a probe is out), so it is
// the same sum: an idle call and a busy one notice a vanished peer alike.
inline constexpr int USER_TIMEOUT_MS = (KEEPALIVE_IDLE_S + KEEPALIVE_COUNT * KEEPALIVE_INTERVAL_S) * 1000;
// Windows sends this many probes whatever the count says.
inline constexpr int WINDOWS_KEEPALIVE_PROBES = 10;
// A vanished peer is noticed within 30 s, idle or not, wherever this runs.
static_assert(USER_TIMEOUT_MS <= 30000);
static_assert(KEEPALIVE_IDLE_S + WINDOWS_KEEPALIVE_PROBES * KEEPALIVE_INTERVAL_S <= 30);

// One connected TCP socket of a call: sends whole packets under _lock, reads whole packets,
// and closes so that no thread inside a read or write ever touches a closed descriptor.
class PeerSocket {
public:
    // Takes ownership of a connected socket and configures it.
    explicit PeerSocket(sockets::Handle connected);
    ~PeerSocket();
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    // A MEDIA packet waits until no control packet queued before it is pending (see
    // control_queued). A send that makes no progress for the stall limit marks the socket as
    // stalled, shuts it down and fails.
    void send_data(QByteArrayView data, DataPacketType packet_type);
    QByteArray recv_all(std::size_t n);
    // Judges the header before reading on: an invalid type is a ProtocolError and a length
    // above max_payload(type) a PacketTooLarge, both without reading any of the payload.
    std::pair<DataPacketType, QByteArray> receive_data();
    // Shuts both directions down, then closes; harmless when repeated.
    void close();
    // Shuts both directions down without closing, so blocked reads and sends fail at once.
    void shutdown();
    // A hang-up: ends the sending direction once the packet being sent, if any, is whole, so
    // the peer reads a clean end of the stream; later sends fail. Never waits.
    void finish_sending();
    // Drops what the peer still sends until it closes, fails or limit_s passes, then closes:
    // closing with unread data would reset a connection whose end the peer has not read yet.
    void drain_and_close(double limit_s);
    bool is_open() const;

    // What the system holds written but not yet sent; -1 where it cannot tell or once closed.
    long long unsent_bytes() const;

    // Whether a send gave up because the peer stopped receiving.
    bool send_stalled() const;
    // SEND_STALL_LIMIT_S unless changed here (tests use a shorter one).
    void set_send_stall_limit(double seconds);
    // Tests only: runs on the sending thread between a failed write and the failure's record,
    // the moment a read may find the end of the stream before the reason for it.
    void set_send_failure_pause(std::function<void()> pause) { _send_failure_pause = std::move(pause); }
    // Tests only, set before any send: runs on the sending thread just before it takes the send
    // lock, so a test knows a send is queued behind the one holding it.
    void set_before_send_lock(std::function<void(DataPacketType)> hook) {
        _before_send_lock = std::move(hook);
    }
    // Tests only, any thread: runs under the waiters' lock each time wait_until finds its
    // condition false, or a read that found the end starts waiting for a send in flight.
    void set_on_wait(std::function<void()> hook);

    // A control packet (CHAT, NICKNAME) was queued for this socket, and later sent or dropped.
    // Keeps a control packet ahead of every MEDIA packet whose send starts after it was queued.
    void control_queued();
    void control_done();

    // A wait on another thread that the end of this connection ends too: blocks until ready()
    // holds or the socket is shut down or closed, and returns ready()'s last answer. ready() is
    // checked under the lock wake_waiters() takes, so a change made before it is never missed.
    bool wait_until(const std::function<bool()>& ready);
    void wake_waiters();

    // Protection. From await_protection() until protect() or stay_plain(), send_data waits:
    // nothing of the call leaves before the handshake has decided how it travels. A shutdown
    // ends the wait with a failure.
    void await_protection();
    // Installs both directions' cipher states; every byte sent or read from here on is a
    // record. The reading thread calls it, after the last handshake message.
    void protect(glw::noise::CipherState send, glw::noise::CipherState receive);
    void stay_plain();
    bool is_protected() const { return _protected.load(); }
    // The negotiation's own bytes, whole and unprotected, whatever await_protection says.
    void send_raw(QByteArrayView bytes);
    // Reading thread: exactly n bytes as they arrive, unprotected; a HandshakeTimeout once
    // deadline_s has passed.
    QByteArray read_raw(std::size_t n, double deadline_s);
    // What screening found as the first packet: a caller's offer of protection, or empty.
    void set_offer(QByteArray offer) { _offer = std::move(offer); }
    const QByteArray& offer() const { return _offer; }

    // For probe screening of an inbound connection.
    QString peer_address() const;                             // "{ip}:{port}", or "" when it cannot be read
    int local_port() const;                                   // 0 when it cannot be read
    int peek(char* buffer, int size, double timeout_seconds); // bytes peeked; 0 = peer closed
    // No receive time-out from here on; the send stall bound stays.
    void set_blocking_no_timeout();
    // For the accept thread's poll while it alone holds the connection.
    sockets::Handle poll_handle() const { return _sock; }

private:
    void _configure();

    // Holds the descriptor open for one read or write; see _users.
    class Use;
    // Reads exactly n bytes into the end of buffer. It grows geometrically but never more than
    // one step past what has arrived, so a claimed length is not trusted with memory. The end
    // of the stream before the first byte of a packet is the peer's clean close.
    void _read_into(QByteArray& buffer, std::size_t n, bool packet_start = false);
    void _read_raw_into(QByteArray& buffer, std::size_t n, bool packet_start = false);
    // Protected: opens the next record, straight into the end of into when it holds no more
    // than wanted bytes (true), else in the inbox for _read_into to take from (false). Throws
    // IntegrityError.
    bool _next_record(bool packet_start, QByteArray* into, std::size_t wanted);
    // Protected, for a packet that still wants several records: hands every record it wants
    // wholly to the reading pool as it arrives, reading on meanwhile, into the end of buffer
    // up to target bytes; false when the next record is not one of those (nothing taken).
    // Throws IntegrityError.
    bool _open_in_parallel(QByteArray& buffer, std::size_t target);
    // Sends what seal_records handed to the pool, each run of records as soon as it is sealed.
    void _write_sealed(glw::secure::RecordPool& pool, std::size_t plaintext);
    // One read of what has arrived, into the inbox's free end, at most limit bytes.
    void _fill_inbox(bool packet_start, std::size_t limit = std::size_t(-1));
    // One read of at most want bytes: how many came, or the end or failure as an error.
    // packet_start: the end of the stream here is the peer's clean close.
    std::size_t _receive_some(char* into, std::size_t want, bool packet_start);
    // Header then data, completely, under _lock.
    void _write_locked(QByteArrayView header, QByteArrayView data);
    void _finish_if_idle();
    bool _enter() const noexcept;
    void _leave() const noexcept;
    // Marks the socket stalled and shuts it down, so the reader ends and reports why.
    [[noreturn]] void _stall();
    void _wait_for_control();
    void _await_send_in_flight();
    // Until the socket has something to read (data, the end, a failure): true, or until
    // close(), shutdown() or a stall ended it: false. Throws TimeoutError once the receive
    // time-out passes.
    // `failed`: the wait saw an error condition on the socket.
    bool _await_readable(bool* failed);

    const sockets::Handle _sock;
    // The open state counts as one user and every thread inside a read or write as one more.
    // close() shuts the connection down at once but the descriptor is closed by whoever brings
    // the count to 0, so no thread ever touches a closed (or reused) descriptor.
    mutable std::atomic<int> _users{1};
    std::atomic<bool> _closed{false};
    std::atomic<bool> _shut_down{false};
    std::atomic<bool> _send_stalled{false};
    std::atomic<bool> _finishing{false};
    // The kernel reports a connection's time-out or reset once, to whichever call comes first:
    // when a send took it, a read that then finds only the end of the stream reports it.
    std::atomic<int> _send_failure_code{0};
    // A send that took the report may not have stored it yet when the read finds the end: the
    // reader then waits a moment for that send to leave (see _await_send_in_flight).
    std::atomic<bool> _sending{false};
    std::atomic<unsigned> _sends_left{0};
    std::atomic<bool> _reader_waiting{false};
    std::function<void()> _send_failure_pause;
    std::function<void(DataPacketType)> _before_send_lock;
    std::function<void()> _on_wait; // under _wait_lock
    std::atomic<double> _timeout_seconds{0.0};
    std::atomic<double> _stall_limit_s{SEND_STALL_LIMIT_S};
    // Signalled once by close(), shutdown() and a stall. A thread already inside recv() is not
    // woken by shutdown() everywhere (Winsock does not promise it and Wine does not do it), so
    // a read waits on this and the socket together and only then calls recv().
    sockets::WakeUp _ended;
    std::mutex _lock;
    // Waits that the shutdown ends: MEDIA sends wait on _woken until no control packet queued
    // before them is pending, and wait_until's callers for their own condition.
    std::mutex _wait_lock;
    std::condition_variable _woken;
    int _pending_control = 0; // control packets queued and not yet sent, under _wait_lock
    // The reading thread's buffer for large payloads, handed out shared and reused once the
    // caller has let go of it: fresh memory for every large packet costs a page fault a page.
    QByteArray _read_buffer;

    std::atomic<bool> _protection_pending{false};
    std::atomic<bool> _protected{false};
    // Under _lock, with the buffer the records are sealed into.
    std::optional<glw::noise::CipherState> _send_cipher;
    QByteArray _sealed;
    // Made at the first packet of several records, and then under _lock like the cipher; the
    // reading one is the reading thread's. Null where no core is to spare.
    std::unique_ptr<glw::secure::RecordPool> _send_pool;
    std::unique_ptr<glw::secure::RecordPool> _receive_pool;
    // The reading thread's: its cipher state and the inbox, which holds records as they
    // arrived from _inbox_at to _inbox_end, and the opened one's plaintext not yet taken from
    // _plain_at to _plain_end.
    std::optional<glw::noise::CipherState> _receive_cipher;
    QByteArray _inbox;
    qsizetype _inbox_at = 0;
    qsizetype _inbox_end = 0;
    qsizetype _plain_at = 0;
    qsizetype _plain_end = 0;
    std::optional<std::chrono::steady_clock::time_point> _read_deadline;
    QByteArray _offer;
};

Q_DECLARE_METATYPE(std::shared_ptr<PeerSocket>)
