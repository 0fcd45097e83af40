// A peer that sends anything at all: random and mutated packets into live calls. The program
// stays up, its memory stays bounded and the window keeps answering.
#include <random>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "net/packet.h"
#include "support/call_harness.h"
#include "support/test_main.h"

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
} // namespace

class TestHostilePeer : public QObject {
    Q_OBJECT

    std::unique_ptr<Gloamwire> w;
    int port = 0;

    // A caller admitted at once (as the self-test is), so every burst meets a live call.
    std::unique_ptr<RawPeer> admitted_caller() {
        auto caller = std::make_unique<RawPeer>(port);
        if (!caller->connected) return nullptr;
        GloamwireTestAccess::selftest_local_port(*w) = caller->local_port;
        if (!caller->send_packet(3, "Mallory")) return nullptr;
        if (!QTest::qWaitFor([&] { return bool(w->current_peer_socket); }, LIMIT)) return nullptr;
        return caller;
    }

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
                (void)QTest::qWaitFor([&] { return !w->current_peer_socket; }, 1000);
            }
            const qint64 answered = answer_ms();
            slowest = std::max(slowest, answered);
            QVERIFY2(answered < 1000, qPrintable(QString("burst %1: %2 ms").arg(burst).arg(answered)));
            // The call either goes on or ended with a reason on the status line.
            caller->close();
            QTRY_VERIFY_WITH_TIMEOUT(!w->current_peer_socket, LIMIT);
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
};

GLW_TEST_MAIN(TestHostilePeer)
#include "test_hostile_peer.moc"
