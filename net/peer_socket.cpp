#include "net/peer_socket.h"
#include "base/error.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "net/net_error.h"
#include "net/record_pool.h"
#include "net/secure_channel.h"

namespace {

constexpr double CONFIGURED_TIMEOUT_S = 3600.0;
constexpr int BUFFER_BYTES = 8 * 1024 * 1024;
constexpr std::size_t READ_PIECE = 65536;
constexpr std::size_t INBOX_BYTES = 4 * (glw::secure::FRAME_HEADER + glw::secure::MAX_RECORD);
// A packet of this many records or more is sealed and opened on a few threads; a smaller one
// is not worth the hand-over.
constexpr std::size_t PARALLEL_RECORDS = 3;
// Records in flight to the reading pool stay where they arrived, so its inbox holds many, and
// is read a few records at a time, so the first are handed out while the rest come in.
constexpr std::size_t PARALLEL_INBOX_BYTES = 32 * (glw::secure::FRAME_HEADER + glw::secure::MAX_RECORD);
// A smaller record costs more to hand over than to open.
constexpr std::size_t POOLED_RECORD = 4096;
constexpr std::size_t PARALLEL_READ = 2 * (glw::secure::FRAME_HEADER + glw::secure::MAX_RECORD);
// Sealed records go out a few at a time: each system call sends enough to be worth it, and the
// first leave while the pool seals the rest.
constexpr std::size_t WRITE_RECORDS = 8;

std::unique_ptr<glw::secure::RecordPool> make_pool(glw::secure::RecordPool::Kind kind,
                                                   const glw::noise::CipherState& cipher) {
    const int workers = glw::secure::RecordPool::default_workers();
    if (workers == 0) return nullptr;
    return std::make_unique<glw::secure::RecordPool>(kind, cipher, workers);
}

// Waits for the pool's records before whatever they point into moves or goes away, also when
// an error leaves early.
struct Settle {
    glw::secure::RecordPool* pool;
    ~Settle() {
        if (pool) pool->finish();
    }
};

SocketError closed_error() {
    return SocketError(SocketErrorKind::ConnectionError, 0, "Socket is closed");
}

} // namespace

