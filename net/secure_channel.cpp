#include "net/secure_channel.h"

#include <algorithm>
#include <cstring>

#include <QStringList>

#include <sodium.h>

#include "net/packet.h"
#include "net/record_pool.h"

namespace glw::secure {

QByteArray offer_payload(const Offer& offer) {
    QByteArray data;
    data.append(char(offer.version));
    const QByteArray extensions = offer.extensions.left(qsizetype(MAX_OFFER_EXTENSIONS));
    data.append(char(extensions.size()));
    data.append(extensions);
    QByteArray payload;
    append_media_chunk(payload, OFFER_TAG, data);
    return payload;
}

std::optional<Offer> parse_offer_payload(QByteArrayView payload) {
    if (std::size_t(payload.size()) > MAX_OFFER_PAYLOAD) return std::nullopt;
    std::optional<Offer> found;
    int chunks = 0;
    const int walked = walk_media_payload(payload, [&](char tag, QByteArrayView data) {
        ++chunks;
        if (tag != OFFER_TAG || data.size() < 2) return;
        const auto count = std::uint8_t(data[1]);
        if (count > MAX_OFFER_EXTENSIONS || data.size() != 2 + qsizetype(count)) return;
        Offer offer;
        offer.version = std::uint8_t(data[0]);
        offer.extensions = data.sliced(2).toByteArray();
        found = offer;
    });
    // One chunk that fills the payload exactly, of a version that has been defined.
    QByteArray rebuilt;
    if (found) rebuilt = offer_payload(*found);
    if (walked != 1 || chunks != 1 || !found || found->version < 1 || rebuilt.size() != payload.size())
        return std::nullopt;
    return found;
}

QByteArray prologue(QByteArrayView offer, QByteArrayView answer) {
    QByteArray p("Gloamwire call 1");
    p.append(offer);
    p.append(answer);
    return p;
}

QByteArray frame_handshake_message(QByteArrayView message) {
    QByteArray framed;
    framed.reserve(qsizetype(FRAME_HEADER) + message.size());
    framed.append(char((message.size() >> 8) & 0xFF));
    framed.append(char(message.size() & 0xFF));
    framed.append(message);
    return framed;
}

std::size_t record_count(std::size_t plaintext) {
    return (plaintext + MAX_RECORD_PLAINTEXT - 1) / MAX_RECORD_PLAINTEXT;
}

std::size_t sealed_end(std::size_t records, std::size_t plaintext) {
    // Every record but the last is full.
    const std::size_t whole = std::min(records * MAX_RECORD_PLAINTEXT, plaintext);
    return whole + std::min(records, record_count(plaintext)) * (FRAME_HEADER + noise::TAGLEN);
}

bool seal_records(noise::CipherState& cipher, QByteArrayView header, QByteArrayView data, QByteArray& out,
                  RecordPool* pool) {
    const std::size_t total = std::size_t(header.size() + data.size());
    const std::size_t records = record_count(total);
    std::uint64_t nonce = 0;
    if (pool) {
        const std::optional<std::uint64_t> first = cipher.take_nonces(records);
        if (!first) return false;
        nonce = *first;
    }
    RecordPool::Job first;
    qsizetype at = out.size();
    out.resize(at + qsizetype(sealed_end(records, total)));
    const std::size_t header_size = std::size_t(header.size());
    std::size_t taken = 0; // of header then data
    while (taken < total) {
        const std::size_t n = std::min(MAX_RECORD_PLAINTEXT, total - taken);
        const std::size_t length = n + noise::TAGLEN;
        char* record = out.data() + at;
        record[0] = char((length >> 8) & 0xFF);
        record[1] = char(length & 0xFF);
        auto* sealed = reinterpret_cast<std::uint8_t*>(record + FRAME_HEADER);
        const std::uint8_t* plain = sealed;
        if (taken >= header_size) {
            plain = reinterpret_cast<const std::uint8_t*>(data.data()) + (taken - header_size);
        } else {
            // Only the first record can straddle the header and the data: it is gathered
            // first; every other one is sealed straight from the caller's bytes.
            const std::size_t h = std::min(n, header_size - taken);
            std::memcpy(sealed, header.data() + taken, h);
            if (n > h) std::memcpy(sealed + h, data.data(), n - h);
        }
        if (!pool) {
            if (!cipher.encrypt_to(sealed, plain, n)) return false;
        } else if (taken == 0) {
            first = {nonce++, sealed, plain, n};
        } else {
            pool->add({nonce++, sealed, plain, n});
        }
        taken += n;
        at += qsizetype(FRAME_HEADER + length);
    }
    // The first record is what the writer sends first: it seals that one itself while the
    // pool starts on the rest.
    return !pool || records == 0 || pool->run(first);
}

std::size_t record_length(const char header[FRAME_HEADER]) {
    const std::size_t length = (std::size_t(std::uint8_t(header[0])) << 8) | std::uint8_t(header[1]);
    // A record carries at least one byte: an empty one would let a peer spin us for nothing.
    return length > noise::TAGLEN ? length : 0;
}

bool open_record(noise::CipherState& cipher, char* ciphertext, std::size_t length, char* out) {
    return cipher.decrypt_to(reinterpret_cast<std::uint8_t*>(out ? out : ciphertext),
                             reinterpret_cast<const std::uint8_t*>(ciphertext), length);
}

QString fingerprint(const noise::Hash& handshake_hash, const noise::PublicKey& a, const noise::PublicKey& b) {
    // The keys in a fixed order, so both sides hash the same bytes.
    const bool a_first = std::memcmp(a.data(), b.data(), a.size()) <= 0;
    const noise::PublicKey& first = a_first ? a : b;
    const noise::PublicKey& second = a_first ? b : a;
    static const char label[] = "Gloamwire fingerprint 1";
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(label), sizeof label - 1);
    crypto_hash_sha256_update(&state, handshake_hash.data(), handshake_hash.size());
    crypto_hash_sha256_update(&state, first.data(), first.size());
    crypto_hash_sha256_update(&state, second.data(), second.size());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    QStringList groups;
    for (int g = 0; g < 4; ++g) {
        // 40 bits per group leave a bias of under 1e-7 in the five digits.
        std::uint64_t v = 0;
        for (int i = 0; i < 5; ++i)
            v = (v << 8) | digest[g * 5 + i];
        groups << QStringLiteral("%1").arg(v % 100000, 5, 10, QLatin1Char('0'));
    }
    return groups.join(QLatin1Char(' '));
}

} // namespace glw::secure
