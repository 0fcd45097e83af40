// The handshake and cipher states against the published vectors, and the record layer, offer
// and fingerprint rules over plain data.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include "net/noise.h"
#include "net/packet.h"
#include "net/secure_channel.h"
#include "support/net_fixture.h"
#include "support/test_env.h"
#include "support/test_main.h"

using namespace glw;

namespace {

// The vectors carry each byte string as hex text. An absent key yields an undefined value, whose
// toString() is empty, so it comes out as an empty array and not as an error.
QByteArray hex(const QJsonValue& v) {
    return QByteArray::fromHex(v.toString().toLatin1());
}

// Copies the digest out of the fixed-size array, so the result can be hex-printed and compared
// after the handshake state is gone.
QByteArray bytes_of(const noise::Hash& h) {
    return QByteArray(reinterpret_cast<const char*>(h.data()), qsizetype(h.size()));
}

// A completed handshake between two fresh identities.
struct Session {
    // The key pairs have to be declared before the two states: members are built in declaration
    // order, and both state initialisers read a or b.
    noise::KeyPair a = noise::KeyPair::generate();
    noise::KeyPair b = noise::KeyPair::generate();
    noise::HandshakeState initiator;
    noise::HandshakeState responder;
    // Runs the whole three-message exchange with empty payloads. Each write is read by the other
    // side before the next one, because every step depends on what the previous message brought.
    // Afterwards both ends can be split, and each knows the other's static key.
    explicit Session(noise::Cipher cipher = noise::Cipher::CHACHAPOLY)
        : initiator(true, "p", a, std::nullopt, cipher)
        , responder(false, "p", b, std::nullopt, cipher) {
        responder.read_message(*initiator.write_message({}));
        initiator.read_message(*responder.write_message({}));
        responder.read_message(*initiator.write_message({}));
    }
};

} // namespace

// QtTest stores column values in QVariant, so the enum needs a metatype before addColumn and
// QFETCH can use it. The macro has to stand at global scope.
Q_DECLARE_METATYPE(noise::Cipher)