class PeerSocket::Use {
public:
    explicit Use(PeerSocket& owner)
        : _owner(owner) {
        if (!_owner._enter()) throw closed_error();
    }
    ~Use() { _owner._leave(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    PeerSocket& _owner;
};

PeerSocket::PeerSocket(sockets::Handle connected)
    : _sock(connected) {
    sockets::prevent_sigpipe(_sock);
    _configure();
}

PeerSocket::~PeerSocket() {
    close();
}

bool PeerSocket::_enter() const noexcept {
    // Never step up from 0: the descriptor is already closed then.
    int users = _users.load();
    do {
        if (users == 0) return false;
    } while (!_users.compare_exchange_weak(users, users + 1));
    if (_closed.load()) {
        _leave();
        return false;
    }
    return true;
}

void PeerSocket::_leave() const noexcept {
    if (_users.fetch_sub(1) == 1) sockets::close(_sock);
}

void PeerSocket::_configure() {
    try {
        sockets::set_receive_timeout(_sock, CONFIGURED_TIMEOUT_S);
        _timeout_seconds = CONFIGURED_TIMEOUT_S;
        // Where a write blocks anyway (Winsock), it gives up after the stall limit.
        sockets::set_send_timeout(_sock, _stall_limit_s.load());
        sockets::set_option(_sock, sockets::Option::NoDelay, 1);
        // The send buffer holds what may wait unsent while the peer is slow; a size set now
        // still takes effect. The receive side is left to the system's tuning, which a size set
        // after the handshake would turn off without widening the window it agreed.
        sockets::set_option(_sock, sockets::Option::SendBuffer, BUFFER_BYTES);
        const int send_buffer = sockets::get_option(_sock, sockets::Option::SendBuffer);
        sockets::set_option(_sock, sockets::Option::KeepAlive, 1);
        if (sockets::option_supported(sockets::Option::KeepIdle))
            sockets::set_option(_sock, sockets::Option::KeepIdle, KEEPALIVE_IDLE_S);
        if (sockets::option_supported(sockets::Option::KeepInterval))
            sockets::set_option(_sock, sockets::Option::KeepInterval, KEEPALIVE_INTERVAL_S);
        if (sockets::option_supported(sockets::Option::KeepCount))
            sockets::set_option(_sock, sockets::Option::KeepCount, KEEPALIVE_COUNT);
#ifdef _WIN32
        sockets::set_keepalive_vals(_sock, true, KEEPALIVE_IDLE_S * 1000UL, KEEPALIVE_INTERVAL_S * 1000UL);
#endif
        // Keep-alive only probes an idle connection; data in flight to a vanished peer would
        // otherwise be retransmitted for a quarter of an hour.
        if (sockets::option_supported(sockets::Option::UserTimeout))
            sockets::set_option(_sock, sockets::Option::UserTimeout, USER_TIMEOUT_MS);
        log_line(QStringLiteral("PeerSocket: configured (send buffer %1 KB, keepalive, 1hr timeout)")
                     .arg(send_buffer / 1024));
    } catch (const std::exception& e) {
        log_line(QString::fromUtf8("PeerSocket: config warning — ") + error_message(e));
    }
}

void PeerSocket::send_data(QByteArrayView data, DataPacketType packet_type) {
    const QByteArray header = encode_header(packet_type, std::uint64_t(data.size()));
    if (_protection_pending.load()) {
        std::unique_lock guard(_wait_lock);
        _woken.wait(guard, [this] { return !_protection_pending.load() || _shut_down.load(); });
        if (_protection_pending.load()) throw closed_error();
    }
    if (packet_type == DataPacketType::MEDIA) _wait_for_control();

    // Whoever holds the lock when a hang-up comes ends the sending direction as it leaves.
    struct FinishAfter {
        PeerSocket& owner;
        ~FinishAfter() {
            if (owner._finishing.load()) owner._finish_if_idle();
        }
    } finish_after{*this};
    if (_before_send_lock) _before_send_lock(packet_type);
    std::lock_guard guard(_lock);
    if (_finishing.load()) throw closed_error();
    Use use(*this);
    // Left before the lock is released, and after a failure's code is stored.
    struct InFlight {
        PeerSocket& owner;
        explicit InFlight(PeerSocket& o)
            : owner(o) {
            owner._sending = true;
        }
        ~InFlight() {
            owner._sending = false;
            ++owner._sends_left;
            if (owner._reader_waiting.load()) owner.wake_waiters();
        }
    } in_flight{*this};
    if (_send_cipher) {
        _sealed.resize(0); // keeps the capacity
        const std::size_t plaintext = std::size_t(header.size() + data.size());
        glw::secure::RecordPool* pool = nullptr;
        if (glw::secure::record_count(plaintext) >= PARALLEL_RECORDS) {
            if (!_send_pool) _send_pool = make_pool(glw::secure::RecordPool::Kind::SEAL, *_send_cipher);
            pool = _send_pool.get();
        }
        // A large packet's header is a record of its own: the reader then opens the header
        // alone by itself, and every record of the payload is one it can hand to its pool.
        const bool sealed = pool ? glw::secure::seal_records(*_send_cipher, {}, header, _sealed) &&
                                       glw::secure::seal_records(*_send_cipher, {}, data, _sealed, pool)
                                 : glw::secure::seal_records(*_send_cipher, header, data, _sealed);
        if (!sealed) {
            if (pool) pool->finish();
            throw SocketError(SocketErrorKind::ConnectionError, 0, "The connection's keys are used up");
        }
        if (pool)
            _write_sealed(*pool, std::size_t(data.size()));
        else
            _write_locked({}, _sealed);
        return;
    }
    _write_locked(header, data);
}

void PeerSocket::_write_sealed(glw::secure::RecordPool& pool, std::size_t plaintext) {
    Settle settle{&pool};
    const std::size_t records = glw::secure::record_count(plaintext);
    // What comes before the records is sealed already, and so is the first of them.
    const std::size_t before = std::size_t(_sealed.size()) - glw::secure::sealed_end(records, plaintext);
    std::size_t ready = 1, written = 0;
    for (;;) {
        const std::size_t end = before + glw::secure::sealed_end(ready, plaintext);
        _write_locked({}, QByteArrayView(_sealed).sliced(qsizetype(written), qsizetype(end - written)));
        written = end;
        if (ready == records) return;
        ready = 1 + pool.wait_leading(std::min(records - 1, ready - 1 + WRITE_RECORDS));
        if (pool.failed())
            throw SocketError(SocketErrorKind::ConnectionError, 0, "A record could not be sealed");
    }
}

void PeerSocket::send_raw(QByteArrayView bytes) {
    std::lock_guard guard(_lock);
    Use use(*this);
    _write_locked({}, bytes);
}

void PeerSocket::_write_locked(QByteArrayView header, QByteArrayView data) {
    // Header and payload leave in one gathered write per system call: the packet is one unit
    // under the lock, and the payload is not copied first.
    using Clock = std::chrono::steady_clock;
    const std::chrono::duration<double> limit(_stall_limit_s.load());
    auto last_progress = Clock::now();
    const std::size_t header_size = std::size_t(header.size());
    const std::size_t data_size = std::size_t(data.size());
    const std::size_t total = header_size + std::size_t(data.size());
    std::size_t done = 0;
    while (done < total) {
        // Only what fits now: a write that waited for room itself would hide when the peer
        // last took something.
        const long long sent =
            done < header_size
                ? sockets::send_pair(_sock, header.data() + done, header_size - done, data.data(), data_size,
                                     false)
                : sockets::send_some(_sock, data.data() + (done - header_size), total - done, false);
        if (sent > 0) {
            done += std::size_t(sent);
            last_progress = Clock::now();
            continue;
        }
        if (sent < 0) {
            const int code = sockets::last_error();
            if (!sockets::is_interrupted(code) && !sockets::is_send_timeout(code)) {
                if (_send_failure_pause) _send_failure_pause();
                const SocketErrorKind kind = sockets::error_kind(code);
                if (kind == SocketErrorKind::TimeoutError || kind == SocketErrorKind::ConnectionResetError)
                    _send_failure_code = code;
                throw socket_error_from_code(code);
            }
        }
        // No room: wait for some, until the stall limit counted from the last progress.
        const double left = std::chrono::duration<double>(limit - (Clock::now() - last_progress)).count();
        if (left <= 0) _stall();
        if (sockets::wait_writable(_sock, left) == sockets::Wait::Failed) throw last_socket_error();
    }
}

void PeerSocket::finish_sending() {
    _finishing = true;
    _finish_if_idle();
}

void PeerSocket::_finish_if_idle() {
    // A sender inside a packet holds the lock and does this itself when it leaves.
    if (!_lock.try_lock()) return;
    if (_enter()) {
        sockets::shutdown_send(_sock);
        _leave();
    }
    _lock.unlock();
}

void PeerSocket::drain_and_close(double limit_s) {
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_s));
    try {
        Use use(*this);
        std::vector<char> scratch(READ_PIECE);
        while (true) {
            const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (left <= 0) break;
            // A zero time-out would mean none at all.
            sockets::set_receive_timeout(_sock, std::max(left, 0.001));
            const long long got = sockets::recv_some(_sock, scratch.data(), scratch.size());
            if (got > 0) continue;
            if (got < 0 && sockets::is_interrupted(sockets::last_error())) continue;
            break;
        }
    } catch (const SocketError&) {
        // Closed meanwhile, or the time-out could not be set: close all the same.
    }
    close();
}

