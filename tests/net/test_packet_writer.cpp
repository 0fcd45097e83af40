/*
 * Checks how control packets queued on a PacketWriter share one socket with media sent directly
 * from another thread. The test thread posts packets, the writer's thread sends them, and the raw
 * end of the link reads the bytes back, so their order on the wire shows who went first. A packet
 * counts as waiting from the moment it is posted, even before start(). A writer that has been
 * started deletes itself after it ends, while one that never ran is deleted by the test.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <QPointer>
#include <QTest>

#include "net/net_error.h"
#include "net/packet_writer.h"
#include "net/peer_socket.h"
#include "support/net_fixture.h"
#include "support/stdout_capture.h"
#include "support/test_main.h"

using namespace glw::test;

namespace {

constexpr auto LIMIT = std::chrono::seconds(10); // a failure bound only, never a speed check
constexpr int LIMIT_MS = 10000;

// A MEDIA send on its own thread: "" when it went out, else its failure.
std::future<QString> send_media(PeerSocket& peer, const QByteArray& payload) {
    // The payload is copied into the task but the peer is held by reference, so the link has to
    // outlive the future. The tests declare the link first; the future's destructor then waits for
    // the thread before the link goes.
    return std::async(std::launch::async, [&peer, payload] {
        try {
            peer.send_data(payload, DataPacketType::MEDIA);
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    });
}

// Waiting does not consume the result, so get() can still be called once afterwards.
bool ready(std::future<QString>& f) {
    return f.wait_for(LIMIT) == std::future_status::ready;
}

} // namespace

class TestPacketWriter : public QObject {
    Q_OBJECT

private slots:
    void chat_waits_out_a_peer_that_stopped_reading() {
        auto link = raw_and_peer();
        // Far more than the socket buffers hold: the media send is stuck until the raw end reads.
        const QByteArray media = pattern(16 * 1024 * 1024, 1);
        std::atomic<bool> chat_at_lock{false};
        // The hook runs on whichever thread is sending, hence the atomic flag.
        link->peer->set_before_send_lock([&](DataPacketType type) {
            if (type == DataPacketType::CHAT) chat_at_lock = true;
        });
        auto media_send = send_media(*link->peer, media);
        // Type 2, then the length 16 MiB as 0x01000000, high byte first. Once these five bytes
        // have arrived, the media packet is under way, and a chat line posted now has to queue
        // behind it.
        QCOMPARE(read_exact(link->raw, 5), QByteArray::fromHex("0201000000"));
        auto* writer = new PacketWriter(link->peer);
        const QPointer<PacketWriter> alive(writer);
        writer->start();
        QVERIFY(writer->post(DataPacketType::CHAT, "a chat line, whole"));
        // The writer now waits behind the stuck media packet.
        QTRY_VERIFY_WITH_TIMEOUT(chat_at_lock.load(), LIMIT_MS);
        QVERIFY(read_exact(link->raw, media.size()) == media);
        // A five-byte header and 18 characters, directly after the last media byte: the chat line
        // was neither lost nor mixed into the media.
        QCOMPARE(read_exact(link->raw, 23), packet_bytes(1, "a chat line, whole"));
        QVERIFY(ready(media_send));
        QCOMPARE(media_send.get(), QString());
        writer->stop();
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), LIMIT_MS); // deleted itself
    }

    void media_waits_behind_control_posted_before_it_data() {
        QTest::addColumn<bool>("start_writer");
        QTest::newRow("the writer sends it") << true;
        QTest::newRow("the socket is shut down") << false;
    }
    void media_waits_behind_control_posted_before_it() {
        QFETCH(bool, start_writer);
        auto link = raw_and_peer();
        auto* writer = new PacketWriter(link->peer);
        QVERIFY(writer->post(DataPacketType::NICKNAME, "Ada"));
        auto media_send = send_media(*link->peer, "m");
        // Held back while the nickname waits, even though the writer has not even started.
        QVERIFY(sockets::wait_readable(link->raw, 0.3) == sockets::Wait::TimedOut);
        if (start_writer) {
            writer->start();
            QCOMPARE(read_exact(link->raw, 8), packet_bytes(3, "Ada"));
            QCOMPARE(read_exact(link->raw, 6), packet_bytes(2, "m"));
            QVERIFY(ready(media_send));
            QCOMPARE(media_send.get(), QString());
            writer->stop();
        } else {
            // Never a wait without end: shutting the socket down releases it.
            link->peer->shutdown();
            // The send must end with an error text, as an empty string would mean that the packet
            // went out.
            QVERIFY(ready(media_send));
            QVERIFY(!media_send.get().isEmpty());
            delete writer;
        }
    }

    void posting_is_bounded() {
        auto link = raw_and_peer();
        auto* writer = new PacketWriter(link->peer);
        // The first writer meets the limit on the number of packets, the second the limit on their
        // bytes.
        for (int i = 0; i < PacketWriter::MAX_PACKETS; ++i)
            QVERIFY(writer->post(DataPacketType::CHAT, "x"));
        QVERIFY(!writer->post(DataPacketType::CHAT, "one too many"));
        delete writer; // never started

        writer = new PacketWriter(link->peer);
        QVERIFY(writer->post(DataPacketType::NICKNAME, QByteArray(PacketWriter::MAX_BYTES - 1, 'n')));
        // With MAX_BYTES - 1 queued, two bytes go one over and are refused whole, while the single
        // byte below fills the queue exactly. The refusal leaves the queue as it was.
        QVERIFY(!writer->post(DataPacketType::CHAT, "xx"));
        QVERIFY(!writer->stopped()); // full, which is not the same
        QVERIFY(writer->post(DataPacketType::CHAT, "x"));
        QVERIFY(!writer->post(DataPacketType::MEDIA, "m"));
        writer->stop();
        QVERIFY(writer->stopped());
        QVERIFY(!writer->post(DataPacketType::CHAT, "after stop"));
        delete writer;

        // Nothing was sent, and the dropped packets no longer hold media back.
        auto media_send = send_media(*link->peer, "m");
        QCOMPARE(read_exact(link->raw, 6), packet_bytes(2, "m"));
        QVERIFY(ready(media_send));
    }

    void a_failed_send_ends_the_writer() {
        glw::test::StdoutCapture out;
        auto link = raw_and_peer();
        link->peer->close();
        auto* writer = new PacketWriter(link->peer);
        const QPointer<PacketWriter> alive(writer);
        writer->start();
        // An idle writer has not touched the socket, so it does not yet know that it is closed and
        // still accepts the packet. Sending it is what fails and ends the thread.
        QVERIFY(writer->post(DataPacketType::CHAT, "lost"));
        QVERIFY(writer->wait(LIMIT_MS));
        QVERIFY(writer->stopped());
        QVERIFY(!writer->post(DataPacketType::CHAT, "after the failure"));
        // Waiting this way keeps events running, which a deferred deletion needs.
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), LIMIT_MS);
        QVERIFY(out.has_line("Control send error: Socket is closed"));
    }
};

GLW_TEST_MAIN(TestPacketWriter)
#include "test_packet_writer.moc"
