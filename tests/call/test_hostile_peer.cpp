// A peer that sends anything at all: random and mutated packets into live calls. The program
// stays up, its memory stays bounded and the window keeps answering.
#include <chrono>
#include <future>
#include <random>

#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/audio_format.h"
#include "call/chat_lines.h"
#include "net/packet.h"
#include "support/call_harness.h"
#include "support/media_fixture.h"
#include "support/test_main.h"
#include "support/window_access.h"

using namespace glw::test;

namespace {
constexpr int LIMIT = 15000;
constexpr int BURSTS = 30;
constexpr int PACKETS_PER_BURST = 150;

QByteArray small_jpeg(int seed) {
    cv::Mat image(120, 160, CV_8UC3, cv::Scalar(seed * 40 % 256, 90, 200));
    cv::putText(image, std::to_string(seed), {20, 80}, cv::FONT_HERSHEY_SIMPLEX, 1.5, {255, 255, 255}, 2);
    std::vector<unsigned char> out;
    cv::imencode(".jpg", image, out, {cv::IMWRITE_JPEG_QUALITY, 55});
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

class Mutator {
public:
    explicit Mutator(unsigned seed)
        : _rng(seed) {}
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_rng); }
    QByteArray random_bytes(int n) {
        QByteArray out(n, Qt::Uninitialized);
        for (char& c : out)
            c = char(below(256));
        return out;
    }
    // A few bytes changed, inserted or cut: what a broken or hostile encoder would send.
    QByteArray mutate(QByteArray data) {
        const int edits = 1 + below(8);
        for (int i = 0; i < edits && !data.isEmpty(); ++i) {
            const int at = below(int(data.size()));
            switch (below(3)) {
            case 0:
                data[at] = char(below(256));
                break;
            case 1:
                data.insert(at, random_bytes(1 + below(16)));
                break;
            default:
                data.truncate(at);
                break;
            }
        }
        return data;
    }
    QByteArray media_payload(const QByteArray& jpeg) {
        QByteArray payload;
        const int chunks = 1 + below(4);
        for (int i = 0; i < chunks; ++i) {
            switch (below(4)) {
            case 0:
                payload += chunk('A', random_bytes(below(2) ? 3840 : below(5000)));
                break;
            case 1:
                payload += chunk('V', mutate(jpeg));
                break;
            case 2:
                payload += chunk('V', jpeg);
                break;
            default:
                payload += chunk(char(below(256)), random_bytes(below(200)));
                break;
            }
        }
        return below(4) == 0 ? mutate(payload) : payload;
    }

private:
    std::mt19937 _rng;
};

// A real small JPEG whose frame header claims other sides: a decoder that believed it would
// allocate gigabytes.
QByteArray jpeg_claiming(int side, bool progressive) {
    QByteArray jpeg = jpeg_frame(64, 48, Qt::darkCyan, progressive);
    const char sof = progressive ? '\xC2' : '\xC0';
    const qsizetype at = jpeg.indexOf(QByteArray("\xFF") + sof);
    if (at < 0) return {};
    for (int i : {5, 7}) {
        jpeg[at + i] = char(side >> 8);
        jpeg[at + i + 1] = char(side & 0xFF);
    }
    return jpeg;
}

// A header with any type byte and claimed length, and no payload behind it.
QByteArray header_only(quint8 type, quint32 claimed) {
    QByteArray header(1, char(type));
    for (int shift : {24, 16, 8, 0})
        header += char((claimed >> shift) & 0xFF);
    return header;
}

// What the window does with a probe: carry on with the call, end it, or either.
enum class Outcome { GoesOn, Ends, Either };
} // namespace

Q_DECLARE_METATYPE(Outcome)

class TestHostilePeer : public QObject {
    Q_OBJECT

    std::unique_ptr<Gloamwire> w;
    int port = 0;

    // A caller, answered, so every burst meets a live call.
    std::unique_ptr<RawPeer> admitted_caller() { return answered_caller(*w, port, "Mallory", LIMIT); }

    // How long the event loop takes to run a zero-delay timer: the window's answer time.
    qint64 answer_ms() {
        QElapsedTimer clock;
        clock.start();
        bool ran = false;
        QTimer::singleShot(0, w.get(), [&] { ran = true; });
        if (!QTest::qWaitFor([&] { return ran; }, LIMIT)) return LIMIT;
        return clock.elapsed();
    }

private slots:
    void init() {
        port = free_port();
        w = make_window(port, "Wendy");
        QVERIFY(w);
    }
    void cleanup() {
        if (w) w->close();
        w.reset();
    }

