/*
 * Pins the packet header and media chunk formats to literal bytes, and checks how the walker
 * treats damaged, empty and unknown chunks. Slots ending in _data fill a table, and the slot of
 * the same name without that ending runs once per row, so column names and types must match its
 * QFETCH lines. Each chunk is reduced to a short string, which lets one list comparison cover
 * tags, sizes and order.
 */
#include <QTest>

#include "base/error.h"
#include "net/packet.h"
#include "support/net_fixture.h"
#include "support/test_main.h"

Q_DECLARE_METATYPE(DataPacketType)

using glw::test::chunk;

namespace {

// Shows at most four leading bytes in hex beside the full size: tag 'A' with "one" gives
// A:3:6f6e65. A failed comparison then prints a short line, not thousands of bytes.
QString seen(char tag, const QByteArray& data) {
    return QString("%1:%2:%3")
        .arg(QChar(tag))
        .arg(data.size())
        .arg(QString::fromLatin1(data.left(4).toHex()));
}

// Tag, size and first bytes of every chunk the walker hands over, for one comparison.
QStringList walk(const QByteArray& payload, int* handed) {
    QStringList out;
    *handed = walk_media_payload(
        payload, [&](char tag, QByteArrayView data) { out << seen(tag, data.toByteArray()); });
    return out;
}

} // namespace

class TestPacket : public QObject {
    Q_OBJECT

private slots:
    void header_round_trip_data() {
        QTest::addColumn<DataPacketType>("type");
        QTest::addColumn<quint64>("length");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("chat empty") << DataPacketType::CHAT << quint64(0)
                                    << QByteArray::fromHex("0100000000");
        // 3845 is 15 * 256 + 5, hence the final bytes 0f 05.
        QTest::newRow("media 3840+5")
            << DataPacketType::MEDIA << quint64(3845) << QByteArray::fromHex("0200000f05");
        QTest::newRow("nickname big-endian")
            << DataPacketType::NICKNAME << quint64(0x01020304) << QByteArray::fromHex("0301020304");
        QTest::newRow("largest") << DataPacketType::MEDIA << quint64(0xFFFFFFFF)
                                 << QByteArray::fromHex("02ffffffff");
    }
    void header_round_trip() {
        QFETCH(DataPacketType, type);
        QFETCH(quint64, length);
        QFETCH(QByteArray, wire);
        QCOMPARE(encode_header(type, length), wire);
        // Only a pointer is passed, so each row's wire must hold all five bytes: one of type, four
        // of length.
        const PacketHeader header = decode_header(wire.constData());
        QCOMPARE(header.type, std::uint8_t(type));
        QCOMPARE(quint64(header.length), length);
    }

    void header_refuses_too_long_payload() {
        QVERIFY_THROWS_EXCEPTION(GlwError, encode_header(DataPacketType::MEDIA, MAX_PAYLOAD + 1));
    }

    void type_from_byte() {
        // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
        // not end.
        for (int value = 0; value < 256; ++value) {
            const auto type = packet_type_from_byte(std::uint8_t(value));
            QCOMPARE(type.has_value(), value >= 1 && value <= 3);
            if (type) QCOMPARE(int(*type), value);
        }
    }

    void walk_media_data() {
        const QByteArray audio = QByteArray(3840, '\x11');
        const QByteArray jpeg = QByteArray::fromHex("ffd8ffe000104a464946") + QByteArray(500, '\x22');
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("audio then video")
            << chunk('A', audio) + chunk('V', jpeg) << QStringList{seen('A', audio), seen('V', jpeg)};
        QTest::newRow("video only") << chunk('V', jpeg) << QStringList{seen('V', jpeg)};
        for (int tail = 1; tail <= 4; ++tail)
            QTest::addRow("trailing %d bytes ignored", tail)
                << chunk('A', audio) + QByteArray("VVVV").left(tail) << QStringList{seen('A', audio)};
        // A tail of exactly 5 bytes is a whole (empty) chunk header, not a fragment.
        QTest::newRow("trailing 5 bytes are a chunk") << chunk('A', audio) + QByteArray::fromHex("5600000000")
                                                      << QStringList{seen('A', audio), seen('V', {})};
        QByteArray over = chunk('A', audio) + chunk('V', jpeg);
        // Index 5 + 3840 + 4 = 3849 is the low byte of the video length. The JPEG has 510 bytes
        // (0x01fe), so adding one gives 0x01ff without a carry; a size ending in 0xff would need
        // the next byte changed too.
        over[int(5 + audio.size() + 4)] = char(jpeg.size() + 1); // video length one past the end
        QTest::newRow("over-long chunk stops the walk") << over << QStringList{seen('A', audio)};
        // The second header starts at 3845. In 32 bits, 3845 + 5 + 0xffffffff would wrap to 3849,
        // which looks as if it fits in the 3853-byte payload.
        QTest::newRow("length near 4 GiB does not wrap")
            << chunk('A', audio) + QByteArray::fromHex("56ffffffff") + "abc" << QStringList{seen('A', audio)};
        QTest::newRow("unknown tag handed over, later chunks too")
            << chunk('X', "junk") + chunk('A', audio) + chunk('V', jpeg)
            << QStringList{seen('X', "junk"), seen('A', audio), seen('V', jpeg)};
        QTest::newRow("zero-length chunk")
            << chunk('A', {}) + chunk('V', jpeg) << QStringList{seen('A', {}), seen('V', jpeg)};
        QTest::newRow("repeated tags in order")
            << chunk('A', "one") + chunk('A', "two") << QStringList{seen('A', "one"), seen('A', "two")};
        QTest::newRow("empty payload") << QByteArray() << QStringList{};
    }
    void walk_media() {
        QFETCH(QByteArray, payload);
        QFETCH(QStringList, expected);
        int handed = -1;
        QCOMPARE(walk(payload, &handed), expected);
        QCOMPARE(handed, expected.size());
    }

    void chunk_layout() {
        QByteArray payload;
        append_media_chunk(payload, AUDIO_TAG, "abc");
        append_media_chunk(payload, VIDEO_TAG, {});
        // The second chunk must follow the first directly, which shows that appending keeps what
        // the buffer already holds.
        QCOMPARE(payload, QByteArray::fromHex("4100000003616263") + QByteArray::fromHex("5600000000"));
    }
};

GLW_TEST_MAIN(TestPacket)
#include "test_packet.moc"
