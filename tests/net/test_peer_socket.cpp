#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include <QElapsedTimer>
#include <QTest>

#include "net/net_error.h"
#include "net/noise.h"
#include "net/peer_socket.h"
#include "net/secure_channel.h"
#include "support/net_fixture.h"
#include "support/test_main.h"

Q_DECLARE_METATYPE(DataPacketType)

using namespace glw::test;
using Packet = std::pair<DataPacketType, QByteArray>;

namespace {

constexpr auto LIMIT = std::chrono::seconds(10); // a failure bound only, never a speed check
constexpr int LIMIT_MS = 10000;

// How one stream is cut into the pieces the reader sees.
enum class Cut { EverySplitPoint, ByteByByte, RandomSmallPieces };

// receive_data on another thread, so a read that blocks when it should not fails the test
// instead of hanging it.
Packet receive_bounded(PeerSocket& peer) {
    auto pending = std::async(std::launch::async, [&peer] { return peer.receive_data(); });
    if (pending.wait_for(LIMIT) != std::future_status::ready) {
        peer.shutdown();
        pending.wait();
        throw std::runtime_error("receive_data blocked");
    }
    return pending.get();
}

QString socket_failure(const std::function<void()>& op) {
    try {
        op();
    } catch (const SocketError& e) {
        return QString::fromStdString(std::string(name(e.kind())) + ": " + e.what());
    } catch (const std::exception& e) {
        return QString::fromStdString(std::string("other: ") + e.what());
    }
    return "no failure";
}

// The kind of SocketError an operation ends in; none for any other outcome.
std::optional<SocketErrorKind> failure_kind(const std::function<void()>& op) {
    try {
        op();
    } catch (const SocketError& e) {
        return e.kind();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Several packets of every type and awkward sizes, back to back.
QList<Packet> mixed_packets() {
    return {{DataPacketType::NICKNAME, "Ada"},        {DataPacketType::CHAT, {}},
            {DataPacketType::MEDIA, pattern(5, 1)},   {DataPacketType::CHAT, QByteArray("h\xc3\xa9llo")},
            {DataPacketType::MEDIA, pattern(300, 2)}, {DataPacketType::NICKNAME, "B"}};
}

QByteArray wire_of(const QList<Packet>& packets) {
    QByteArray out;
    for (const auto& [type, payload] : packets)
        out += packet_bytes(std::uint8_t(type), payload);
    return out;
}

// Both ends' cipher states from a handshake made in memory: (initiator's, responder's), each
// (to send with, to receive with).
using Ciphers = std::pair<glw::noise::CipherState, glw::noise::CipherState>;
std::pair<Ciphers, Ciphers> handshake_keys(glw::noise::Cipher cipher) {
    const glw::noise::KeyPair a = glw::noise::KeyPair::generate(), b = glw::noise::KeyPair::generate();
    glw::noise::HandshakeState init(true, {}, a, std::nullopt, cipher),
        resp(false, {}, b, std::nullopt, cipher);
    resp.read_message(*init.write_message({}));
    init.read_message(*resp.write_message({}));
    resp.read_message(*init.write_message({}));
    return {init.split(), resp.split()};
}

} // namespace

Q_DECLARE_METATYPE(Cut)
Q_DECLARE_METATYPE(glw::noise::Cipher)

class TestPeerSocket : public QObject {
    Q_OBJECT

private slots:
    void round_trip_data() {
        QTest::addColumn<DataPacketType>("type");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("chat empty") << DataPacketType::CHAT << QByteArray();
        QTest::newRow("chat utf-8") << DataPacketType::CHAT << QByteArray("gr\xc3\xbc\xc3\x9f dich");
        QTest::newRow("nickname") << DataPacketType::NICKNAME << QByteArray("Ada");
        QTest::newRow("media one read piece") << DataPacketType::MEDIA << pattern(65536, 3);
        QTest::newRow("media one past a piece") << DataPacketType::MEDIA << pattern(65537, 4);
        QTest::newRow("media 3 MB") << DataPacketType::MEDIA << pattern(3 * 1024 * 1024 + 7, 5);
    }
    void round_trip() {
        QFETCH(DataPacketType, type);
        QFETCH(QByteArray, payload);
        PeerPair pair = loopback_pair();
        // The sender may block until the reader drains, so it gets its own thread.
        auto sent = std::async(std::launch::async, [&] { pair.a->send_data(payload, type); });
        const Packet got = receive_bounded(*pair.b);
        sent.get();
        QCOMPARE(got.first, type);
        QCOMPARE(got.second, payload);
    }

    void wire_format() {
        auto link = raw_and_peer();
        link->peer->send_data("hi", DataPacketType::NICKNAME);
        link->peer->send_data({}, DataPacketType::CHAT);
        QCOMPARE(read_exact(link->raw, 12),
                 QByteArray::fromHex("03000000026869") + QByteArray::fromHex("0100000000"));
    }

    void empty_payload_needs_no_further_read() {
        auto link = raw_and_peer();
        // Only the header: a reader that tried to read a payload would block here.
        write_all(link->raw, QByteArray::fromHex("0100000000"));
        const Packet got = receive_bounded(*link->peer);
        QCOMPARE(got.first, DataPacketType::CHAT);
        QVERIFY(got.second.isEmpty());
    }

    void invalid_type_fails_on_the_header_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<quint32>("length");
        QTest::newRow("type 4, 10 bytes") << 4 << quint32(10);
        QTest::newRow("type 0, empty") << 0 << quint32(0);
        QTest::newRow("type 7, 4 GiB claimed") << 7 << quint32(0xFFFFFFFF);
        QTest::newRow("type 255, 4 GiB claimed") << 255 << quint32(0xFFFFFFFF);
    }
    void invalid_type_fails_on_the_header() {
        QFETCH(int, type);
        QFETCH(quint32, length);
        auto link = raw_and_peer();
        // Header and the start of a payload that never completes: a reader that waited for it
        // would block.
        write_all(link->raw, encode_header(DataPacketType(type), length) + "tail");
        try {
            receive_bounded(*link->peer);
            QFAIL("an invalid type was accepted");
        } catch (const ProtocolError& e) {
            QCOMPARE(QString(e.what()), QString("%1 is not a valid DataPacketType").arg(type));
            QVERIFY(e.trace().empty());
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        char after[4];
        QCOMPARE(link->peer->peek(after, 4, 5.0), 4); // nothing past the header was read
        QCOMPARE(QByteArray(after, 4), QByteArray("tail"));
    }

    void payload_bounds_data() {
        QTest::addColumn<DataPacketType>("type");
        QTest::addColumn<quint32>("length");
        QTest::addColumn<bool>("accepted");
        const std::pair<DataPacketType, quint32> bounds[] = {{DataPacketType::MEDIA, 16777216},
                                                             {DataPacketType::CHAT, 1048576},
                                                             {DataPacketType::NICKNAME, 4096}};
        for (const auto& [type, bound] : bounds) {
            const QByteArray type_name = name(type);
            QTest::newRow((type_name + " at the bound").constData()) << type << bound << true;
            QTest::newRow((type_name + " one byte above").constData()) << type << bound + 1 << false;
            QTest::newRow((type_name + " 4 GiB claimed").constData()) << type << quint32(0xFFFFFFFF) << false;
        }
    }
    void payload_bounds() {
        QFETCH(DataPacketType, type);
        QFETCH(quint32, length);
        QFETCH(bool, accepted);
        auto link = raw_and_peer();
        if (accepted) {
            const QByteArray payload = pattern(length, 11);
            auto writer = std::async(
                std::launch::async, [&] { write_all(link->raw, packet_bytes(std::uint8_t(type), payload)); });
            const Packet got = receive_bounded(*link->peer);
            writer.get();
            QCOMPARE(got.first, type);
            QVERIFY(got.second == payload);
            return;
        }
        // Only the header and a few payload bytes are ever sent.
        write_all(link->raw, encode_header(type, length) + "tail");
        try {
            receive_bounded(*link->peer);
            QFAIL("an oversized packet was accepted");
        } catch (const PacketTooLarge& e) {
            QCOMPARE(QString(e.what()),
                     QString("packet too large (%1, %2 bytes)").arg(name(type)).arg(length));
            QCOMPARE(e.type(), type);
            QCOMPARE(e.length(), length);
            QVERIFY(e.trace().empty());
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        char after[4];
        QCOMPARE(link->peer->peek(after, 4, 5.0), 4);
        QCOMPARE(QByteArray(after, 4), QByteArray("tail"));
    }

    void only_programming_errors_carry_a_trace() {
        auto link = raw_and_peer();
        link->peer->close();
        try {
            link->peer->receive_data();
            QFAIL("a closed socket was read");
        } catch (const SocketError& e) {
            QVERIFY(e.trace().empty());
#ifdef GLW_HAVE_LIBBACKTRACE
            // The report still says where it was caught.
            const QString report = QString::fromStdString(error_report(e));
            QVERIFY2(report.contains("Stack trace (where the failure was caught):\n  at "),
                     qPrintable(report));
#endif
        }
#ifdef GLW_HAVE_LIBBACKTRACE
        // Only the libbacktrace builds have a trace to give.
        const GlwError own("a start-up failure");
        QVERIFY(!own.trace().empty());
        QVERIFY(QString::fromStdString(error_report(own)).contains("Stack trace (most recent call first):"));
#endif
    }

    void stream_ends_inside_a_packet_data() {
        QTest::addColumn<QByteArray>("tail");
        const QByteArray big = packet_bytes(2, pattern(200000, 7));
        QTest::newRow("one byte") << QByteArray("\x01", 1);
        QTest::newRow("3 header bytes") << QByteArray::fromHex("020000");
        QTest::newRow("header only") << QByteArray::fromHex("0200000010");
        QTest::newRow("half a payload") << QByteArray::fromHex("0200000010") + "12345678";
        QTest::newRow("past the first read piece") << big.left(100000);
        QTest::newRow("one byte short") << big.left(big.size() - 1);
    }
    void stream_ends_inside_a_packet() {
        QFETCH(QByteArray, tail);
        auto link = raw_and_peer();
        auto writer = std::async(std::launch::async, [&] {
            write_all(link->raw, packet_bytes(1, "whole") + tail);
            end_writes(link->raw);
        });
        const Packet first = receive_bounded(*link->peer);
        QCOMPARE(first.second, QByteArray("whole"));
        QCOMPARE(socket_failure([&] { receive_bounded(*link->peer); }),
                 QString("ConnectionError: Connection closed by peer"));
        writer.get();
    }

    // The largest claim, then the end of the stream after `arrived` bytes of it: the buffer
    // grows with what arrives, at most one doubling ahead, never to the claim.
    void largest_claim_allocates_only_what_arrived_data() {
        QTest::addColumn<int>("arrived");
        QTest::addColumn<int>("bound_kib");
        QTest::newRow("10 bytes") << 10 << 8 * 1024;
        QTest::newRow("1 MiB and a little") << (1 << 20) + 10 << 5 * 1024;
    }
    void largest_claim_allocates_only_what_arrived() {
        QFETCH(int, arrived);
        QFETCH(int, bound_kib);
        auto link = raw_and_peer();
        auto writer = std::async(std::launch::async, [&] {
            write_all(link->raw, QByteArray::fromHex("0201000000") + pattern(arrived, 8));
            end_writes(link->raw);
        });
        const long before = vm_peak_kib();
        QVERIFY(before > 0);
        // On this thread: no new thread stack or allocator arena blurs the figure.
        QString failure = socket_failure([&] { link->peer->receive_data(); });
        const long growth_kib = vm_peak_kib() - before;
        writer.get();
        QCOMPARE(failure, QString("ConnectionError: Connection closed by peer"));
        QVERIFY2(growth_kib < bound_kib, qPrintable(QString("peak grew by %1 KiB").arg(growth_kib)));
    }

    // Large payloads land in one buffer reused between packets once the last payload has
    // been let go (fresh memory costs a page fault a page); one still held is never written
    // over.
    void large_payload_buffer_is_reused_when_free() {
        constexpr int SIZE = int(MAX_MEDIA_PAYLOAD);
        auto link = raw_and_peer();
        const QList<QByteArray> payloads = {pattern(SIZE, 11), pattern(SIZE, 12), pattern(SIZE, 13),
                                            pattern(100000, 14)};
        auto writer = std::async(std::launch::async, [&] {
            for (const QByteArray& p : payloads)
                write_all(link->raw, packet_bytes(std::uint8_t(DataPacketType::MEDIA), p));
        });
        QByteArray first = receive_bounded(*link->peer).second;
        QByteArray second = receive_bounded(*link->peer).second; // the first still held
        QCOMPARE(first, payloads[0]);
        QCOMPARE(second, payloads[1]);
        const char* buffer = second.constData();
        first = QByteArray();
        second = QByteArray();
        const QByteArray third = receive_bounded(*link->peer).second;
        QCOMPARE(third, payloads[2]);
        QVERIFY(third.constData() == buffer);
        const QByteArray fourth = receive_bounded(*link->peer).second; // the third still held
        QCOMPARE(third, payloads[2]);
        QCOMPARE(fourth, payloads[3]);
        writer.get();
    }

    void any_split_of_the_stream_data() {
        QTest::addColumn<Cut>("cut");
        QTest::newRow("every split point") << Cut::EverySplitPoint;
        QTest::newRow("byte by byte") << Cut::ByteByByte;
        QTest::newRow("random small pieces") << Cut::RandomSmallPieces;
    }
    void any_split_of_the_stream() {
        QFETCH(Cut, cut);
        const QList<Packet> packets = mixed_packets();
        const QByteArray stream = wire_of(packets);
        // Each round sends the whole stream once, cut into pieces the reader sees one by one.
        QList<QList<qsizetype>> rounds;
        switch (cut) {
        case Cut::EverySplitPoint:
            for (qsizetype k = 1; k < stream.size(); ++k)
                rounds.append({k, stream.size() - k});
            break;
        case Cut::ByteByByte:
            rounds.append(QList<qsizetype>(stream.size(), 1));
            break;
        case Cut::RandomSmallPieces: {
            std::mt19937 rng(20240611);
            for (int r = 0; r < 20; ++r) {
                QList<qsizetype> pieces;
                for (qsizetype left = stream.size(); left > 0;) {
                    const qsizetype n = std::min<qsizetype>(left, 1 + rng() % 7);
                    pieces.append(n);
                    left -= n;
                }
                rounds.append(pieces);
            }
            break;
        }
        }
        auto link = raw_and_peer();
        auto writer = std::async(std::launch::async, [&] {
            for (const auto& pieces : rounds) {
                qsizetype at = 0;
                for (qsizetype n : pieces) {
                    write_all(link->raw, stream.mid(at, n));
                    at += n;
                    // Gives the reader the chance to take this piece alone.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            end_writes(link->raw);
        });
        for (int round = 0; round < rounds.size(); ++round) {
            for (const Packet& expected : packets) {
                const Packet got = receive_bounded(*link->peer);
                QCOMPARE(got.first, expected.first);
                QCOMPARE(got.second, expected.second);
            }
        }
        QCOMPARE(socket_failure([&] { receive_bounded(*link->peer); }),
                 QString("EndOfStream: Connection closed by peer"));
        writer.get();
    }

    // A protected stream read back whole however it arrives: records of every size up to the
    // largest, sealed across packet boundaries as a peer may seal them, in pieces that cut
    // record headers and make records straddle the end of the reader's inbox.
    void protected_stream_in_any_pieces_data() {
        QTest::addColumn<int>("largest_piece");
        QTest::addColumn<bool>("cut_short");
        QTest::newRow("written at once") << 0 << false;
        QTest::newRow("pieces of up to 16 bytes") << 16 << false;
        QTest::newRow("pieces of up to 70000 bytes") << 70000 << false;
        QTest::newRow("ends inside the last record") << 70000 << true;
    }
    void protected_stream_in_any_pieces() {
        QFETCH(int, largest_piece);
        QFETCH(bool, cut_short);
        QList<Packet> packets = mixed_packets();
        // A megabyte in pieces of a few bytes is some 10^5 writes, which Wine's sockets take
        // longer over than a peer may stall; the records' edges are all met without it.
        if (!largest_piece || largest_piece > 1024)
            packets += {DataPacketType::MEDIA, pattern((1 << 20) + 7, 21)};
        packets +=
            {{DataPacketType::MEDIA, pattern(int(glw::secure::MAX_RECORD_PLAINTEXT) - HEADER_SIZE, 22)},
             {DataPacketType::CHAT, "after a full record"},
             {DataPacketType::MEDIA, pattern(200001, 23)}};
        const QByteArray plain = wire_of(packets);

        const glw::noise::KeyPair a = glw::noise::KeyPair::generate(), b = glw::noise::KeyPair::generate();
        glw::noise::HandshakeState init(true, {}, a), resp(false, {}, b);
        resp.read_message(*init.write_message({}));
        init.read_message(*resp.write_message({}));
        resp.read_message(*init.write_message({}));
        auto [send, unused] = init.split();
        auto [unused_send, receive] = resp.split();
        std::mt19937 rng(20240612);
        QByteArray sealed;
        for (qsizetype at = 0; at < plain.size();) {
            const qsizetype n = std::min<qsizetype>(plain.size() - at, 1 + rng() % (2 * 65535));
            QVERIFY(glw::secure::seal_records(send, plain.sliced(at, n), {}, sealed));
            at += n;
        }
        if (cut_short) sealed.chop(1);

        auto link = raw_and_peer();
        link->peer->protect(glw::noise::CipherState(), std::move(receive));
        auto writer = std::async(std::launch::async, [&] {
            for (qsizetype at = 0; at < sealed.size();) {
                const qsizetype n = largest_piece
                                        ? std::min<qsizetype>(sealed.size() - at, 1 + rng() % largest_piece)
                                        : sealed.size();
                write_all(link->raw, sealed.mid(at, n));
                at += n;
            }
            end_writes(link->raw);
        });
        for (qsizetype i = 0; i < packets.size() - (cut_short ? 1 : 0); ++i) {
            const Packet got = receive_bounded(*link->peer);
            QCOMPARE(got.first, packets[i].first);
            QVERIFY2(got.second == packets[i].second, qPrintable(QString::number(i)));
        }
        QCOMPARE(socket_failure([&] { receive_bounded(*link->peer); }),
                 cut_short ? QString("ConnectionError: Connection closed by peer")
                           : QString("EndOfStream: Connection closed by peer"));
        writer.get();
    }

    // Two protected sockets sending to each other at once: packets below, at and above the size
    // whose records go to the worker threads, up to the largest, between small ones, so large
    // packets start anywhere in the reader's inbox.
    void protected_pair_round_trip_data() {
        QTest::addColumn<glw::noise::Cipher>("cipher");
        QTest::newRow("ChaChaPoly") << glw::noise::Cipher::CHACHAPOLY;
        QTest::newRow("AESGCM") << glw::noise::Cipher::AESGCM;
    }
    void protected_pair_round_trip() {
        QFETCH(glw::noise::Cipher, cipher);
        if (!glw::noise::available(cipher)) QSKIP("the cipher does not run on this processor");
        const int record = int(glw::secure::MAX_RECORD_PLAINTEXT);
        QList<Packet> packets;
        int seed = 30;
        for (const int size : {0, 1, record - HEADER_SIZE, 2 * record - HEADER_SIZE + 1,
                               3 * record - HEADER_SIZE, 3 * record - HEADER_SIZE + 1, 3 * record,
                               5 * record - 1, (1 << 20) + 7, int(MAX_MEDIA_PAYLOAD), 1 << 20}) {
            packets += {DataPacketType::MEDIA, pattern(size, seed++)};
            packets += {DataPacketType::CHAT, QByteArray::number(size)};
        }
        PeerPair pair = loopback_pair();
        auto [init, resp] = handshake_keys(cipher);
        pair.a->protect(std::move(init.first), std::move(init.second));
        pair.b->protect(std::move(resp.first), std::move(resp.second));
        const auto send_all = [&packets](PeerSocket& from) {
            for (const auto& [type, payload] : packets)
                from.send_data(payload, type);
        };
        auto a_sends = std::async(std::launch::async, [&] { send_all(*pair.a); });
        auto b_sends = std::async(std::launch::async, [&] { send_all(*pair.b); });
        auto a_receives = std::async(std::launch::async, [&] {
            QList<Packet> got;
            for (qsizetype i = 0; i < packets.size(); ++i)
                got += receive_bounded(*pair.a);
            return got;
        });
        for (qsizetype i = 0; i < packets.size(); ++i) {
            const Packet got = receive_bounded(*pair.b);
            QCOMPARE(got.first, packets[i].first);
            QVERIFY2(got.second == packets[i].second, qPrintable(QString::number(i)));
        }
        const QList<Packet> at_a = a_receives.get();
        for (qsizetype i = 0; i < packets.size(); ++i)
            QVERIFY2(at_a[i] == packets[i], qPrintable(QString::number(i)));
        a_sends.get();
        b_sends.get();
    }

    // One flipped bit in any record of a large packet ends the stream with the integrity
    // failure, wherever the record is opened: the header's, one a worker opens, the last.
    void altered_record_of_a_large_packet_data() {
        QTest::addColumn<int>("record");
        QTest::newRow("the first, with the header") << 0;
        QTest::newRow("the second") << 1;
        QTest::newRow("one in the middle") << 8;
        QTest::newRow("the last") << -1;
    }
    void altered_record_of_a_large_packet() {
        QFETCH(int, record);
        auto [init, resp] = handshake_keys(glw::noise::Cipher::CHACHAPOLY);
        const QByteArray before = packet_bytes(std::uint8_t(DataPacketType::CHAT), "before");
        const QByteArray payload = pattern((1 << 20) + 7, 40);
        QByteArray sealed;
        QVERIFY(glw::secure::seal_records(init.first, before, {}, sealed));
        const qsizetype first = sealed.size();
        QVERIFY(glw::secure::seal_records(init.first, encode_header(DataPacketType::MEDIA, payload.size()),
                                          payload, sealed));
        const qsizetype records =
            qsizetype(glw::secure::record_count(std::size_t(HEADER_SIZE + payload.size())));
        const qsizetype which = record < 0 ? records - 1 : record;
        // Full records up to the last: the flipped byte is one of that record's ciphertext.
        const qsizetype at =
            first + which * qsizetype(glw::secure::FRAME_HEADER + glw::secure::MAX_RECORD) + 7;
        QVERIFY(at < sealed.size());
        sealed[at] = char(sealed[at] ^ 0x10);

        auto link = raw_and_peer();
        link->peer->protect(glw::noise::CipherState(), std::move(resp.second));
        auto writer = std::async(std::launch::async, [&] {
            write_all(link->raw, sealed);
            end_writes(link->raw);
        });
        QCOMPARE(receive_bounded(*link->peer), Packet(DataPacketType::CHAT, "before"));
        const QString failure = socket_failure([&] { receive_bounded(*link->peer); });
        QVERIFY2(failure.endsWith(glw::secure::IntegrityError().what()), qPrintable(failure));
        writer.get();
    }

    void chat_during_large_media_arrives_whole_after_it() {
        PeerPair pair = loopback_pair();
        // Far more than the socket buffers hold, so the media write is stuck until b reads.
        const QByteArray media = pattern(16 * 1024 * 1024, 9);
        const QByteArray chat = "a chat line, whole";
        std::atomic<bool> chat_at_lock{false};
        pair.a->set_before_send_lock([&](DataPacketType type) {
            if (type == DataPacketType::CHAT) chat_at_lock = true;
        });
        auto media_send =
            std::async(std::launch::async, [&] { pair.a->send_data(media, DataPacketType::MEDIA); });
        char first[5];
        QCOMPARE(pair.b->peek(first, 5, 10.0), 5); // the media packet is on its way
        QCOMPARE(first[0], char(DataPacketType::MEDIA));
        auto chat_send =
            std::async(std::launch::async, [&] { pair.a->send_data(chat, DataPacketType::CHAT); });
        // Nothing of the media has been read yet, so the media send still holds the lock.
        QTRY_VERIFY_WITH_TIMEOUT(chat_at_lock.load(), LIMIT_MS);
        const Packet got_media = receive_bounded(*pair.b);
        const Packet got_chat = receive_bounded(*pair.b);
        media_send.get();
        chat_send.get();
        QCOMPARE(got_media.first, DataPacketType::MEDIA);
        QVERIFY(got_media.second == media);
        QCOMPARE(got_chat.first, DataPacketType::CHAT);
        QCOMPARE(got_chat.second, chat);
    }

    // A hang-up during a packet lets that packet finish: the peer reads it whole, then a clean
    // end. Nothing is sent after it.
    void finish_sending_ends_after_the_packet_in_flight() {
        PeerPair pair = loopback_pair();
        // Far more than the socket buffers hold, so the send is still going when the hang-up comes.
        const QByteArray media = pattern(16 * 1024 * 1024, 5);
        auto media_send =
            std::async(std::launch::async, [&] { pair.a->send_data(media, DataPacketType::MEDIA); });
        char first[5];
        QCOMPARE(pair.b->peek(first, 5, 10.0), 5);
        pair.a->finish_sending();
        const Packet got = receive_bounded(*pair.b);
        media_send.get();
        QCOMPARE(socket_failure([&] { pair.a->send_data("late", DataPacketType::CHAT); }),
                 QString("ConnectionError: Socket is closed"));
        QCOMPARE(got.first, DataPacketType::MEDIA);
        QVERIFY(got.second == media);
        QCOMPARE(socket_failure([&] { receive_bounded(*pair.b); }),
                 QString("EndOfStream: Connection closed by peer"));

        // The reading side stays open: the peer's last words are drained, then the close.
        pair.b->send_data("bye", DataPacketType::CHAT);
        pair.b->close();
        QElapsedTimer clock;
        clock.start();
        pair.a->drain_and_close(5.0);
        QVERIFY2(clock.elapsed() < 4000, qPrintable(QString("%1 ms").arg(clock.elapsed())));
        QVERIFY(!pair.a->is_open());
    }

    void close_is_final_and_harmless() {
        auto link = raw_and_peer();
        link->peer->close();
        link->peer->close();
        QVERIFY(!link->peer->is_open());
        const QString closed = "ConnectionError: Socket is closed";
        QCOMPARE(socket_failure([&] { link->peer->send_data("x", DataPacketType::CHAT); }), closed);
        QCOMPARE(socket_failure([&] { link->peer->receive_data(); }), closed);
        char buffer[5];
        QCOMPARE(socket_failure([&] { link->peer->peek(buffer, 5, 1.0); }), closed);
        QCOMPARE(link->peer->peer_address(), QString());
        QCOMPARE(link->peer->local_port(), 0);
        link->peer->shutdown();
        // The descriptor is really closed: the raw end sees the end of the stream.
        QCOMPARE(sockets::recv_some(link->raw, buffer, 1), 0LL);
    }

    void close_after_peer_closed() {
        auto link = raw_and_peer();
        sockets::close(link->raw);
        link->raw = sockets::INVALID_HANDLE;
        QCOMPARE(socket_failure([&] { link->peer->receive_data(); }),
                 QString("EndOfStream: Connection closed by peer"));
        link->peer->close();
        link->peer->close();
        QVERIFY(!link->peer->is_open());
    }

    // The kernel tells of a reset once: when a send met it, the read after it finds only the
    // end of the stream, which must not pass for the peer's hang-up.
    void reset_met_by_a_send_is_a_reset_to_the_reader() {
        auto link = raw_and_peer();
        close_with_reset(link->raw);
        link->raw = sockets::INVALID_HANDLE;
        // Loopback delivers the reset within the close.
        QCOMPARE(failure_kind([&] { link->peer->send_data("x", DataPacketType::CHAT); }),
                 SocketErrorKind::ConnectionResetError);
        QCOMPARE(failure_kind([&] { link->peer->receive_data(); }), SocketErrorKind::ConnectionResetError);
    }

    // The kernel reports a reset once: when the send takes it, a read just after finds only the
    // end of the stream, which must wait for the send's report rather than pass for a hang-up.
    // A peer that reads on and closes is still a clean end.
    void end_met_during_a_send_waits_for_it_data() {
        QTest::addColumn<bool>("reset");
        QTest::addColumn<SocketErrorKind>("reader_sees");
        QTest::newRow("reset taken by the send") << true << SocketErrorKind::ConnectionResetError;
        QTest::newRow("peer reads on") << false << SocketErrorKind::EndOfStream;
    }
    void end_met_during_a_send_waits_for_it() {
        QFETCH(bool, reset);
        QFETCH(SocketErrorKind, reader_sees);
        auto link = raw_and_peer();
#ifdef _WIN32
        // Wine's send can miss the reset (below) and then ends only at the stall limit, which
        // must come well within this test's own bound.
        link->peer->set_send_stall_limit(5.0);
#endif
        std::future<std::optional<SocketErrorKind>> reader;
        auto read = [&] {
            reader = std::async(std::launch::async,
                                [&] { return failure_kind([&] { link->peer->receive_data(); }); });
        };
        std::atomic<bool> reader_waits{false};
        link->peer->set_on_wait([&] { reader_waits = true; });
        // The read starts only once the send holds the reset and has not yet said so, and the
        // send goes on only once the read, finding the end, waits for it (or has given up
        // without waiting, which the verdict below then shows).
        link->peer->set_send_failure_pause([&] {
            read();
            const auto until = std::chrono::steady_clock::now() + LIMIT;
            while (!reader_waits &&
                   reader.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < until) {
            }
        });
        // More than both ends' buffers hold, so the send is still waiting for room at the end.
        const QByteArray media = pattern(48 * 1024 * 1024, 11);
        auto media_send = std::async(std::launch::async, [&] {
            return failure_kind([&] { link->peer->send_data(media, DataPacketType::MEDIA); });
        });
        // The send cannot end before the raw end reads on (or resets), whenever that comes.
        QCOMPARE(read_exact(link->raw, HEADER_SIZE).size(), qsizetype(HEADER_SIZE));
        if (reset) {
            close_with_reset(link->raw);
            link->raw = sockets::INVALID_HANDLE;
        } else {
            read();
            end_writes(link->raw);
            QTRY_VERIFY_WITH_TIMEOUT(reader_waits.load(), LIMIT_MS); // the reader has found the end
            QVERIFY(read_exact(link->raw, media.size()) == media);
        }
        QVERIFY(media_send.wait_for(LIMIT) == std::future_status::ready);
        const auto sent = media_send.get();
        QCOMPARE(sent.has_value(), reset);
#ifdef _WIN32
        // Wine's blocked send misses a reset that comes just as it starts to wait, and stalls out.
        if (reset && !reader.valid() && link->peer->send_stalled()) {
            QCOMPARE(name(*sent), name(SocketErrorKind::TimeoutError));
            read();
            reader_sees = SocketErrorKind::ConnectionError; // our own close, still not a hang-up
        }
#endif
        QVERIFY(reader.valid());
        QVERIFY(reader.wait_for(LIMIT) == std::future_status::ready);
        const auto seen = reader.get();
        QVERIFY(seen);
        QCOMPARE(name(*seen), name(reader_sees));
    }

    void stuck_sender_is_released_data() {
        QTest::addColumn<bool>("full_close");
        QTest::newRow("close") << true;
        QTest::newRow("shutdown") << false;
    }
    void stuck_sender_is_released() {
        QFETCH(bool, full_close);
        PeerPair pair = loopback_pair();
        const QByteArray media = pattern(16 * 1024 * 1024, 10);
        std::atomic<bool> chat_at_lock{false};
        pair.a->set_before_send_lock([&](DataPacketType type) {
            if (type == DataPacketType::CHAT) chat_at_lock = true;
        });
        auto media_send =
            std::async(std::launch::async, [&] { pair.a->send_data(media, DataPacketType::MEDIA); });
        char first[5];
        QCOMPARE(pair.b->peek(first, 5, 10.0), 5);
        // A chat send from another thread waits behind the stuck media packet.
        auto chat_send =
            std::async(std::launch::async, [&] { pair.a->send_data("hi", DataPacketType::CHAT); });
        QTRY_VERIFY_WITH_TIMEOUT(chat_at_lock.load(), LIMIT_MS);
        if (full_close)
            pair.a->close(); // takes no lock, so it does not wait behind the stuck send
        else
            pair.a->shutdown();
        QVERIFY(media_send.wait_for(LIMIT) == std::future_status::ready);
        QVERIFY(chat_send.wait_for(LIMIT) == std::future_status::ready);
        QVERIFY_THROWS_EXCEPTION(SocketError, media_send.get());
        QVERIFY_THROWS_EXCEPTION(SocketError, chat_send.get());
    }

    void reader_and_sender_inside_while_closed() {
        // Many rounds of close racing a blocked read and a running send: under ASan or
        // strace a use of the closed descriptor shows; here every call must end in a SocketError.
        for (int round = 0; round < 50; ++round) {
            PeerPair pair = loopback_pair();
            auto reader =
                std::async(std::launch::async, [&] { return failure_kind([&] { pair.a->receive_data(); }); });
            auto sender = std::async(std::launch::async, [&] {
                return socket_failure([&] {
                    for (;;)
                        pair.a->send_data(pattern(100000, round), DataPacketType::MEDIA);
                });
            });
            // Every other round the close comes a little later, inside the calls rather than before.
            if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pair.a->close();
            QVERIFY(reader.wait_for(LIMIT) == std::future_status::ready);
            QVERIFY(sender.wait_for(LIMIT) == std::future_status::ready);
            QVERIFY2(reader.get() == SocketErrorKind::ConnectionError, "reader");
            const QString sent = sender.get();
            QVERIFY2(!sent.startsWith("other") && sent != "no failure", qPrintable(sent));
        }
    }

    void probe_screening_calls() {
        auto link = raw_and_peer();
        QCOMPARE(link->peer->peer_address(), QString::fromStdString(sockets::local_name(link->raw)));
        QCOMPARE(link->peer->local_port(),
                 QString::fromStdString(sockets::peer_name(link->raw)).section(':', 1).toInt());
        char buffer[5] = {};
        QVERIFY(failure_kind([&] { link->peer->peek(buffer, 5, 0.2); }) == SocketErrorKind::TimeoutError);

        write_all(link->raw, packet_bytes(3, "Ada"));
        QCOMPARE(link->peer->peek(buffer, 5, 5.0), 5);
        QCOMPARE(QByteArray(buffer, 5), QByteArray::fromHex("0300000003"));
        link->peer->set_blocking_no_timeout();
        // The peek left the packet in place.
        const Packet got = receive_bounded(*link->peer);
        QCOMPARE(got.second, QByteArray("Ada"));

        sockets::close(link->raw);
        link->raw = sockets::INVALID_HANDLE;
        QCOMPARE(link->peer->peek(buffer, 5, 5.0), 0);
    }
};

GLW_TEST_MAIN(TestPeerSocket)
#include "test_peer_socket.moc"