void PeerSocket::_stall() {
    _send_stalled = true;
    _shut_down = true;
    _ended.signal();
    sockets::shutdown_both(_sock);
    wake_waiters();
    throw SocketError(SocketErrorKind::TimeoutError, 0, "The peer stopped receiving");
}

bool PeerSocket::send_stalled() const {
    return _send_stalled.load();
}

void PeerSocket::set_send_stall_limit(double seconds) {
    Use use(*this);
    sockets::set_send_timeout(_sock, seconds);
    _stall_limit_s = seconds;
}

void PeerSocket::control_queued() {
    std::lock_guard guard(_wait_lock);
    ++_pending_control;
}

void PeerSocket::control_done() {
    {
        std::lock_guard guard(_wait_lock);
        if (_pending_control > 0) --_pending_control;
    }
    _woken.notify_all();
}

void PeerSocket::wake_waiters() {
    // Taking the lock orders this after a waiter's check, so the notification is not lost.
    { std::lock_guard guard(_wait_lock); }
    _woken.notify_all();
}

bool PeerSocket::wait_until(const std::function<bool()>& ready) {
    std::unique_lock guard(_wait_lock);
    _woken.wait(guard, [&] {
        const bool done = ready() || _shut_down.load();
        if (!done && _on_wait) _on_wait();
        return done;
    });
    return ready();
}