    // The bounded-input probes, kept as regression cases at sizes a test can afford.
    void probe_ends_within_its_bound_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Outcome>("outcome");
        const auto media = [](const QByteArray& payload) { return packet_bytes(2, payload); };
        const QByteArray bomb = jpeg_claiming(16384, false);
        QTest::newRow("JPEG claiming 16384 x 16384") << media(chunk('V', bomb)) << Outcome::GoesOn;
        QTest::newRow("progressive JPEG claiming 30000 x 30000")
            << media(chunk('V', jpeg_claiming(30000, true))) << Outcome::GoesOn;
        QTest::newRow("four such JPEGs in one packet")
            << media(chunk('V', bomb).repeated(4)) << Outcome::GoesOn;
        QTest::newRow("200,000 one-byte audio chunks")
            << media(chunk('A', QByteArray(1, '\x01')).repeated(200000)) << Outcome::GoesOn;
        QTest::newRow("4,000 whole audio chunks")
            << media(chunk('A', QByteArray(CHUNK_BYTES, '\x01')).repeated(4000)) << Outcome::GoesOn;
        QTest::newRow("nickname at its bound")
            << packet_bytes(3, QByteArray(MAX_NICKNAME_PAYLOAD, 'n')) << Outcome::GoesOn;
        QByteArray chats;
        for (int i = 0; i < MAX_HISTORY_LINES + 1000; ++i)
            chats += packet_bytes(1, QByteArray::number(i));
        QTest::newRow("more chats than the history keeps") << chats << Outcome::GoesOn;
        QTest::newRow("chat above its bound") << header_only(1, MAX_CHAT_PAYLOAD + 1) << Outcome::Ends;
        QTest::newRow("media above its bound") << header_only(2, MAX_MEDIA_PAYLOAD + 1) << Outcome::Ends;
        QTest::newRow("nickname above its bound")
            << header_only(3, MAX_NICKNAME_PAYLOAD + 1) << Outcome::Ends;
        QTest::newRow("largest length on the wire") << header_only(2, 0xFFFFFFFFu) << Outcome::Ends;
        QTest::newRow("unknown packet type") << packet_bytes(7, "seven") << Outcome::Ends;
        QTest::newRow("256 KiB of random bytes")
            << Mutator(20240611).random_bytes(256 * 1024) << Outcome::Either;
    }
    void probe_ends_within_its_bound() {
        QFETCH(QByteArray, bytes);
        QFETCH(Outcome, outcome);
        QVERIFY(!bytes.isEmpty());
        const long rss_before = rss_peak_kib();
        auto caller = admitted_caller();
        QVERIFY(caller);
        // A marker behind the probe: once it shows, the reader got past everything before it.
        const QByteArray marker = "end of probe";
        // From a thread of its own: a window that ends the call does so on the GUI thread, which
        // a blocked write here would hold.
        const QByteArray sent = bytes + (outcome == Outcome::GoesOn ? packet_bytes(1, marker) : QByteArray());
        auto sending = std::async(std::launch::async, [&] {
            try {
                write_all(caller->fd, sent);
            } catch (const std::exception&) {
                return false; // the window closed the connection first
            }
            return true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(sending.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                                 LIMIT);
        QVERIFY(sending.get() || outcome != Outcome::GoesOn);
        const auto ended = [&] { return w->status_label->text().startsWith("Status: ❌  "); };
        if (outcome == Outcome::GoesOn) {
            QTRY_VERIFY_WITH_TIMEOUT(history_lines(*w).last().endsWith(QString::fromUtf8(marker)) || ended(),
                                     LIMIT);
            QVERIFY2(!ended(), qPrintable(w->status_label->text()));
            QVERIFY(GloamwireTestAccess::current_peer_socket(*w));
        } else if (outcome == Outcome::Ends) {
            QTRY_VERIFY_WITH_TIMEOUT(ended(), LIMIT);
        } else {
            QTest::qWait(1000); // a peer that neither goes on nor ends: a second in which nothing may happen
        }
        QVERIFY(answer_ms() < 1000);
        QVERIFY(w->peer_nickname.size() <= MAX_NICKNAME);
        QVERIFY(history_lines(*w).size() <= MAX_HISTORY_LINES + 1);
        caller->close();
        QTRY_VERIFY_WITH_TIMEOUT(
            !GloamwireTestAccess::current_peer_socket(*w) && w->connect_button->isEnabled(), LIMIT);
        const long grown_mb = (rss_peak_kib() - rss_before) / 1024;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // sanitizers hold memory on purpose
        QVERIFY2(grown_mb < 64, qPrintable(QString("peak RSS grew %1 MB").arg(grown_mb)));
#else
        Q_UNUSED(grown_mb);
#endif
    }

    void random_and_mutated_packets() {
        Mutator m(20261220);
        const QByteArray jpeg = small_jpeg(1);
        const long rss_before = rss_peak_kib();
        qint64 slowest = 0;
        int calls_ended_by_the_peer = 0;
        int sent = 0;
        for (int burst = 0; burst < BURSTS; ++burst) {
            auto caller = admitted_caller();
            QVERIFY2(caller, qPrintable(QString("burst %1: %2").arg(burst).arg(w->status_label->text())));
            bool open = true;
            // Packets of the three types with random or mutated payloads, within the bounds...
            for (int i = 0; i < PACKETS_PER_BURST && open; ++i) {
                const int kind = m.below(10);
                if (kind < 5) {
                    open = caller->send_packet(2, m.media_payload(jpeg));
                } else if (kind < 8) {
                    open = caller->send_packet(1, m.below(2) ? m.random_bytes(m.below(2000))
                                                             : QByteArray(m.below(300), 'c'));
                } else {
                    open = caller->send_packet(3, m.random_bytes(m.below(80)));
                }
                if (open) ++sent;
            }
            // ...and, every other burst, one that is not: a random header or plain noise.
            if (open && burst % 2 == 1) {
                QByteArray header(1, char(m.below(2) ? 1 + m.below(3) : m.below(256)));
                header += m.random_bytes(4);
                caller->send_raw(m.below(2) ? header + m.random_bytes(m.below(64))
                                            : m.random_bytes(1 + m.below(512)));
                // Closing at once would reset the connection and drop these bytes unread.
                (void)QTest::qWaitFor([&] { return !GloamwireTestAccess::current_peer_socket(*w); }, 1000);
            }
            const qint64 answered = answer_ms();
            slowest = std::max(slowest, answered);
            QVERIFY2(answered < 1000, qPrintable(QString("burst %1: %2 ms").arg(burst).arg(answered)));
            // The call either goes on or ended with a reason on the status line.
            caller->close();
            QTRY_VERIFY_WITH_TIMEOUT(!GloamwireTestAccess::current_peer_socket(*w), LIMIT);
            // The raw caller never reads, so its close mostly resets the connection; a close
            // between packets before anything reached it reads as a hang-up.
            const QString ended = w->status_label->text();
            const bool hung_up = ended.startsWith("Status: 📵  ") && ended.endsWith(" ended the call");
            QVERIFY2(ended.startsWith("Status: ❌  ") || hung_up, qPrintable(ended));
            if (!hung_up && !ended.contains("ConnectionError") && !ended.contains("ConnectionResetError"))
                ++calls_ended_by_the_peer;
            QTRY_VERIFY_WITH_TIMEOUT(w->connect_button->isEnabled(), LIMIT);
        }
        const long grown_mb = (rss_peak_kib() - rss_before) / 1024;
        qInfo("%d packets in %d bursts: slowest answer %lld ms, peak RSS +%ld MB, %d calls ended by what "
              "the peer sent",
              sent, BURSTS, slowest, grown_mb, calls_ended_by_the_peer);
        QVERIFY2(sent >= 3000, qPrintable(QString("%1 packets sent").arg(sent)));
#if !defined(__SANITIZE_ADDRESS__) // its quarantine holds freed memory on purpose
        QVERIFY2(grown_mb < 64, qPrintable(QString("peak RSS grew %1 MB").arg(grown_mb)));
#endif
        QVERIFY(calls_ended_by_the_peer > 0);
    }

#if defined(GLW_HELPER_WINDOW_DESCRIPTOR_PROBE)
    // A caller that reaches the port while the process is nearly out of descriptors waits in
    // the backlog instead of ending the program, and rings once descriptors are free again.
    void caller_at_the_descriptor_limit_waits_and_rings_later() {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("AddressSanitizer's runtime takes descriptors of its own, so the probe's low limit means "
              "something else");
#endif
        const int probe_port = free_port();
        QProcess probe;
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        probe.start(QStringLiteral(GLW_HELPER_WINDOW_DESCRIPTOR_PROBE), {QString::number(probe_port)});
        const auto wait_for = [&](const QString& text) {
            QElapsedTimer clock;
            clock.start();
            while (!QString::fromUtf8(probe.peek(1 << 20)).contains(text)) {
                if (clock.elapsed() > 60000 || probe.state() == QProcess::NotRunning) return false;
                probe.waitForReadyRead(100);
            }
            return true;
        };
        QVERIFY2(wait_for("limited\n"), probe.peek(1 << 20).constData());
        RawPeer caller(probe_port);
        QVERIFY(caller.connected);
        QVERIFY(caller.send_packet(3, "Patient"));
        QVERIFY2(wait_for(" descriptors left — new connections wait until some are free\n"),
                 probe.peek(1 << 20).constData());
        QCOMPARE(probe.state(), QProcess::Running);
        QVERIFY(!QString::fromUtf8(probe.peek(1 << 20)).contains("ringing"));
        probe.write("free\n");
        QVERIFY2(wait_for("ringing\n"), probe.peek(1 << 20).constData());
        probe.write("stop\n");
        QVERIFY(probe.waitForFinished(LIMIT));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        const QString log = QString::fromUtf8(probe.readAllStandardOutput());
        QVERIFY2(!log.contains("Accept error"), qPrintable(log));
        QVERIFY(log.contains("Incoming connection from " + caller.address()));
    }
#endif
};

GLW_TEST_MAIN(TestHostilePeer)
#include "test_hostile_peer.moc"
