// Protected calls end to end: two real windows through a relay that records every byte, peers
// built without protection in both directions, require_encryption, and a changed key.
#include <atomic>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextEdit>

#include "call/secure_identity.h"
#include "net/peer_socket.h"
#include "net/secure_channel.h"
#include "support/call_harness.h"
#include "support/media_fixture.h"
#include "support/test_env.h"
#include "support/test_main.h"
#include "support/window_access.h"
#include "ui/video_widget.h"

using namespace glw::test;

namespace {

// Milliseconds a wait may last before the test fails. A wait returns as soon as its condition
// holds, so a generous bound costs a passing run nothing.
constexpr int LIMIT = 15000;
// The offer packet: a header, a chunk header, version and count, then protection, Opus and,
// where this processor runs it, AES-GCM.
const qsizetype OFFER_BYTES = 5 + 5 + 2 + 2 + (glw::noise::available(glw::noise::Cipher::AESGCM) ? 1 : 0);
// The bytes the caller sends before its first record: the offer, then its two handshake
// messages with their 2-byte lengths (32 and 64 bytes).
const qsizetype CALLER_HANDSHAKE_BYTES = OFFER_BYTES + 2 + 32 + 2 + 64;

int loopback_socket() {
    return ::socket(AF_INET, SOCK_STREAM, 0);
}

// Port and address go in network byte order. Port 0 asks the kernel for a free port, which the
// relay uses for its own listener.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A man in the middle on loopback: takes one connection, forwards it to the target port and
// records both directions. Asked to, it flips one bit inside the next record the caller sends,
// or takes AES-GCM out of the caller's offer, leaving the offer well-formed.
class Relay {
public:
    // Binds to port 0 and reads the chosen port back, so `port` can be dialled as soon as the
    // constructor returns. A connection that comes before the thread accepts waits in the listen
    // backlog.
    explicit Relay(int target_port)
        : _target(target_port) {
        _listener = loopback_socket();
        const int on = 1;
        ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = loopback(0);
        ::bind(_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(_listener, 1);
        // In and out: the size of the buffer going in, the size of the address coming back. The
        // call overwrites `a`, which held port 0 until now.
        socklen_t n = sizeof a;
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        // Started in the body, not in the initializer list: the flags, the lock and the buffers
        // are declared after _thread and must exist before _run touches them.
        _thread = std::thread([this] { _run(); });
    }
    // The thread's polls time out after 50 ms, so it soon sees _stop. The listener is closed only
    // after the join, because the thread may still be polling it.
    ~Relay() {
        _stop = true;
        _thread.join();
        ::close(_listener);
    }

    // A copy taken under the lock, since the relay thread may be appending at the same moment.
    QByteArray from_caller() {
        std::lock_guard guard(_lock);
        return _from_caller;
    }
    QByteArray from_callee() {
        std::lock_guard guard(_lock);
        return _from_callee;
    }
    // Takes effect at the next record whose first length byte has not passed yet, so a record
    // already under way stays whole. One request alters one record.
    void flip_next_record() { _flip = true; }
    // Must be set before the caller dials, because the offer is the first thing on the connection.
    // Unlike the flip, it is not cleared after use.
    void strip_aes_gcm_from_offer() { _strip = true; }
    bool flipped() const { return _flipped; }

    int port = 0;

private:
    // Runs on the relay's own thread: waits for one caller, connects to the target, then copies
    // bytes both ways until both directions have ended or the relay is stopped.
    void _run() {
        int caller = -1;
        // Polls with a timeout instead of blocking in accept, so that a relay nobody ever called
        // can still be destroyed.
        while (!_stop && caller < 0) {
            pollfd p{_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) caller = ::accept(_listener, nullptr, nullptr);
        }
        if (caller < 0) return;
        const int callee = loopback_socket();
        sockaddr_in a = loopback(_target);
        if (::connect(callee, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(caller);
            ::close(callee);
            return;
        }
        char buffer[65536];
        // Whether each direction may still deliver bytes: index 0 reads from the caller, index 1
        // from the callee. One can end while the other goes on.
        bool open[2] = {true, true};
        while (!_stop && (open[0] || open[1])) {
            pollfd p[2] = {{caller, short(open[0] ? POLLIN : 0), 0},
                           {callee, short(open[1] ? POLLIN : 0), 0}};
            // A timeout or an interrupted poll leads back to the loop condition, where _stop is
            // read.
            if (::poll(p, 2, 50) <= 0) continue;
            for (int side = 0; side < 2; ++side) {
                // A hang-up or an error counts as readable too: the recv below then returns 0 or
                // fails, and that is how the end of a side is noticed.
                if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = side == 0 ? caller : callee, to = side == 0 ? callee : caller;
                const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
                // The end is passed on as a half close, so the other side learns of it while its
                // own remaining bytes can still travel back.
                if (got <= 0) {
                    open[side] = false;
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                // Alters the buffer in place before it is recorded and forwarded, so from_caller()
                // holds what the callee received, not what the caller sent.
                if (side == 0) _watch_caller_bytes(buffer, got);
                {
                    // The lock covers the append only. A send that blocks below must not hold up a
                    // test that reads the recording.
                    std::lock_guard guard(_lock);
                    (side == 0 ? _from_caller : _from_callee).append(buffer, got);
                }
                // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a
                // write to a closed connection into an error instead of a SIGPIPE that would end
                // the test process.
                for (ssize_t sent = 0; sent < got;) {
                    const ssize_t n = ::send(to, buffer + sent, size_t(got - sent), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += n;
                }
            }
        }
        ::close(caller);
        ::close(callee);
    }

    // Follows the caller's records by their lengths, to alter one inside its ciphertext.
    void _watch_caller_bytes(char* bytes, ssize_t n) {
        // TCP may cut the stream anywhere, so the position is counted byte by byte across calls.
        // Stripping starts at 12, past the two 5-byte headers and the version and count bytes, so
        // an equal value in those is left alone.
        for (ssize_t i = 0; i < n; ++i, ++_at) {
            // An extension nobody knows in its place.
            if (_at < OFFER_BYTES && _at >= 12 && _strip && bytes[i] == char(glw::secure::EXT_AES_GCM))
                bytes[i] = char(0x7F);
            // Records begin only behind the handshake. With AES-GCM offered that is position 15 +
            // 100 = 115, without it 114.
            if (_at < CALLER_HANDSHAKE_BYTES) continue;
            if (_at == _next_record) {
                // The length is two bytes, high byte first: 0x01 0x2C gives 256 + 44 = 300. The
                // two may arrive in different reads, so the half-built value is kept in a member.
                _length = std::uint8_t(bytes[i]) << 8;
                // Skips the two length bytes and four bytes of ciphertext: for a record at 115 the
                // target is 121. The length itself stays intact, so the callee still reads a whole
                // record and finds the change only when it checks it. The exchange clears the
                // request in the same step.
                if (_flip.exchange(false)) _flip_at = _at + 2 + 4;
            } else if (_at == _next_record + 1) {
                _length |= std::uint8_t(bytes[i]);
                // Moves on to the length field of the following record: from 115 with a length of
                // 300 to 417.
                _next_record += 2 + _length;
            }
            if (_at == _flip_at) {
                // XOR with 0x10 inverts a single bit, whatever the byte was, so the altered byte
                // is sure to differ.
                bytes[i] = char(bytes[i] ^ 0x10);
                _flipped = true;
            }
        }
    }

    const int _target;
    int _listener = -1;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    // Guards the two recordings only. The flags shared with the test thread are atomics, and the
    // positions below belong to the relay thread alone.
    std::mutex _lock;
    QByteArray _from_caller, _from_callee;
    std::atomic<bool> _flip{false};
    std::atomic<bool> _strip{false};
    std::atomic<bool> _flipped{false};
    qsizetype _at = 0;
    // Stream position of the length field of the next record to come.
    qsizetype _next_record = CALLER_HANDSHAKE_BYTES;
    qsizetype _length = 0;
    // Position of the byte to alter; -1 matches no position, so nothing is altered until a request
    // is taken up.
    qsizetype _flip_at = -1;
};

// The value is stored in the user's settings and so outlasts the test that set it. sync() writes
// it out at once, before a window is made.
void set_require_encryption(bool on) {
    QSettings s(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME);
    s.setValue(glw::secure::SETTING_REQUIRE_ENCRYPTION, on);
    s.sync();
}

// Closed before it goes, as a user closes it: the window then waits for its call's threads,
// which a window merely deleted leaves running into the process's exit.
struct CloseFirst {
    void operator()(Gloamwire* w) const {
        w->close();
        delete w;
    }
};

// A window gets a key of its own: all windows of one process share the settings folder.
std::unique_ptr<Gloamwire, CloseFirst> window_with_new_key(int port, const QString& nickname) {
    QSettings s(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME);
    // With the old identity file gone, the next window finds no key to load and has to make one.
    // This must come before make_window.
    QFile::remove(QDir(glw::secure::settings_folder(s)).filePath(glw::secure::IDENTITY_FILE));
    // release() hands the window over to the deleter that closes it first.
    return std::unique_ptr<Gloamwire, CloseFirst>(make_window(port, nickname).release());
}

// Only starts the call: it returns without waiting for an answer, so the tests wait for the prompt
// or the status themselves.
void place_call(Gloamwire& caller, int port) {
    set_field(caller.peer_ip_input, "127.0.0.1");
    set_field(caller.peer_port_input, QString::number(port));
    QTest::mouseClick(caller.connect_button, Qt::LeftButton);
}

// Skips the 12 characters of "fingerprint " and takes 23: four groups of five digits and the three
// spaces between them. Empty when the label shows no fingerprint.
QString fingerprint_of(Gloamwire& w) {
    const QString text = w.security_label->text();
    const qsizetype at = text.indexOf(QStringLiteral("fingerprint "));
    return at < 0 ? QString() : text.mid(at + 12, 23);
}

// One flat colour, so the picture can still be recognised by its colour after lossy compression
// and scaling.
QByteArray known_jpeg() {
    QImage image(96, 72, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    return jpeg;
}

// A callee that speaks only the plain protocol: every packet it reads has one of the three
// types, and the only chunk of a tag it does not know is the caller's first packet's.
bool plain_packets_only(RawPeer& peer, int* packets) {
    quint8 type = 0;
    QByteArray payload;
    // Reads until the connection ends or 2 seconds pass without a packet. No packet at all
    // therefore also gives true.
    while (peer.read_packet(&type, &payload, 2000)) {
        if (type < 1 || type > 3) return false;
        // An offer travels as a media packet, so its type alone would let it pass. The caller's
        // first packet has been read before this point; a second offer is an error.
        if (type == 2 && glw::secure::parse_offer_payload(payload)) return false;
        ++*packets;
    }
    return true;
}

} // namespace

// In the relay tests the relay is declared after the windows and so is destroyed before them: its
// thread has ended and its sockets are closed by the time the windows close.
class TestPrivateCalls : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test and each data row, so a row that turned the requirement on does not
    // affect the next one.
    void init() { set_require_encryption(false); }

    void relay_sees_nothing_of_the_call_and_both_read_one_fingerprint() {
        const int port_a = free_port(), port_b = free_port();
        auto a = window_with_new_key(port_a, "AliceSecretName");
        auto b = window_with_new_key(port_b, "BobHiddenName");
        QVERIFY(a && b);
        Relay relay(port_b);
        place_call(*a, relay.port);
        QTRY_VERIFY_WITH_TIMEOUT(prompt_button(*b, "Accept"), LIMIT);
        // The fingerprint is already there while the call rings, so the user can compare it before
        // accepting.
        QVERIFY(GloamwireTestAccess::incoming_prompt(*b)->text().contains("🔒  Encrypted — fingerprint "));
        QTest::mouseClick(prompt_button(*b, "Accept"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(a->peer_nickname, QStringLiteral("BobHiddenName"), LIMIT);
        QTRY_COMPARE_WITH_TIMEOUT(b->peer_nickname, QStringLiteral("AliceSecretName"), LIMIT);

        const QString fingerprint = fingerprint_of(*a);
        // Also keeps the comparison below honest: without a fingerprint, fingerprint_of gives an
        // empty string for both windows, and the two would be equal.
        QVERIFY2(QRegularExpression("^\\d{5} \\d{5} \\d{5} \\d{5}$").match(fingerprint).hasMatch(),
                 qPrintable(a->security_label->text()));
        QCOMPARE(fingerprint_of(*b), fingerprint);
        for (Gloamwire* w : {a.get(), b.get()})
            QVERIFY2(
                untimed_status(w->status_label->text()).endsWith("🔒  Encrypted — fingerprint " + fingerprint),
                qPrintable(w->status_label->text()));

        const QString secret = QStringLiteral("the launch code is 4417-alpha");
        set_field(a->chat_input, secret);
        QTest::mouseClick(a->send_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(b->chat_history->toPlainText().contains(secret), LIMIT);
        // The reply repeats the secret, so one search through the recording covers chat in both
        // directions.
        set_field(b->chat_input, "reply " + secret);
        QTest::mouseClick(b->send_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(a->chat_history->toPlainText().contains("reply " + secret), LIMIT);

        // A picture as the sender sends it; it arrives, and only the callee sees it.
        GloamwireTestAccess::frame_timer(*b)->stop();
        const QByteArray jpeg = known_jpeg();
        QByteArray media;
        append_media_chunk(media, VIDEO_TAG, jpeg);
        GloamwireTestAccess::current_peer_socket(*a)->send_data(media, DataPacketType::MEDIA);
        // Decoded for the view, so told by its colour on the view rather than its size.
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The frame timer is stopped, so each try paints the pending frame itself. Until
                // the picture has arrived the colour does not match and the wait goes on.
                GloamwireTestAccess::paint_pending_frame(*b);
                const QColor c = centre_of(b->video_display);
                const QColor want(Qt::darkCyan);
                // Dark cyan is (0, 128, 128), so green and blue pass from 97 to 159 and red up to
                // 31: room for what compression and scaling change.
                return std::abs(c.red() - want.red()) < 32 && std::abs(c.green() - want.green()) < 32 &&
                       std::abs(c.blue() - want.blue()) < 32;
            },
            LIMIT));

        // The relay records bytes before it forwards them, so whatever the windows have shown by
        // now is in the recording.
        const QByteArray wire = relay.from_caller() + relay.from_callee();
        // An empty or cut-off recording would pass the searches below without proving anything.
        QVERIFY(wire.size() > jpeg.size());
        for (const QByteArray& needle :
             {secret.toUtf8(), QByteArray("AliceSecretName"), QByteArray("BobHiddenName"), jpeg.mid(200, 64)})
            QVERIFY2(!wire.contains(needle), needle.constData());
        // The bytes a JPEG file starts with: this looks for pictures other than the known one,
        // too.
        QVERIFY(!wire.contains(QByteArray::fromHex("ffd8ff")));
    }

    void altered_record_ends_the_call_with_the_integrity_text() {
        const int port_a = free_port(), port_b = free_port();
        auto a = window_with_new_key(port_a, "Alice");
        auto b = window_with_new_key(port_b, "Bob");
        QVERIFY(a && b);
        Relay relay(port_b);
        place_call(*a, relay.port);
        QTRY_VERIFY_WITH_TIMEOUT(prompt_button(*b, "Accept"), LIMIT);
        QTest::mouseClick(prompt_button(*b, "Accept"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(b->peer_nickname, QStringLiteral("Alice"), LIMIT);
        // Both sides must be in the call before the relay is told to alter a record, or the change
        // could hit the exchange of names instead.
        QTRY_VERIFY_WITH_TIMEOUT(a->send_button->isEnabled(), LIMIT);

        // Requested before the click, so the chat line's record or one sent just ahead of it is
        // altered. Either way the call ends before the line can be shown.
        relay.flip_next_record();
        set_field(a->chat_input, "this line is altered on the way");
        QTest::mouseClick(a->send_button, Qt::LeftButton);
        const QString lost =
            QStringLiteral("Status: ❌  Connection lost: the peer's data failed its integrity check");
        QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), lost, LIMIT);
        // Shows that the relay did change a byte, so the call was not lost for some other reason.
        QVERIFY(relay.flipped());
        QVERIFY(!b->chat_history->toPlainText().contains("altered on the way"));
        QVERIFY2(ends_call(history_lines(*b).last(),
                           "Connection lost: the peer's data failed its integrity check"),
                 qPrintable(history_lines(*b).last()));
        QTRY_VERIFY_WITH_TIMEOUT(
            a->connect_button->isEnabled() && !GloamwireTestAccess::current_peer_socket(*a), LIMIT);
    }

    // Without AES-GCM in the offer both sides would settle on ChaChaPoly; the offer is part of
    // the handshake, so a relay that takes it out fails the call instead.
    void offer_stripped_on_the_way_fails_the_handshake() {
        // Without AES-GCM the offer has no such byte: there would be nothing to take out.
        if (!glw::noise::available(glw::noise::Cipher::AESGCM))
            QSKIP("AES-GCM does not run on this processor");
        const int port_a = free_port(), port_b = free_port();
        auto a = window_with_new_key(port_a, "Alice");
        auto b = window_with_new_key(port_b, "Bob");
        QVERIFY(a && b);
        Relay relay(port_b);
        relay.strip_aes_gcm_from_offer();
        place_call(*a, relay.port);
        const QString lost =
            QStringLiteral("Status: ❌  Connection lost: the peer's data failed its integrity check");
        QTRY_COMPARE_WITH_TIMEOUT(a->status_label->text(), lost, LIMIT);
        // The recording holds the altered offer, so the replacement byte proves that the swap took
        // place.
        QVERIFY(relay.from_caller().left(OFFER_BYTES).contains(char(0x7F)));
        // The callee must not ring for a handshake that failed, nor keep a connection from it.
        QVERIFY(!prompt_button(*b, "Accept"));
        QVERIFY(!GloamwireTestAccess::current_peer_socket(*b));
    }

    // Both directions, each with the requirement off and on. QFETCH looks the columns up by name,
    // so the names here and there must match.
    void peers_without_protection_data() {
        QTest::addColumn<bool>("window_calls");
        QTest::addColumn<bool>("required");
        QTest::newRow("the window calls a plain peer") << true << false;
        QTest::newRow("a plain peer calls the window") << false << false;
        QTest::newRow("required: the window calls a plain peer") << true << true;
        QTest::newRow("required: a plain peer calls the window") << false << true;
    }
    void peers_without_protection() {
        QFETCH(bool, window_calls);
        QFETCH(bool, required);
        // Set before the window is made, so the window has the setting from its start.
        set_require_encryption(required);
        const int port = free_port();
        auto w = window_with_new_key(port, "Win");
        QVERIFY(w);
        quint8 type = 0;
        QByteArray payload;
        if (window_calls) {
            RawListener listener;
            place_call(*w, listener.port);
            std::unique_ptr<RawPeer> peer = listener.accept(LIMIT);
            QVERIFY(peer && peer->connected);
            // Takes the offer off the stream, so the next read_packet starts at whatever the
            // window sends after it.
            QVERIFY(peer->read_offer());
            QVERIFY(peer->send_packet(3, "Plain")); // its answer, as its own first packet
            const QString address = QStringLiteral("127.0.0.1:%1").arg(listener.port);
            if (required) {
                QTRY_VERIFY_WITH_TIMEOUT(
                    w->status_label->text().startsWith(
                        QStringLiteral("Status: 🔓  Call to %1 refused: it is not encrypted").arg(address)),
                    LIMIT);
                QVERIFY(w->connect_button->isEnabled());
                // Nothing but the offer ever reached it.
                QVERIFY(!peer->read_packet(&type, &payload, 3000));
                return;
            }
            QTRY_COMPARE_WITH_TIMEOUT(
                untimed_status(w->status_label->text()),
                QStringLiteral("Status: ✅  Call active — Plain (127.0.0.1) — %1").arg(plain_call_text()),
                LIMIT);
            QCOMPARE(w->security_label->text(), plain_call_text());
            set_field(w->chat_input, "in the clear");
            QTest::mouseClick(w->send_button, Qt::LeftButton);
            // The window holds its name back until the peer has answered. The name then comes
            // first and the chat line right behind it, both readable as plain packets.
            QVERIFY(peer->read_packet(&type, &payload));
            QCOMPARE(type, quint8(3));
            QCOMPARE(payload, QByteArray("Win"));
            QVERIFY(peer->read_packet(&type, &payload));
            QCOMPARE(type, quint8(1));
            QCOMPARE(payload, QByteArray("in the clear"));
            QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
            int packets = 0;
            QVERIFY(plain_packets_only(*peer, &packets));
            return;
        }
        RawPeer caller(port);
        QVERIFY(caller.connected);
        QVERIFY(caller.send_packet(3, "Plain"));
        if (required) {
            // The window hangs up by itself, and no prompt is shown: the user is not asked about a
            // call the setting rules out.
            QVERIFY(caller.closed_by_peer(LIMIT));
            QVERIFY(!GloamwireTestAccess::incoming_prompt(*w));
            QTRY_VERIFY_WITH_TIMEOUT(
                w->status_label->text().startsWith("Status: 🔓  Declined a call from 127.0.0.1:"), LIMIT);
            QVERIFY(w->status_label->text().endsWith("it is not encrypted (the peer does not support it), "
                                                     "and require_encryption is on"));
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(prompt_button(*w, "Accept"), LIMIT);
        // The notice is the last line of the prompt, so the user reads it before accepting.
        QVERIFY(GloamwireTestAccess::incoming_prompt(*w)->text().endsWith("\n" + plain_call_text()));
        QTest::mouseClick(prompt_button(*w, "Accept"), Qt::LeftButton);
        // The callee's first packet is its name, in the clear: no offer goes to a plain caller.
        QVERIFY(caller.read_packet(&type, &payload));
        QCOMPARE(type, quint8(3));
        QCOMPARE(payload, QByteArray("Win"));
        QTRY_VERIFY_WITH_TIMEOUT(untimed_status(w->status_label->text()).endsWith(" — " + plain_call_text()),
                                 LIMIT);
        QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
        int packets = 0;
        QVERIFY(plain_packets_only(caller, &packets));
    }

    // Verified once, a peer's address with another key warns in the prompt before Accept;
    // the same key again does not.
    void changed_key_warns_before_accept() {
        const int port_a = free_port(), port_b = free_port(), port_c = free_port();
        auto a = window_with_new_key(port_a, "Alice");
        auto b = window_with_new_key(port_b, "Bob");
        QVERIFY(a && b);
        // Ends with the prompt still open, so the test can read its text before it answers.
        const auto call_a = [&](Gloamwire& caller) {
            place_call(caller, port_a);
            return QTest::qWaitFor([&] { return prompt_button(*a, "Accept") != nullptr; }, LIMIT);
        };
        // The caller hangs up, and the wait for the callee's socket to go leaves that window free
        // for the next call.
        const auto accept_then_hang_up = [&](Gloamwire& caller) {
            QTest::mouseClick(prompt_button(*a, "Accept"), Qt::LeftButton);
            if (!QTest::qWaitFor([&] { return a->peer_nickname == "Bob"; }, LIMIT)) return false;
            QTest::mouseClick(caller.disconnect_button, Qt::LeftButton);
            return QTest::qWaitFor([&] { return !GloamwireTestAccess::current_peer_socket(*a); }, LIMIT);
        };
        QVERIFY(call_a(*b));
        QTest::mouseClick(prompt_button(*a, "Accept"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(a->peer_nickname, QStringLiteral("Bob"), LIMIT);
        // Verifying is open to the user only once per key: the button turns to its verified text
        // and is disabled.
        QVERIFY(a->verify_button->isEnabled());
        QTest::mouseClick(a->verify_button, Qt::LeftButton);
        QCOMPARE(a->verify_button->text(), QStringLiteral("✓  Verified"));
        QVERIFY(!a->verify_button->isEnabled());
        QTest::mouseClick(b->disconnect_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!GloamwireTestAccess::current_peer_socket(*a), LIMIT);

        // The same window calls again with the key it had, so a warning here would be a false
        // alarm.
        QVERIFY(call_a(*b));
        QVERIFY(!GloamwireTestAccess::incoming_prompt(*a)->text().contains("⚠"));
        QVERIFY(accept_then_hang_up(*b));

        b.reset();
        auto c = window_with_new_key(port_c, "Bob");
        QVERIFY(c);
        QVERIFY(call_a(*c));
        const QString text = GloamwireTestAccess::incoming_prompt(*a)->text();
        QVERIFY2(text.endsWith("\n⚠  This is not the key Bob used before"), qPrintable(text));
        // Accepted all the same, the Meeting Room keeps the warning until the new key is verified.
        QTest::mouseClick(prompt_button(*a, "Accept"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(a->peer_nickname, QStringLiteral("Bob"), LIMIT);
        QVERIFY(a->security_label->text().endsWith("\n⚠  This is not the key Bob used before"));
        // Verifying is possible again, because the earlier verification was for the other key.
        QVERIFY(a->verify_button->isEnabled());
    }
};

// The test class is defined in a .cpp file, so moc's output for its Q_OBJECT is included here,
// after the class, or the program would not link.
GLW_TEST_MAIN(TestPrivateCalls)
#include "test_private_calls.moc"