void PeerSocket::set_on_wait(std::function<void()> hook) {
    std::lock_guard guard(_wait_lock);
    _on_wait = std::move(hook);
}

void PeerSocket::_wait_for_control() {
    std::unique_lock guard(_wait_lock);
    _woken.wait(guard, [this] { return _pending_control == 0 || _shut_down.load(); });
}

void PeerSocket::_await_send_in_flight() {
    // A time-out or reset wakes a waiting send at once, so the wait is short when it matters;
    // the bound only holds back a real hang-up met by a send the peer no longer reads.
    if (!_sending.load()) return;
    _reader_waiting = true;
    const unsigned left_before = _sends_left.load();
    {
        std::unique_lock guard(_wait_lock);
        if (_on_wait) _on_wait();
        _woken.wait_for(guard, std::chrono::duration<double>(SEND_SETTLE_S), [&] {
            return !_sending.load() || _sends_left.load() != left_before || _send_failure_code.load() != 0;
        });
    }
    _reader_waiting = false;
}

QByteArray PeerSocket::recv_all(std::size_t n) {
    QByteArray buffer;
    _read_into(buffer, n);
    return buffer;
}

void PeerSocket::_read_into(QByteArray& buffer, std::size_t n, bool packet_start) {
    if (!_receive_cipher) {
        _read_raw_into(buffer, n, packet_start);
        return;
    }
    const std::size_t target = std::size_t(buffer.size()) + n;
    while (std::size_t(buffer.size()) < target) {
        const std::size_t wanted = target - std::size_t(buffer.size());
        if (_plain_at == _plain_end) {
            if (wanted >= PARALLEL_RECORDS * glw::secure::MAX_RECORD_PLAINTEXT &&
                !(packet_start && wanted == n) && _open_in_parallel(buffer, target))
                continue;
            // A record wholly wanted opens straight into the caller's buffer: no copy after.
            if (_next_record(packet_start && wanted == n, &buffer, wanted)) continue;
        }
        const qsizetype take = std::min<qsizetype>(_plain_end - _plain_at, qsizetype(wanted));
        buffer.append(_inbox.constData() + _plain_at, take);
        _plain_at += take;
    }
}

bool PeerSocket::_next_record(bool packet_start, QByteArray* into, std::size_t wanted) {
    using glw::secure::FRAME_HEADER;
    Use use(*this);
    if (_inbox_at == _inbox_end) _inbox_at = _inbox_end = 0;
    while (_inbox_end - _inbox_at < qsizetype(FRAME_HEADER))
        _fill_inbox(packet_start && _inbox_at == _inbox_end);
    const std::size_t length = glw::secure::record_length(_inbox.constData() + _inbox_at);
    if (length == 0) throw glw::secure::IntegrityError();
    const qsizetype whole = qsizetype(FRAME_HEADER + length);
    if (_inbox_at + whole > _inbox.size()) {
        // Room for the whole record: what has arrived of it moves to the front.
        const qsizetype have = _inbox_end - _inbox_at;
        std::memmove(_inbox.data(), _inbox.constData() + _inbox_at, std::size_t(have));
        _inbox_at = 0;
        _inbox_end = have;
    }
    while (_inbox_end - _inbox_at < whole)
        _fill_inbox(false);
    char* ciphertext = _inbox.data() + _inbox_at + qsizetype(FRAME_HEADER);
    const std::size_t plain = length - glw::noise::TAGLEN;
    _inbox_at += whole;
    if (plain <= wanted) {
        const qsizetype at = into->size();
        into->resize(at + qsizetype(plain));
        if (!glw::secure::open_record(*_receive_cipher, ciphertext, length, into->data() + at))
            throw glw::secure::IntegrityError();
        return true;
    }
    if (!glw::secure::open_record(*_receive_cipher, ciphertext, length)) throw glw::secure::IntegrityError();
    _plain_at = ciphertext - _inbox.constData();
    _plain_end = _plain_at + qsizetype(plain);
    return false;
}

