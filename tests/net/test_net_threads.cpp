/*
 * Runs the threads that read a peer's packets and accept connections, and checks what each reports
 * to the thread that owns it. For the reader, a test writes packet bytes to a raw socket; the
 * SocketListener on the other end parses them on its own thread, and its signals come back through
 * Relay into spies on the test's thread. Media may take another way, into a mailbox or to routes,
 * so tests send a chat packet as a marker to learn when earlier bytes have been handled. The
 * accept thread is watched mainly through a helper process whose printed lines are compared.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "net/net_error.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "net/socket_listener.h"
#include "support/net_fixture.h"
#include "support/test_env.h"
#include "support/test_main.h"

using namespace glw::test;

namespace {

// Waits end as soon as their condition holds, so a passing test rarely comes near this bound.
constexpr int LIMIT_MS = 10000; // a failure bound only, never a speed check

// What ends the reader's loop.
enum class Ending {
    PeerCloses,
    // One byte of a five-byte header, so the close falls inside a packet.
    OneByteThenClose,
    PeerResets,
    ThisSideCloses,
    InvalidType,
    // The header alone, with the largest length four bytes can hold.
    InvalidTypeHugeClaim,
    TooLarge
};

// What releases a reader that waits for the window to handle control packets.
enum class Release { Stop, Shutdown, Close };

// The brackets keep it apart from the texts connection_lost reports, which begin with "Connection
// lost" or "Listener error".
const QString ENDED = "(ended)";

// Receives the reader's signals on this thread, queued as the main window receives them.
class Relay : public QObject {
    Q_OBJECT
public:
    // The relay lives on the test's thread while the listener emits from its own, so these
    // connections queue, and nothing arrives until this thread processes events. Spies on the
    // relay are therefore filled and read on one thread, without a lock.
    explicit Relay(SocketListener* listener) {
        connect(listener, &SocketListener::new_message, this, &Relay::message);
        connect(listener, &SocketListener::new_media, this, &Relay::media);
        connect(listener, &SocketListener::peer_nickname_received, this, &Relay::nickname);
        connect(listener, &SocketListener::connection_lost, this, &Relay::lost);
        // A clean end shows among the reasons as ENDED, so one table covers both reports.
        connect(listener, &SocketListener::connection_ended, this, [this] { emit lost(ENDED); });
        // Carries no data: the receiver calls take_media() to get what is held.
        connect(listener, &SocketListener::media_waiting, this, &Relay::waiting);
    }
signals:
    void message(const QByteArray& data);
    void media(const QByteArray& data);
    void nickname(const QByteArray& data);
    void lost(const QString& reason);
    void waiting();
};

// One reader thread with its socket pair and spies. The order of the members matters, as each is
// built from one above it: the listener from the link's peer, the relay from the listener, the
// spies from the relay. The thread starts only in the constructor's body, when every spy is
// listening, so no signal can be missed.
struct Reader {
    std::unique_ptr<RawAndPeer> link = raw_and_peer();
    SocketListener* listener = new SocketListener(link->peer);
    Relay relay{listener};
    QSignalSpy messages{&relay, &Relay::message};
    QSignalSpy media{&relay, &Relay::media};
    QSignalSpy nicknames{&relay, &Relay::nickname};
    QSignalSpy lost{&relay, &Relay::lost};
    QSignalSpy waiting{&relay, &Relay::waiting};

    // With an audio cap, media go to the mailbox.
    explicit Reader(std::optional<std::size_t> hold_audio = std::nullopt) {
        // The cap counts audio chunks, not bytes. It is set before start(), so that no packet can
        // be read while media would still go out as signals.
        if (hold_audio) listener->hold_media(*hold_audio);
        listener->start();
    }
    // The order is needed: closing the peer releases a reader blocked on the socket or waiting for
    // the window, wait() lets its thread leave run(), and only then may the listener go, because
    // destroying a QThread that still runs aborts the program.
    ~Reader() {
        link->peer->close();
        listener->wait(LIMIT_MS);
        delete listener;
    }
    // Waits until the thread is done, then lets every queued signal arrive.
    bool finished() {
        // Signals are posted before the thread ends, so after a successful wait one round of
        // events delivers them all. Checking the spies without that round could miss the last
        // ones.
        const bool done = listener->wait(LIMIT_MS);
        QCoreApplication::processEvents();
        return done;
    }
    // Every report of an end in order of arrival, hang-ups included as ENDED. A reader that
    // reported both a loss and a hang-up would show two entries, so comparing the whole list also
    // catches double reports.
    QStringList reasons() const {
        QStringList out;
        for (const auto& args : lost)
            out << args[0].toString();
        return out;
    }
};

// A CHAT packet the reader handles after everything sent before it.
void send_marker(Reader& r, const QByteArray& before = {}) {
    // Packets are handled in order and signals arrive in order, so once the count has grown by
    // one, everything in "before" is done, even media that raise no signal. With a mailbox the
    // marker also counts as an unhandled control packet, so a test that never calls
    // control_handled() must send fewer than 64.
    const qsizetype marks = r.messages.size();
    write_all(r.link->raw, before + packet_bytes(1, "mark"));
    QTRY_COMPARE_WITH_TIMEOUT(r.messages.size(), marks + 1, LIMIT_MS);
}

// One MEDIA packet per payload; a payload may itself hold several chunks, which lets a test choose
// what arrives together.
QByteArray media_packets(const QByteArrayList& payloads) {
    QByteArray out;
    for (const QByteArray& payload : payloads)
        out += packet_bytes(2, payload);
    return out;
}

// The build supplies the path as a string literal, which QStringLiteral requires.
QString probe_path() {
    return QStringLiteral(GLW_HELPER_NET_SERVER_PROBE);
}

// Blocks until the probe exits and returns its lines. If it does not start or finish, the one line
// returned matches no expected list, so the caller's comparison fails and shows why.
QStringList run_probe(QProcess& probe) {
    if (!probe.waitForFinished(LIMIT_MS)) return {"probe did not finish"};
    // Windows' text-mode output ends its lines with \r\n.
    return QString::fromUtf8(probe.readAllStandardOutput())
        .split(QRegularExpression("\r?\n"), Qt::SkipEmptyParts);
}

// Keeps the lines' own order, whatever the order of the prefixes.
QStringList starting_with(const QStringList& lines, const QStringList& prefixes) {
    QStringList out;
    for (const QString& line : lines)
        for (const QString& prefix : prefixes)
            if (line.startsWith(prefix)) {
                out << line;
                // A line that fits two prefixes is listed once.
                break;
            }
    return out;
}

} // namespace

// Lets the enums travel in a QVariant, as the data tables need. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace and the class.
Q_DECLARE_METATYPE(Ending)
Q_DECLARE_METATYPE(Release)

class TestNetThreads : public QObject {
    Q_OBJECT

private slots:
    void packets_become_signals() {
        Reader r;
        const QByteArray media = pattern(200000, 1);
        // The empty chat packet goes last, so the second message shows that the nickname and the
        // media before it have arrived too. It also checks that a payload of no bytes still gives
        // a signal.
        write_all(r.link->raw, packet_bytes(3, "Ada") + packet_bytes(1, "hello") + packet_bytes(2, media) +
                                   packet_bytes(1, {}));
        QTRY_COMPARE_WITH_TIMEOUT(r.messages.size(), 2, LIMIT_MS);
        QCOMPARE(r.nicknames.size(), 1);
        QCOMPARE(r.nicknames[0][0].toByteArray(), QByteArray("Ada"));
        QCOMPARE(r.messages[0][0].toByteArray(), QByteArray("hello"));
        QCOMPARE(r.messages[1][0].toByteArray(), QByteArray());
        QCOMPARE(r.media.size(), 1);
        QVERIFY(r.media[0][0].toByteArray() == media);
        QVERIFY(r.lost.isEmpty());
    }

    void how_reading_ends_data() {
        // With stop_first, stop() comes while the reader already waits for a packet, so it still
        // meets the action. The expected text is the single report, or empty for none at all.
        QTest::addColumn<Ending>("action");
        QTest::addColumn<bool>("stop_first");
        QTest::addColumn<QString>("expected");
        // Between packets the peer's close is a hang-up; inside one it is a loss.
        QTest::newRow("peer closes") << Ending::PeerCloses << false << ENDED;
        QTest::newRow("peer closes after stop") << Ending::PeerCloses << true << ENDED;
        QTest::newRow("one byte, then close")
            << Ending::OneByteThenClose << false << "Connection lost: ConnectionError";
        QTest::newRow("peer resets") << Ending::PeerResets << false
                                     << "Connection lost: ConnectionResetError";
        // A close from this side counts as a loss, not a hang-up, and a stop() before it does not
        // silence the report.
        QTest::newRow("this side closes")
            << Ending::ThisSideCloses << false << "Connection lost: ConnectionError";
        QTest::newRow("this side closes after stop")
            << Ending::ThisSideCloses << true << "Connection lost: ConnectionError";
        QTest::newRow("invalid type")
            << Ending::InvalidType << false << "Listener error: 7 is not a valid DataPacketType";
        // The only quiet row: after a stop, an invalid type gives neither a loss nor ENDED, while
        // a packet too large is still reported.
        QTest::newRow("invalid type after stop") << Ending::InvalidType << true << "";
        // The type is judged before the length is used; otherwise the reader would wait for
        // payload that never comes, or report the size instead.
        QTest::newRow("invalid type, 4 GiB claimed")
            << Ending::InvalidTypeHugeClaim << false << "Listener error: 7 is not a valid DataPacketType";
        const QString too_large = "Connection lost: packet too large (CHAT, 2000000 bytes)";
        QTest::newRow("packet too large") << Ending::TooLarge << false << too_large;
        QTest::newRow("packet too large after stop") << Ending::TooLarge << true << too_large;
    }
    void how_reading_ends() {
        QFETCH(Ending, action);
        QFETCH(bool, stop_first);
        QFETCH(QString, expected);
        Reader r;
        // One packet first, so the reader is inside its loop, waiting, when the action comes.
        write_all(r.link->raw, packet_bytes(3, "x"));
        QTRY_COMPARE_WITH_TIMEOUT(r.nicknames.size(), 1, LIMIT_MS);
        // The reader is blocked on the socket by now, and stop() alone does not wake it: the
        // action below has to.
        if (stop_first) r.listener->stop();
        switch (action) {
        case Ending::PeerCloses:
            sockets::close(r.link->raw);
            // The system may give a closed handle's number to another socket, so the link must not
            // keep it.
            r.link->raw = sockets::INVALID_HANDLE;
            break;
        case Ending::OneByteThenClose:
            write_all(r.link->raw, "\x01");
            sockets::close(r.link->raw);
            r.link->raw = sockets::INVALID_HANDLE;
            break;
        case Ending::PeerResets:
            close_with_reset(r.link->raw);
            r.link->raw = sockets::INVALID_HANDLE;
            break;
        case Ending::ThisSideCloses:
            r.link->peer->close();
            break;
        case Ending::InvalidType:
            write_all(r.link->raw, packet_bytes(7, "seven"));
            break;
        // Only headers: a reader that waited for their payloads would never end.
        case Ending::InvalidTypeHugeClaim:
            // Type 7, then the length ffffffff, which is 4294967295 bytes.
            write_all(r.link->raw, QByteArray::fromHex("07ffffffff"));
            break;
        case Ending::TooLarge:
            write_all(r.link->raw, encode_header(DataPacketType::CHAT, 2000000));
            break;
        }
        QVERIFY(r.finished());
        // An empty expectation becomes an empty list, not a list holding one empty string, so a
        // quiet end must leave no report.
        QCOMPARE(r.reasons(), expected.isEmpty() ? QStringList{} : QStringList{expected});
    }

    void random_bytes_end_the_call_data() {
        QTest::addColumn<unsigned>("seed");
        // Fixed seeds make a failure repeatable: std::mt19937 yields the same sequence on every
        // platform.
        for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u})
            QTest::newRow(qPrintable(QString("seed %1").arg(seed))) << seed;
    }
    void random_bytes_end_the_call() {
        QFETCH(unsigned, seed);
        Reader r;
        write_all(r.link->raw, packet_bytes(3, "x"));
        QTRY_COMPARE_WITH_TIMEOUT(r.nicknames.size(), 1, LIMIT_MS);
        std::mt19937 rng(seed);
        QByteArray noise(256 * 1024, Qt::Uninitialized);
        for (char& c : noise)
            c = char(rng());
        write_all(r.link->raw, noise);
        // The connection stays open: the reader ends on what it read, not on the end of the stream.
        QVERIFY(r.finished());
        const QStringList reasons = r.reasons();
        QCOMPARE(reasons.size(), 1);
        // Both permitted ends come from a header alone: a first byte that is no type, or a known
        // type with a length over its limit. A type byte other than the three named here must give
        // the first text.
        static const QRegularExpression told(
            "^(Listener error: [0-9]+ is not a valid DataPacketType|"
            "Connection lost: packet too large \\((CHAT|MEDIA|NICKNAME), [0-9]+ bytes\\))$");
        QVERIFY2(told.match(reasons[0]).hasMatch(), qPrintable(reasons[0]));
    }

    void mailbox_keeps_what_the_window_needs_data() {
        QTest::addColumn<int>("audio_cap");
        QTest::addColumn<QByteArrayList>("payloads");
        QTest::addColumn<QByteArrayList>("audio");
        QTest::addColumn<QByteArray>("frame"); // null: no frame
        // Each index gives its own content, and frames differ in length as well, v(1) having 12001
        // bytes and v(5) 12005, so a wrong or stale chunk cannot pass for the expected one.
        const auto a = [](int i) { return pattern(3840, i); };
        const auto v = [](int i) { return pattern(12000 + i, 100 + i); };
        QTest::newRow("audio and a frame within the cap")
            << 12 << QByteArrayList{chunk('A', a(1)), chunk('A', a(2)) + chunk('V', v(1))}
            << QByteArrayList{a(1), a(2)} << v(1);
        // With a cap of 3 and five chunks, a(1) and a(2) go and the rest keep their order. Late
        // audio is worth less than recent audio.
        QTest::newRow("audio beyond the cap drops the oldest")
            << 3
            << QByteArrayList{chunk('A', a(1)), chunk('A', a(2)), chunk('A', a(3)), chunk('A', a(4)),
                              chunk('A', a(5))}
            << QByteArrayList{a(3), a(4), a(5)} << QByteArray();
        // The cap holds per chunk, not per packet: of three chunks in one payload, the first is
        // dropped.
        QTest::newRow("beyond the cap within one payload")
            << 2 << QByteArrayList{chunk('A', a(1)) + chunk('A', a(2)) + chunk('A', a(3))}
            << QByteArrayList{a(2), a(3)} << QByteArray();
        // Only v(5) is left of five frames, whether the older ones came in earlier packets or in
        // the same one. Frames do not use up the audio cap, and an unknown tag is skipped without
        // losing the frame before it.
        QTest::newRow("the newest frame wins")
            << 12
            << QByteArrayList{chunk('V', v(1)), chunk('A', a(1)) + chunk('V', v(2)),
                              chunk('V', v(3)) + chunk('X', "skipped"), chunk('V', v(4)) + chunk('V', v(5))}
            << QByteArrayList{a(1)} << v(5);
        // QByteArray("") is empty but not null, so this row expects a frame of no bytes, where a
        // null QByteArray means no frame. The two compare equal, hence the isNull() checks in the
        // test.
        QTest::newRow("empty chunk data is kept") << 12 << QByteArrayList{chunk('A', {}) + chunk('V', {})}
                                                  << QByteArrayList{QByteArray("")} << QByteArray("");
        // An unknown tag and chunks cut short leave nothing behind, and the call goes on: the
        // marker sent after them must still arrive.
        QTest::newRow("nothing to keep")
            << 12 << QByteArrayList{chunk('X', "skipped"), QByteArray("A\0\0"), chunk('A', a(1)).chopped(1)}
            << QByteArrayList{} << QByteArray();
    }
    void mailbox_keeps_what_the_window_needs() {
        QFETCH(int, audio_cap);
        QFETCH(QByteArrayList, payloads);
        QFETCH(QByteArrayList, audio);
        QFETCH(QByteArray, frame);
        Reader r{std::size_t(audio_cap)};
        send_marker(r, media_packets(payloads));
        QVERIFY(r.media.isEmpty()); // held, never emitted one by one
        // One signal however many payloads came, since nothing was taken in between, and none when
        // nothing was held.
        QCOMPARE(r.waiting.size(), audio.isEmpty() && frame.isNull() ? 0 : 1);
        const PendingMedia taken = r.listener->take_media();
        QCOMPARE(QByteArrayList(taken.audio.begin(), taken.audio.end()), audio);
        // Compared as presence first, because an empty frame and a missing one would look alike by
        // their bytes.
        QCOMPARE(taken.frame.has_value(), !frame.isNull());
        if (taken.frame) QVERIFY(*taken.frame == frame);
        // Taking empties the mailbox, so a second call must find neither audio nor a frame.
        const PendingMedia again = r.listener->take_media();
        QVERIFY(again.audio.empty() && !again.frame);
    }

    void media_waiting_once_per_filling_of_the_mailbox() {
        Reader r(12);
        send_marker(r, media_packets({chunk('A', "a1")}));
        QCOMPARE(r.waiting.size(), 1);
        // Not taken yet: more media add to it without another signal.
        send_marker(r, media_packets({chunk('A', "a2") + chunk('V', "v1"), chunk('A', "a3")}));
        QCOMPARE(r.waiting.size(), 1);
        PendingMedia taken = r.listener->take_media();
        QCOMPARE(QByteArrayList(taken.audio.begin(), taken.audio.end()), (QByteArrayList{"a1", "a2", "a3"}));
        QCOMPARE(taken.frame.value_or("none"), QByteArray("v1"));
        // The mailbox is empty again, but a chunk it does not hold must not wake the window.
        send_marker(r, media_packets({chunk('X', "nothing to hold")}));
        QCOMPARE(r.waiting.size(), 1);
        send_marker(r, media_packets({chunk('V', "v2")}));
        // The first frame after the taking fills the empty mailbox, and that raises the second
        // signal.
        QCOMPARE(r.waiting.size(), 2);
        taken = r.listener->take_media();
        QVERIFY(taken.audio.empty());
        QCOMPARE(taken.frame.value_or("none"), QByteArray("v2"));
    }

    // Routed media never wait in the mailbox nor wake the window, arrive in order across the
    // hand-overs, and stop reaching a route once it is taken away.
    void routed_media_bypass_the_mailbox() {
        Reader r(12);
        // The routes run on the reader's thread as well as on this one, so the lists they fill are
        // touched only under this lock.
        std::mutex seen_lock;
        QByteArrayList audio, frames;
        std::set<std::thread::id> routed_on;
        const auto to_player = [&](QByteArrayView data) {
            std::lock_guard guard(seen_lock);
            audio << data.toByteArray();
            routed_on.insert(std::this_thread::get_id());
            return true;
        };
        const auto to_decoder = [&](QByteArray data) {
            std::lock_guard guard(seen_lock);
            frames << data;
        };
        // Returns a copy made under the lock, so a comparison never reads a list while the reader
        // appends to it.
        const auto seen = [&](const QByteArrayList& list) {
            std::lock_guard guard(seen_lock);
            return list;
        };
        send_marker(r, media_packets({chunk('A', "a1") + chunk('V', "v1"), chunk('A', "a2")}));
        QCOMPARE(r.waiting.size(), 1);
        // What the mailbox holds goes first, here on this thread.
        r.listener->route_media(to_player, {});
        QCOMPARE(seen(audio), (QByteArrayList{"a1", "a2"}));
        send_marker(r, media_packets({chunk('A', "a3"), chunk('A', "a4")}));
        QCOMPARE(seen(audio), (QByteArrayList{"a1", "a2", "a3", "a4"}));
        // With only the audio route set, v1 stayed in the mailbox; setting the decoder's route now
        // hands it over.
        r.listener->route_media(to_player, to_decoder);
        QCOMPARE(seen(frames), QByteArrayList{"v1"});
        send_marker(r, media_packets({chunk('A', "a5") + chunk('V', "v2") + chunk('V', "v3")}));
        QCOMPARE(seen(frames), (QByteArrayList{"v1", "v3"})); // the newest of a payload only
        QCOMPARE(seen(audio).size(), 5);
        {
            std::lock_guard guard(seen_lock);
            // The hand-over of a1 and a2 ran here inside route_media(), the later audio on the
            // reader's thread. A third thread, or only one, would mean the routes are called from
            // somewhere else.
            QCOMPARE(routed_on.size(), std::size_t(2)); // this thread and the reader
        }
        // Nothing was left for the window, and it was not woken again.
        QCOMPARE(r.waiting.size(), 1);
        PendingMedia taken = r.listener->take_media();
        QVERIFY(taken.audio.empty() && !taken.frame);

        // An empty function takes a route away. The player's goes while the decoder's stays, so a6
        // falls back to the mailbox and v4 is still routed.
        r.listener->route_media({}, to_decoder);
        send_marker(r, media_packets({chunk('A', "a6") + chunk('V', "v4")}));
        QCOMPARE(r.waiting.size(), 2); // audio woke it; the frame still went to the decoder
        QCOMPARE(seen(frames).size(), 3);
        // Without routes both kinds are held again: v5 joins a6, which was never taken, and one
        // take_media() returns the two. The routes' own lists stay at five chunks and three
        // frames.
        r.listener->route_media({}, {});
        send_marker(r, media_packets({chunk('V', "v5")}));
        taken = r.listener->take_media();
        QCOMPARE(QByteArrayList(taken.audio.begin(), taken.audio.end()), QByteArrayList{"a6"});
        QCOMPARE(taken.frame.value_or("none"), QByteArray("v5"));
        QCOMPARE(seen(audio).size(), 5);
        QCOMPARE(seen(frames).size(), 3);
    }

    void control_packets_wait_for_the_window() {
        Reader r(12);
        QByteArrayList seen;
        // While false, messages are seen but not acknowledged, like a window too busy to handle
        // them. It is used on this thread only, as the relay's signals arrive here.
        bool window_keeps_up = false;
        const auto handle = [&](const QByteArray& text) {
            seen << text;
            if (window_keeps_up) r.listener->control_handled();
        };
        connect(&r.relay, &Relay::message, this, handle);
        connect(&r.relay, &Relay::nickname, this, [&](const QByteArray& name) { handle("name " + name); });
        QByteArray wire;
        QByteArrayList sent;
        for (int i = 0; i < 200; ++i) {
            // A nickname among the chat lines counts towards the same bound.
            const bool nickname = i == 10;
            const QByteArray text = QByteArray::number(i);
            wire += packet_bytes(nickname ? 3 : 1, text);
            sent << (nickname ? "name " + text : text);
        }
        // Sent last, so its media_waiting signal later tells that all 200 control packets before
        // it were read.
        wire += packet_bytes(2, chunk('V', "held back too"));
        std::atomic<bool> held{false};
        // Set before anything is written, so the wait cannot be missed. The callback may run on
        // the reader's thread, hence the atomic.
        r.link->peer->set_on_wait([&] { held = true; });
        write_all(r.link->raw, wire);
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), SocketListener::MAX_PENDING_CONTROL, LIMIT_MS);
        // The reader has stopped to wait for the window; all it emitted before has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(held.load(), LIMIT_MS);
        QCoreApplication::processEvents();
        QCOMPARE(seen.size(), 64);
        // The 65th is not even read: it waits in the socket, so TCP holds the peer back.
        char next[5];
        // Peeking leaves the bytes for the reader. Packets 0 to 63 were read, so next is number
        // 64, whose text "64" makes a CHAT header with length 2.
        QCOMPARE(r.link->peer->peek(next, 5, 5.0), 5);
        QCOMPARE(QByteArray(next, 5), encode_header(DataPacketType::CHAT, 2));

        window_keeps_up = true;
        // Makes up for the 64 seen but not acknowledged; from here on, handle() acknowledges each
        // packet as it arrives.
        for (int i = 0; i < 64; ++i)
            r.listener->control_handled();
        QTRY_COMPARE_WITH_TIMEOUT(r.waiting.size(), 1, LIMIT_MS);
        // Holding the reader back must cost nothing: all 200 arrive, in order, with "name 10" in
        // its place among the chat lines.
        QCOMPARE(seen, sent);
        QVERIFY(r.lost.isEmpty());
    }

    // Big unhandled lines stop the reader by their bytes long before their count: a peer
    // cannot park 64 MiB of chat in this process while the window is busy.
    void unhandled_control_is_bounded_by_bytes() {
        Reader r(12);
        const QByteArray line(int(MAX_CHAT_PAYLOAD), 'x');
        constexpr int SENT = 7;
        std::atomic<bool> held{false};
        r.link->peer->set_on_wait([&] { held = true; });
        // Writes from a thread of its own, because a write can block once the reader stops and the
        // socket's buffers are full, while this thread has to keep processing events.
        std::thread writer([&] {
            for (int i = 0; i < SENT; ++i)
                write_all(r.link->raw, packet_bytes(1, line));
        });
        // The whole lines of the largest size that fit in the byte bound. SENT must exceed it, or
        // the reader would never have to wait.
        constexpr int HELD = int(SocketListener::MAX_PENDING_CONTROL_BYTES / MAX_CHAT_PAYLOAD);
        QTRY_COMPARE_WITH_TIMEOUT(r.messages.size(), HELD, LIMIT_MS);
        // The reader has stopped to wait for the window; all it emitted before has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(held.load(), LIMIT_MS);
        QCoreApplication::processEvents();
        QCOMPARE(r.messages.size(), HELD);
        // Each one handled lets one more in.
        r.listener->control_handled();
        QTRY_COMPARE_WITH_TIMEOUT(r.messages.size(), HELD + 1, LIMIT_MS);
        // This makes more calls than there are lines left to handle, so some can find nothing
        // pending; the reader must still let the remaining lines through.
        for (int i = 0; i < SENT; ++i)
            r.listener->control_handled();
        QTRY_COMPARE_WITH_TIMEOUT(r.messages.size(), SENT, LIMIT_MS);
        writer.join();
    }

    void a_waiting_reader_is_released_data() {
        QTest::addColumn<Release>("release");
        QTest::addColumn<QStringList>("reasons");
        // A stop is this side's own wish and reports nothing, not even ENDED; losing the socket
        // during the wait is reported as a loss.
        QTest::newRow("stop") << Release::Stop << QStringList{};
        QTest::newRow("shutdown") << Release::Shutdown << QStringList{"Connection lost: ConnectionError"};
        QTest::newRow("close") << Release::Close << QStringList{"Connection lost: ConnectionError"};
    }
    void a_waiting_reader_is_released() {
        QFETCH(Release, release);
        QFETCH(QStringList, reasons);
        Reader r(12);
        QByteArray wire;
        // Six packets more than the 64 the reader lets through unhandled, so it has to wait with
        // data still in the socket.
        for (int i = 0; i < 70; ++i)
            wire += packet_bytes(1, QByteArray::number(i));
        write_all(r.link->raw, wire);
        QTRY_COMPARE_WITH_TIMEOUT(r.messages.size(), SocketListener::MAX_PENDING_CONTROL, LIMIT_MS);
        switch (release) {
        case Release::Stop:
            r.listener->stop();
            break;
        case Release::Shutdown:
            r.link->peer->shutdown();
            break;
        case Release::Close:
            r.link->peer->close();
            break;
        }
        QVERIFY(r.finished());
        // A reader waiting for the window ends at once, leaving the last six unread. One blocked
        // on the socket differs: it still takes the next packet after a stop, as the next test
        // shows.
        QCOMPARE(r.messages.size(), 64); // nothing more read on the way out
        QCOMPARE(r.reasons(), reasons);
    }

    void stop_lets_the_packet_on_its_way_through() {
        Reader r;
        write_all(r.link->raw, packet_bytes(3, "x"));
        QTRY_COMPARE_WITH_TIMEOUT(r.nicknames.size(), 1, LIMIT_MS);
        r.listener->stop();
        write_all(r.link->raw, packet_bytes(1, "late"));
        // Ends after this packet by itself: the connection stays open.
        QVERIFY(r.finished());
        QCOMPARE(r.messages.size(), 1);
        QCOMPARE(r.messages[0][0].toByteArray(), QByteArray("late"));
        // ENDED would be listed here too, so this also rules out a hang-up report.
        QVERIFY(r.lost.isEmpty());
        QVERIFY(r.link->peer->is_open());
    }

    void taken_port_is_a_server_error() {
        const int port = glw::test::free_port();
        // Holds the port until the probe has finished; closed earlier, it could let the probe
        // listen after all.
        const sockets::Handle holder = sockets::listen_tcp("0.0.0.0", port, 1);
        QProcess probe;
        probe.start(probe_path(), {QString::number(port), "serve"});
        const QStringList lines = run_probe(probe);
        sockets::close(holder);
        // The system's own text: Winsock refuses a port another socket holds exclusively.
#if defined(Q_OS_WIN)
        const QString text = lines.value(0).mid(QStringLiteral("Server error: ").size());
        // The text is taken from the probe's first line, so it must not be empty; the comparison
        // below then checks that listen_result repeats the same words.
        QVERIFY2(!text.isEmpty(), qPrintable(lines.join('|')));
#else
        const QString text = QStringLiteral("Address already in use");
#endif
        QCOMPARE(lines, (QStringList{"Server error: " + text, "listen_result 0 " + text, "finished"}));
    }

    void stop_ends_the_accept_thread_quietly() {
        const int port = glw::test::free_port();
        QProcess probe;
        probe.start(probe_path(), {QString::number(port), "stop"});
        // The space after "listen_result 1" is expected: the error text that follows it is empty
        // on success.
        QCOMPARE(run_probe(probe), (QStringList{QString("✓ Server listening on port %1").arg(port),
                                                "listen_result 1 ", "ended 1", "finished"}));
    }

    void connections_are_handed_over_in_order() {
        const int port = glw::test::free_port();
        QProcess probe;
        probe.start(probe_path(), {QString::number(port), "serve"});
        QString seen;
        // The connections must not start before the probe listens. Peeking keeps the output in the
        // process's buffer, so run_probe() later still returns every line from the first on.
        while (!seen.contains("listen_result") && probe.waitForReadyRead(LIMIT_MS))
            seen += QString::fromUtf8(probe.peek(1 << 16));
        QVERIFY2(seen.contains("listen_result 1"), qPrintable(seen));
        // Both connect before either speaks; each is handed over once its first packet is there.
        const sockets::Handle first = sockets::connect_tcp("127.0.0.1", port, 5.0);
        const sockets::Handle second = sockets::connect_tcp("127.0.0.1", port, 5.0);
        write_all(first, packet_bytes(3, "first"));
        write_all(second, packet_bytes(3, "second"));
        // Read before the handles are closed. A client's local address is the one the server sees
        // as its peer, so it appears in the "Incoming" lines.
        const QString first_name = QString::fromStdString(sockets::local_name(first));
        const QString second_name = QString::fromStdString(sockets::local_name(second));
        const QStringList lines = run_probe(probe);
        sockets::close(first);
        sockets::close(second);

        // The send buffer's size is what this system granted.
        const QString configured = "PeerSocket: configured (send buffer N KB, keepalive, 1hr timeout)";
        QStringList shown = starting_with(lines, {"✓", "Incoming", "PeerSocket"});
        // Only a number without a leading zero is replaced, so a buffer reported as 0 KB would
        // fail the comparison.
        shown.replaceInStrings(QRegularExpression("^(PeerSocket: configured \\(send buffer )[1-9]\\d* KB"),
                               "\\1N KB");
        QCOMPARE(shown, (QStringList{QString("✓ Server listening on port %1").arg(port),
                                     "Incoming connection from " + first_name, configured,
                                     "Incoming connection from " + second_name, configured}));
        // Compared apart from the lines above, so the test fixes the order within each group but
        // not how the two interleave.
        QCOMPARE(starting_with(lines, {"listen_result", "handed", "ended", "finished", "read failed"}),
                 (QStringList{"listen_result 1 ", "handed over first", "handed over second", "ended 1",
                              "finished"}));
        // Five lines in each of the two groups checked above.
        QCOMPARE(lines.size(), 10); // nothing else, no "Accept error" after the stop
    }

    void listener_deletes_itself_after_finishing() {
        auto* server = new ServerListener(glw::test::free_port());
        QPointer<ServerListener> alive(server);
        QSignalSpy result(server, &ServerListener::listen_result);
        // The server object belongs to this thread, so it is deleted when this thread processes
        // events after the signal, once run() has returned. That is why stop() needs no wait and
        // the test no delete.
        connect(server, &QThread::finished, server, &QObject::deleteLater);
        server->start();
        QTRY_COMPARE_WITH_TIMEOUT(result.size(), 1, LIMIT_MS);
        QCOMPARE(result[0][0].toBool(), true);
        server->stop(); // the window drops it here without waiting
        // QPointer turns null when the object is destroyed, so this sees the deletion itself, not
        // just the thread's end.
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), LIMIT_MS);
    }
};

GLW_TEST_MAIN(TestNetThreads)
#include "test_net_threads.moc"
