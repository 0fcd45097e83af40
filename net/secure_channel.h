#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "net/net_error.h"
#include "net/noise.h"

// What travels on a protected call besides the packets themselves, as plain data: the
// offer that a peer built without it skips, the handshake's framing and the records.
//
// Who sends what, and when:
//  1. The caller's first packet is a MEDIA packet holding one "E" chunk: the offer. A peer that
//     does not know the tag skips the chunk; the caller then sees the peer's NICKNAME (or any
//     other packet) first, and the call goes on in the clear.
//  2. A callee that takes the offer answers with a MEDIA packet holding its own "E" chunk as
//     its first packet, before it rings. From the next byte on, both directions carry the
//     three handshake messages (2-byte big-endian length, then the message), and after the
//     last of them only records.
//  3. A record is a 2-byte big-endian length, then that many bytes of AEAD ciphertext whose
//     plaintext continues the packet stream; each direction has its own key and counter.
namespace glw::secure {

inline constexpr char OFFER_TAG = 'E';
inline constexpr std::uint8_t OFFER_VERSION = 1;
// The extensions an offer may list. A call has an extension when both sides list it.
inline constexpr std::uint8_t EXT_NOISE_XX = 1;
// Voice as Opus chunks rather than raw samples.
inline constexpr std::uint8_t EXT_OPUS = 2;
// The handshake and records with Noise's AESGCM cipher instead of ChaChaPoly: faster where the
// processor has AES instructions, so only a side that has them lists it.
inline constexpr std::uint8_t EXT_AES_GCM = 3;
inline constexpr std::size_t MAX_OFFER_EXTENSIONS = 16;
// The cipher of a call whose sides both listed these extensions.
inline noise::Cipher cipher_of(QByteArrayView shared_extensions) {
    return shared_extensions.contains(char(EXT_AES_GCM)) ? noise::Cipher::AESGCM : noise::Cipher::CHACHAPOLY;
}
// An offer's MEDIA payload at most: one chunk header and its data.
inline constexpr std::size_t MAX_OFFER_PAYLOAD = 5 + 2 + MAX_OFFER_EXTENSIONS;

inline constexpr std::size_t FRAME_HEADER = 2;
// Our handshake messages carry no payload (32, 96 and 64 bytes); anything larger is refused.
inline constexpr std::size_t MAX_HANDSHAKE_MESSAGE = 256;
inline constexpr double HANDSHAKE_DEADLINE_S = 10.0;

inline constexpr std::size_t MAX_RECORD = 65535;
inline constexpr std::size_t MAX_RECORD_PLAINTEXT = MAX_RECORD - noise::TAGLEN;

// What a lost call shows when a record or a handshake message fails its check.
inline constexpr char INTEGRITY_TEXT[] = "Connection lost: the peer's data failed its integrity check";

// A record or handshake message failed its check: altered, replayed, cut or not ours.
class IntegrityError : public ProtocolError {
public:
    IntegrityError()
        : ProtocolError("the peer's data failed its integrity check") {}
};

// A handshake message did not arrive whole within HANDSHAKE_DEADLINE_S.
class HandshakeTimeout : public ProtocolError {
public:
    HandshakeTimeout()
        : ProtocolError("the peer did not finish the encryption handshake within 10 s") {}
};

struct Offer {
    std::uint8_t version = OFFER_VERSION;
    QByteArray extensions; // one byte each
    bool supports(std::uint8_t extension) const { return extensions.contains(char(extension)); }
};

// The MEDIA payload of an offer or an answer: one "E" chunk.
QByteArray offer_payload(const Offer& offer);
// An offer or answer when the payload is exactly one well-formed "E" chunk; nothing else is.
std::optional<Offer> parse_offer_payload(QByteArrayView payload);
// What both handshakes start from, so an offer altered on the way fails the handshake.
QByteArray prologue(QByteArrayView offer_payload, QByteArrayView answer_payload);

QByteArray frame_handshake_message(QByteArrayView message);

class RecordPool;

// Seals the byte stream piece into records appended to out: header first, then data.
// Fails (false) only when the cipher's nonces are used up. With a pool, the records after the
// first are handed to it: out then holds the first record and the others' headers, and each
// other record's ciphertext once the pool has done it (the pool's first is the second record).
bool seal_records(noise::CipherState& cipher, QByteArrayView header, QByteArrayView data, QByteArray& out,
                  RecordPool* pool = nullptr);
// How many records seal_records makes of plaintext bytes.
std::size_t record_count(std::size_t plaintext);
// Where the first records of them end in what seal_records appended.
std::size_t sealed_end(std::size_t records, std::size_t plaintext);
// The length a record header announces; 0 when it is not a record's (too short for the tag).
std::size_t record_length(const char header[FRAME_HEADER]);
// Opens one record's ciphertext in place, or into out (length-TAGLEN bytes, not overlapping
// it); false when it fails its check.
bool open_record(noise::CipherState& cipher, char* ciphertext, std::size_t length, char* out = nullptr);

// The short authentication string both people read to each other: four groups of five
// digits from the handshake hash and both static keys, the same on both sides.
QString fingerprint(const noise::Hash& handshake_hash, const noise::PublicKey& a, const noise::PublicKey& b);

} // namespace glw::secure