bool PeerSocket::_open_in_parallel(QByteArray& buffer, std::size_t target) {
    using glw::secure::FRAME_HEADER;
    using glw::secure::MAX_RECORD;
    if (!_receive_pool) _receive_pool = make_pool(glw::secure::RecordPool::Kind::OPEN, *_receive_cipher);
    glw::secure::RecordPool* pool = _receive_pool.get();
    if (!pool) return false;
    Use use(*this);
    if (_inbox.size() < qsizetype(PARALLEL_INBOX_BYTES)) {
        QByteArray larger(qsizetype(PARALLEL_INBOX_BYTES), Qt::Uninitialized);
        const qsizetype have = _inbox_end - _inbox_at;
        std::memcpy(larger.data(), _inbox.constData() + _inbox_at, std::size_t(have));
        _inbox = std::move(larger);
        _inbox_at = 0;
        _inbox_end = have;
    }
    // Nothing is in flight yet: the cheapest moment to make room for the whole packet (with its
    // records' headers and tags, well under 1/64 of it) behind what has arrived, rather than
    // wait for the pool in the middle of it.
    const std::size_t room = std::size_t(_inbox.size() - _inbox_at);
    const std::size_t left = target - std::size_t(buffer.size());
    if (room < std::min(std::size_t(_inbox.size()), left + left / 64 + FRAME_HEADER + MAX_RECORD)) {
        const qsizetype have = _inbox_end - _inbox_at;
        std::memmove(_inbox.data(), _inbox.constData() + _inbox_at, std::size_t(have));
        _inbox_at = 0;
        _inbox_end = have;
    }
    Settle settle{pool};
    const auto finish = [&] {
        if (!pool->finish()) throw glw::secure::IntegrityError();
    };
    const std::size_t start = std::size_t(buffer.size());
    for (;;) {
        // Every record that has arrived whole and that the packet wants whole goes to the pool.
        while (_inbox_end - _inbox_at >= qsizetype(FRAME_HEADER)) {
            const std::size_t length = glw::secure::record_length(_inbox.constData() + _inbox_at);
            if (length == 0) throw glw::secure::IntegrityError();
            const std::size_t plain = length - glw::noise::TAGLEN;
            const std::size_t end = std::size_t(buffer.size());
            // One that reaches into the next packet is for the reader to take a part of.
            if (end + plain > target) {
                finish();
                return end > start;
            }
            if (_inbox_end - _inbox_at < qsizetype(FRAME_HEADER + length)) break;
            // A resize past the room would move the buffer under the records in flight: they
            // finish first. It grows as the raw path's does, never far past what has arrived.
            if (std::size_t(buffer.capacity() - buffer.data_ptr().freeSpaceAtBegin()) < end + plain) {
                finish();
                buffer.reserve(qsizetype(std::min(target, std::max(2 * end, end + plain + READ_PIECE))));
            }
            const std::optional<std::uint64_t> nonce = _receive_cipher->take_nonces(1);
            if (!nonce) throw glw::secure::IntegrityError();
            buffer.resize(qsizetype(end + plain));
            const glw::secure::RecordPool::Job job{
                *nonce, reinterpret_cast<std::uint8_t*>(buffer.data() + end),
                reinterpret_cast<const std::uint8_t*>(_inbox.constData() + _inbox_at + FRAME_HEADER), length};
            // The packet's last record the reader opens itself: it has nothing else to do, and
            // a hand-over would only add a wake-up to the packet's end. So does it a small one,
            // which would cost more to hand over than to open (and a peer's tiny records would
            // make a long list of them).
            if (end + plain < target && plain >= POOLED_RECORD)
                pool->add(job);
            else if (!pool->run(job))
                throw glw::secure::IntegrityError();
            _inbox_at += qsizetype(FRAME_HEADER + length);
        }
        if (std::size_t(buffer.size()) == target) {
            finish();
            return true;
        }
        if (pool->failed()) throw glw::secure::IntegrityError();
        if (_inbox.size() - _inbox_at < qsizetype(FRAME_HEADER + MAX_RECORD)) {
            // The next record might not fit behind the last: what has arrived of it moves to
            // the front, once the records it would cover are done.
            finish();
            const qsizetype have = _inbox_end - _inbox_at;
            std::memmove(_inbox.data(), _inbox.constData() + _inbox_at, std::size_t(have));
            _inbox_at = 0;
            _inbox_end = have;
        }
        _fill_inbox(false, PARALLEL_READ);
    }
}