class TestNoise : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs this before the other tests and gives up on the class if it fails, so no test
    // works with a library that did not initialise.
    void initTestCase() { QVERIFY(noise::ready()); }

    // Every message, handshake and transport, byte for byte, and the handshake hash, for
    // both ciphers.
    void published_vectors_data() {
        QTest::addColumn<noise::Cipher>("cipher");
        QTest::newRow("ChaChaPoly") << noise::Cipher::CHACHAPOLY;
        QTest::newRow("AESGCM") << noise::Cipher::AESGCM;
    }
    void published_vectors() {
        QFETCH(noise::Cipher, cipher);
        // QSKIP leaves just this data row. It comes before any state is built with the cipher.
        if (!noise::available(cipher)) QSKIP("the cipher does not run on this processor");
        QFile file(glw::test::source_dir() + "/tests/net/data/noise_xx_vectors.json");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonArray vectors;
        for (const QJsonValue& value : QJsonDocument::fromJson(file.readAll()).object()["vectors"].toArray())
            if (value.toObject()["protocol_name"].toString() == QString(noise::protocol_name(cipher)))
                vectors.append(value);
        // Without this check, a protocol name that matches nothing in the data would leave the
        // loop below with no work and let the test pass.
        QVERIFY(!vectors.isEmpty());
        for (const QJsonValue& value : vectors) {
            const QJsonObject v = value.toObject();
            // The ephemeral keys are given here, where the other tests leave them to be drawn
            // afresh. Fixed keys are what make the ciphertext repeatable enough to compare with
            // the published bytes.
            noise::HandshakeState init(true, hex(v["init_prologue"]),
                                       noise::KeyPair::from_secret(hex(v["init_static"])),
                                       noise::KeyPair::from_secret(hex(v["init_ephemeral"])), cipher);
            noise::HandshakeState resp(false, hex(v["resp_prologue"]),
                                       noise::KeyPair::from_secret(hex(v["resp_static"])),
                                       noise::KeyPair::from_secret(hex(v["resp_ephemeral"])), cipher);
            const QJsonArray messages = v["messages"].toArray();
            // Three messages belong to the handshake, so at least a fourth is needed for the
            // transport half of the loop to run.
            QVERIFY(messages.size() > 3);
            // Empty until the third message completes the handshake, then one pair per side. They
            // live outside the message loop so that their nonces carry on from one transport
            // message to the next.
            std::optional<std::pair<noise::CipherState, noise::CipherState>> ci, cr;
            for (int i = 0; i < messages.size(); ++i) {
                const QByteArray payload = hex(messages[i].toObject()["payload"]);
                const QByteArray expected = hex(messages[i].toObject()["ciphertext"]);
                // The sides take turns through handshake and transport alike: 0, 2 and 4 come from
                // the initiator, 1, 3 and 5 from the responder. Message 3, the first transport
                // message, is therefore the responder's.
                const bool from_initiator = i % 2 == 0;
                if (i < 3) {
                    noise::HandshakeState& writer = from_initiator ? init : resp;
                    noise::HandshakeState& reader = from_initiator ? resp : init;
                    const std::optional<QByteArray> sent = writer.write_message(payload);
                    QVERIFY(sent);
                    QCOMPARE(sent->toHex(), expected.toHex());
                    const std::optional<QByteArray> got = reader.read_message(*sent);
                    QVERIFY(got);
                    QCOMPARE(*got, payload);
                    // With index 2 read, neither side has anything left to send. Both must have
                    // arrived at the same hash before their transport keys are taken.
                    if (i == 2) {
                        QVERIFY(init.complete() && resp.complete());
                        QCOMPARE(bytes_of(init.handshake_hash()).toHex(), hex(v["handshake_hash"]).toHex());
                        QCOMPARE(bytes_of(resp.handshake_hash()), bytes_of(init.handshake_hash()));
                        ci = init.split();
                        cr = resp.split();
                    }
                    continue;
                }
                // split() puts a side's own sending cipher first and its receiving cipher second.
                // Message 3 is thus sealed by cr->first and opened by ci->second. These are
                // references, since a copy would not advance the stored nonce.
                noise::CipherState& send = from_initiator ? ci->first : cr->first;
                noise::CipherState& receive = from_initiator ? cr->second : ci->second;
                QByteArray sealed, opened;
                QVERIFY(send.encrypt_with_ad({}, payload, sealed));
                QCOMPARE(sealed.toHex(), expected.toHex());
                QVERIFY(receive.decrypt_with_ad({}, sealed, opened));
                QCOMPARE(opened, payload);
                // The records' own way, in place over one buffer, at the same nonces.
                send.set_nonce(send.nonce() - 1);
                // Each call above moved its nonce on by one. Stepping both back repeats the same
                // message at the same nonce, which must give the same bytes, and leaves the
                // counters right for the next message: 1 goes back to 0, and the repeat makes it 1
                // again.
                receive.set_nonce(receive.nonce() - 1);
                // The spare zero bytes make room for the tag, which encrypt_to writes behind the
                // payload. Opening in place leaves the plaintext at the front, so the last check
                // looks at that part alone.
                QByteArray in_place = payload + QByteArray(qsizetype(noise::TAGLEN), '\0');
                auto* data = reinterpret_cast<std::uint8_t*>(in_place.data());
                QVERIFY(send.encrypt_to(data, data, std::size_t(payload.size())));
                QCOMPARE(in_place.toHex(), expected.toHex());
                QVERIFY(receive.decrypt_to(data, data, std::size_t(in_place.size())));
                QCOMPARE(in_place.left(payload.size()), payload);
            }
        }
    }

    // One flipped bit anywhere in any handshake message ends that handshake.
    void altered_handshake_message_fails_data() {
        QTest::addColumn<int>("message");
        // A changed ephemeral key passes its own message and fails the next.
        QTest::newRow("-> e") << 0;
        QTest::newRow("<- e, ee, s, es") << 1;
        QTest::newRow("-> s, se") << 2;
    }
    void altered_handshake_message_fails() {
        QFETCH(int, message);
        const noise::KeyPair a = noise::KeyPair::generate(), b = noise::KeyPair::generate();
        int size = 0;
        // The message length is unknown until the first pass has written it, hence the size == 0
        // case. A step of 3 still touches every byte and, over 24 bits, every bit position; a
        // 32-byte message would take 86 handshakes, for bits 0, 3 and so on up to 255.
        for (int bit = 0; size == 0 || bit < size * 8; bit += 3) {
            // New states for each flip, because a handshake that has failed or finished cannot be
            // run again. The static keys can be shared by all passes.
            noise::HandshakeState init(true, "p", a), resp(false, "p", b);
            bool failed = false;
            for (int i = 0; i < 3 && !failed; ++i) {
                noise::HandshakeState& writer = i % 2 == 0 ? init : resp;
                noise::HandshakeState& reader = i % 2 == 0 ? resp : init;
                QByteArray m = *writer.write_message({});
                if (i == message) {
                    size = int(m.size());
                    // Bit 21, for example, is in byte 2 under the mask 1 << 5.
                    m[bit / 8] = char(m[bit / 8] ^ (1 << (bit % 8)));
                }
                // The loop stops at the first refusal, so no side writes after a failed read. An
                // altered first message is refused at i == 1: the two sides have hashed different
                // bytes, and the reply's tag no longer fits.
                failed = !reader.read_message(m);
            }
            QVERIFY2(failed, qPrintable(QStringLiteral("bit %1 of message %2").arg(bit).arg(message)));
        }
    }

    void wrong_prologue_fails() {
        const noise::KeyPair a = noise::KeyPair::generate(), b = noise::KeyPair::generate();
        noise::HandshakeState init(true, "offer A", a), resp(false, "offer B", b);
        // The first message is read without complaint because nothing in it is authenticated yet.
        // The prologue is already part of both hashes, so the difference shows at the second
        // message, the first to carry a tag.
        QVERIFY(resp.read_message(*init.write_message({})));
        QVERIFY(!init.read_message(*resp.write_message({})));
    }

    void records_round_trip_data() {
        QTest::addColumn<noise::Cipher>("cipher");
        QTest::addColumn<int>("payload");
        for (const noise::Cipher cipher : {noise::Cipher::CHACHAPOLY, noise::Cipher::AESGCM}) {
            const char* name = cipher == noise::Cipher::AESGCM ? "AESGCM" : "ChaChaPoly";
            QTest::addRow("%s: empty payload, the header alone", name) << cipher << 0;
            QTest::addRow("%s: one byte", name) << cipher << 1;
            // A record's limit counts the header and payload together, so the header's size comes
            // off the payload here. The next row adds one byte to force a second record.
            QTest::addRow("%s: header and payload fill one record", name)
                << cipher << int(secure::MAX_RECORD_PLAINTEXT) - HEADER_SIZE;
            QTest::addRow("%s: one byte into a second record", name)
                << cipher << int(secure::MAX_RECORD_PLAINTEXT) - HEADER_SIZE + 1;
            QTest::addRow("%s: 1 MiB", name) << cipher << (1 << 20);
        }
    }
    void records_round_trip() {
        QFETCH(noise::Cipher, cipher);
        QFETCH(int, payload);
        if (!noise::available(cipher)) QSKIP("the cipher does not run on this processor");
        Session s(cipher);
        // The initiator's sending half and the responder's receiving half share one key and count
        // in step. The other halves serve the opposite direction and stay idle.
        auto [send, unused] = s.initiator.split();
        auto [unused2, receive] = s.responder.split();
        const QByteArray data = glw::test::pattern(payload, 3);
        const QByteArray header = encode_header(DataPacketType::MEDIA, std::uint64_t(data.size()));
        QByteArray wire;
        QVERIFY(secure::seal_records(send, header, data, wire));
        // The start of the plaintext must not show up on the wire. Payloads under 16 bytes are
        // exempt: an empty array is contained in everything, and a single byte can turn up by
        // chance.
        QVERIFY(!wire.contains(data.left(64)) || data.size() < 16);
        QByteArray plain;
        qsizetype at = 0;
        int records = 0;
        while (at < wire.size()) {
            // Each record is a two-byte length followed by that many bytes of ciphertext and tag.
            // A length of 0 from record_length means the prefix is not acceptable.
            const std::size_t length = secure::record_length(wire.constData() + at);
            QVERIFY(length > 0 && length <= secure::MAX_RECORD);
            QByteArray record = wire.mid(at + 2, qsizetype(length));
            // In place and into another buffer, by turns: the reader does both.
            QByteArray opened(qsizetype(length - noise::TAGLEN), '\0');
            const bool in_place = records % 2 == 0;
            // With no output buffer the plaintext overwrites the start of the record. Records have
            // to be opened in wire order, since the nonce is counted and not sent.
            QVERIFY(secure::open_record(receive, record.data(), length, in_place ? nullptr : opened.data()));
            plain += in_place ? record.left(opened.size()) : opened;
            at += 2 + qsizetype(length);
            ++records;
        }
        QCOMPARE(at, wire.size());
        QCOMPARE(plain, header + data);
        // Division rounded up: a total of exactly MAX_RECORD_PLAINTEXT gives 1, and one byte more
        // gives 2. Needless splitting would fail here even though the bytes came through intact.
        QCOMPARE(records, int((header.size() + data.size() + secure::MAX_RECORD_PLAINTEXT - 1) /
                              secure::MAX_RECORD_PLAINTEXT));
    }

    // Altered, replayed, reordered or empty records never open.
    void bad_records_fail_data() {
        QTest::addColumn<noise::Cipher>("cipher");
        QTest::newRow("ChaChaPoly") << noise::Cipher::CHACHAPOLY;
        QTest::newRow("AESGCM") << noise::Cipher::AESGCM;
    }
    void bad_records_fail() {
        QFETCH(noise::Cipher, cipher);
        if (!noise::available(cipher)) QSKIP("the cipher does not run on this processor");
        Session s(cipher);
        auto [send, unused] = s.initiator.split();
        auto [unused2, receive] = s.responder.split();
        QByteArray first, second;
        QVERIFY(secure::seal_records(send, {}, "first record", first));
        QVERIFY(secure::seal_records(send, {}, "second record", second));
        // Takes the record by value because opening writes over it, and the originals are used
        // again. The length must match exactly what follows the two-byte prefix.
        const auto opens = [&](QByteArray record) {
            const std::size_t length = secure::record_length(record.constData());
            return length > 0 && length == std::size_t(record.size() - 2) &&
                   secure::open_record(receive, record.data() + 2, length);
        };
        // Flips start behind the length prefix, so they cover the 12 bytes of sealed text and the
        // whole tag.
        for (int bit = 0; bit < (first.size() - 2) * 8; ++bit) {
            QByteArray flipped = first;
            flipped[2 + bit / 8] = char(flipped[2 + bit / 8] ^ (1 << (bit % 8)));
            QVERIFY2(!opens(flipped), qPrintable(QString::number(bit)));
        }
        QVERIFY(!opens(second)); // out of order
        // This opens only if none of the failures above moved the receiver's nonce. A refused
        // record must leave the counter alone, or the genuine one would no longer fit.
        QVERIFY(opens(first));
        QVERIFY(!opens(first)); // replayed
        QVERIFY(opens(second));
        // A length of just the tag means a record without plaintext. Such a record is refused from
        // its prefix, before any decryption.
        const char empty[2] = {0, char(noise::TAGLEN)};
        QCOMPARE(secure::record_length(empty), std::size_t(0));
    }

    void offers_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("offer");
        using glw::test::chunk;
        // The body of an offer is a version byte, a count byte and then that many extension bytes;
        // here version 1 with the single extension 1.
        QTest::newRow("ours") << secure::offer_payload({1, QByteArray(1, 1)}) << true;
        QTest::newRow("a later version, more extensions")
            << chunk('E', QByteArray("\x02\x03\x01\x07\x09", 5)) << true;
        // The explicit lengths matter: without one, a literal would end at its first zero byte and
        // the row would test something shorter.
        QTest::newRow("no extensions") << chunk('E', QByteArray("\x01\x00", 2)) << true;
        QTest::newRow("version 0") << chunk('E', QByteArray("\x00\x01\x01", 3)) << false;
        QTest::newRow("count beyond the data") << chunk('E', QByteArray("\x01\x02\x01", 3)) << false;
        QTest::newRow("data beyond the count") << chunk('E', QByteArray("\x01\x01\x01\x01", 4)) << false;
        // The count 0x11 is 17 and 17 bytes do follow, so the row can fail on nothing but the
        // limit.
        QTest::newRow("too many extensions")
            << chunk('E', QByteArray("\x01\x11", 2) + QByteArray(17, 1)) << false;
        QTest::newRow("another tag") << chunk('X', QByteArray("\x01\x01\x01", 3)) << false;
        QTest::newRow("with audio") << chunk('E', QByteArray("\x01\x01\x01", 3)) + chunk('A', "abc") << false;
        QTest::newRow("trailing byte") << chunk('E', QByteArray("\x01\x01\x01", 3)) + "x" << false;
        // The chunk now announces one byte more than is left.
        QTest::newRow("cut short") << chunk('E', QByteArray("\x01\x01\x01", 3)).chopped(1) << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void offers() {
        QFETCH(QByteArray, payload);
        QFETCH(bool, offer);
        const std::optional<secure::Offer> parsed = secure::parse_offer_payload(payload);
        QCOMPARE(bool(parsed), offer);
        // Ties the size limit to the parser: whatever it accepts, the longer offer of a later
        // version included, has to fit in the limit.
        if (parsed) QVERIFY(std::size_t(payload.size()) <= secure::MAX_OFFER_PAYLOAD);
    }

    // Each side passes its own static key first, so the two calls get the keys in opposite order
    // and must still agree. The text is 20 digits in four groups, and a session with other keys
    // must give another one.
    void fingerprint_is_shared_and_short() {
        Session s;
        const QString at_a = secure::fingerprint(s.initiator.handshake_hash(), s.initiator.local_static(),
                                                 s.initiator.remote_static());
        const QString at_b = secure::fingerprint(s.responder.handshake_hash(), s.responder.local_static(),
                                                 s.responder.remote_static());
        QCOMPARE(at_a, at_b);
        QVERIFY2(QRegularExpression("^\\d{5} \\d{5} \\d{5} \\d{5}$").match(at_a).hasMatch(),
                 qPrintable(at_a));
        Session other;
        QVERIFY(secure::fingerprint(other.initiator.handshake_hash(), other.initiator.local_static(),
                                    other.initiator.remote_static()) != at_a);
    }
};

GLW_TEST_MAIN(TestNoise)
#include "test_noise.moc"