void PeerSocket::_fill_inbox(bool packet_start, std::size_t limit) {
    _inbox_end += qsizetype(_receive_some(
        _inbox.data() + _inbox_end, std::min(limit, std::size_t(_inbox.size() - _inbox_end)), packet_start));
}

QByteArray PeerSocket::read_raw(std::size_t n, double deadline_s) {
    _read_deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(deadline_s));
    struct Clear {
        PeerSocket& owner;
        ~Clear() { owner._read_deadline.reset(); }
    } clear{*this};
    QByteArray bytes;
    _read_raw_into(bytes, n);
    return bytes;
}

void PeerSocket::await_protection() {
    _protection_pending = true;
}

void PeerSocket::protect(glw::noise::CipherState send, glw::noise::CipherState receive) {
    {
        std::lock_guard guard(_lock);
        _send_pool.reset();
        _send_cipher.emplace(std::move(send));
    }
    _receive_pool.reset();
    _receive_cipher.emplace(std::move(receive));
    // Records are read in bulk: as much as has arrived, up to a few whole ones.
    _inbox = QByteArray(qsizetype(INBOX_BYTES), Qt::Uninitialized);
    _inbox_at = _inbox_end = _plain_at = _plain_end = 0;
    _protected = true;
    stay_plain();
}

void PeerSocket::stay_plain() {
    {
        std::lock_guard guard(_wait_lock);
        _protection_pending = false;
    }
    _woken.notify_all();
}

void PeerSocket::_read_raw_into(QByteArray& buffer, std::size_t n, bool packet_start) {
    Use use(*this);
    const qsizetype start = buffer.size();
    const std::size_t target = std::size_t(buffer.size()) + n;
    while (std::size_t(buffer.size()) < target) {
        const qsizetype have = buffer.size();
        if (buffer.capacity() <= have) {
            // Doubling what has arrived: a lying length costs at most what was really sent.
            const std::size_t grown = std::max(std::size_t(have) * 2, std::size_t(have) + READ_PIECE);
            buffer.reserve(qsizetype(std::min(grown, target)));
        }
        const std::size_t want = std::min(std::size_t(buffer.capacity() - have), target - std::size_t(have));
        buffer.resize(have + qsizetype(want));
        try {
            buffer.resize(
                have + qsizetype(_receive_some(buffer.data() + have, want, packet_start && have == start)));
        } catch (...) {
            buffer.resize(have);
            throw;
        }
    }
}

std::size_t PeerSocket::_receive_some(char* into, std::size_t want, bool packet_start) {
    for (;;) {
        // Ended by our own side while waiting: the same as the end of the stream after a shutdown.
        bool wait_failed = false;
        const long long got = _await_readable(&wait_failed) ? sockets::recv_some(_sock, into, want) : 0;
        if (got > 0) return std::size_t(got);
        if (got == 0) {
            if (!_shut_down.load()) _await_send_in_flight();
            if (const int failed = _send_failure_code.load()) throw socket_error_from_code(failed);
            // The wait saw the socket fail, yet the read finds a plain end: the error was taken on
            // the way (Wine's WSAPoll takes a reset's), so this is a loss, not a hang-up.
            if (wait_failed && !_shut_down.load())
                throw SocketError(SocketErrorKind::ConnectionResetError, 0, "Connection reset by peer");
            // Our own shutdown ends a read the same way; only the peer's close is a hang-up.
            if (packet_start && !_shut_down.load()) throw end_of_stream_error();
            throw connection_closed_error();
        }
        const int code = sockets::last_error();
        if (sockets::is_interrupted(code)) continue;
        throw socket_error_from_code(code);
    }
}

std::pair<DataPacketType, QByteArray> PeerSocket::receive_data() {
    QByteArray raw;
    _read_into(raw, HEADER_SIZE, true);
    const PacketHeader header = decode_header(raw.constData());
    // Judged on the header alone: waiting for a payload the peer may never send, or holding
    // one of any claimed size, is what a hostile peer would want.
    const auto type = packet_type_from_byte(header.type);
    if (!type) throw ProtocolError(std::to_string(header.type) + " is not a valid DataPacketType");
    if (header.length > max_payload(*type)) throw PacketTooLarge(*type, header.length);
    if (header.length > READ_PIECE) {
        // Still held by whoever took the last one: that copy stays as it is, and this one
        // starts afresh.
        if (!_read_buffer.isDetached()) _read_buffer = QByteArray();
        _read_buffer.resize(0); // keeps the capacity
        _read_into(_read_buffer, header.length);
        return {*type, _read_buffer};
    }
    QByteArray payload;
    if (header.length > 0) _read_into(payload, header.length);
    return {*type, payload};
}

bool PeerSocket::_await_readable(bool* failed) {
    using Clock = std::chrono::steady_clock;
    const double timeout_s = _timeout_seconds.load();
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(timeout_s, 0.0)));
    for (;;) {
        if (_ended.signalled()) return false;
        int wait_ms = -1;
        if (timeout_s > 0) {
            const double left_ms = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
            if (left_ms <= 0)
                throw SocketError(SocketErrorKind::TimeoutError, 0, "No data within the receive time-out");
            wait_ms = int(std::min(std::ceil(left_ms), 2147483647.0));
        }
        sockets::Watch watches[2] = {{_sock}, {_ended.handle()}};
        if (_read_deadline) {
            const double left_ms =
                std::chrono::duration<double, std::milli>(*_read_deadline - Clock::now()).count();
            if (left_ms <= 0) throw glw::secure::HandshakeTimeout();
            const int until = int(std::min(std::ceil(left_ms), 2147483647.0));
            wait_ms = wait_ms < 0 ? until : std::min(wait_ms, until);
        }
        const int ready = sockets::wait_any(watches, sockets::wake_slice(&_ended, wait_ms));
        // A failed wait leaves it to recv() to report what is wrong with the socket.
        if (ready < 0) return true;
        if (watches[0].ready) {
            *failed = watches[0].failed;
            return !_ended.signalled();
        }
    }
}

void PeerSocket::close() {
    if (_closed.exchange(true)) return;
    _shut_down = true;
    _ended.signal();
    // The open state's count is still held here, so the descriptor is valid for the shutdown;
    // threads waiting to read or blocked in a write wake up and the last of them closes it.
    sockets::shutdown_both(_sock);
    wake_waiters();
    _leave();
}

void PeerSocket::shutdown() {
    if (!_enter()) return;
    _shut_down = true;
    _ended.signal();
    sockets::shutdown_both(_sock);
    wake_waiters();
    _leave();
}

bool PeerSocket::is_open() const {
    return !_closed.load();
}

QString PeerSocket::peer_address() const {
    if (!_enter()) return {};
    const std::string name = sockets::peer_name(_sock);
    _leave();
    return QString::fromStdString(name);
}

long long PeerSocket::unsent_bytes() const {
    if (!_enter()) return -1;
    const long long unsent = sockets::unsent_bytes(_sock);
    _leave();
    return unsent;
}

int PeerSocket::local_port() const {
    if (!_enter()) return 0;
    const int port = sockets::local_port(_sock);
    _leave();
    return port;
}

int PeerSocket::peek(char* buffer, int size, double timeout_seconds) {
    Use use(*this);
    sockets::set_receive_timeout(_sock, timeout_seconds);
    long long got = -1;
    int code = 0;
    do {
        got = sockets::recv_some(_sock, buffer, std::size_t(std::max(size, 0)), true);
        code = got < 0 ? sockets::last_error() : 0;
    } while (got < 0 && sockets::is_interrupted(code));
    try {
        sockets::set_receive_timeout(_sock, _timeout_seconds.load());
    } catch (const SocketError&) {
        // The peek's answer matters more; the caller sets the final timeout next anyway.
    }
    if (got < 0) throw socket_error_from_code(code);
    return int(got);
}

void PeerSocket::set_blocking_no_timeout() {
    Use use(*this);
    sockets::set_receive_timeout(_sock, 0);
    _timeout_seconds = 0.0;
}
