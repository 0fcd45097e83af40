/*
 * Settles, before a call's first packet is handled, whether it runs encrypted, and does the
 * switch. The caller's offer and the callee's answer are swapped as ordinary MEDIA packets; the
 * shared extensions then pick the cipher, three raw handshake messages follow, and the resulting
 * keys go to the socket. A caller can fall back to a plain call or report a refusal, while a
 * callee holding an identity either completes the handshake or throws.
 */
#include "net/secure_session.h"

#include "net/peer_socket.h"
#include "net/secure_channel.h"

namespace glw::secure {

namespace {

Offer our_offer(const Negotiation& negotiation) {
    Offer offer;
    offer.extensions = negotiation.extensions;
    // Put at the front, so the cut to MAX_OFFER_EXTENSIONS in offer_payload cannot drop it.
    if (!offer.supports(EXT_NOISE_XX)) offer.extensions.prepend(char(EXT_NOISE_XX));
    if (!noise::available(noise::Cipher::AESGCM))
        offer.extensions.removeIf([](char extension) { return extension == char(EXT_AES_GCM); });
    return offer;
}

// Keeps our order and drops duplicates: ours 1, 2, 3 against theirs 3, 1 gives 1, 3, while the
// peer gets 3, 1. Only membership may therefore be relied on, which is all cipher_of tests.
QByteArray shared_extensions(const Offer& ours, const Offer& theirs) {
    QByteArray shared;
    for (const char extension : ours.extensions)
        if (theirs.supports(std::uint8_t(extension)) && !shared.contains(extension)) shared.append(extension);
    return shared;
}

QByteArray packet_of(QByteArrayView payload) {
    QByteArray packet = encode_header(DataPacketType::MEDIA, std::uint64_t(payload.size()));
    packet.append(payload);
    return packet;
}

void send_message(PeerSocket& socket, noise::HandshakeState& handshake) {
    const std::optional<QByteArray> message = handshake.write_message({});
    if (!message) throw IntegrityError();
    socket.send_raw(frame_handshake_message(*message));
}

void read_message(PeerSocket& socket, noise::HandshakeState& handshake) {
    const QByteArray header = socket.read_raw(FRAME_HEADER, HANDSHAKE_DEADLINE_S);
    const std::size_t length = (std::size_t(std::uint8_t(header[0])) << 8) | std::uint8_t(header[1]);
    // Checked before the body is read, so a header can make us wait for 256 bytes at most: 01 00
    // passes, 01 01 is refused.
    if (length == 0 || length > MAX_HANDSHAKE_MESSAGE) throw IntegrityError();
    const QByteArray message = socket.read_raw(length, HANDSHAKE_DEADLINE_S);
    // A payload in a handshake message is not part of this protocol.
    const std::optional<QByteArray> payload = handshake.read_message(message);
    if (!payload || !payload->isEmpty()) throw IntegrityError();
}

// The offer is the caller's payload and the answer the callee's, whichever side we are; swapping
// them on one side would make the prologues differ and the handshake fail.
Negotiated handshake(PeerSocket& socket, const Negotiation& negotiation, QByteArrayView offer,
                     QByteArrayView answer, QByteArray extensions) {
    const bool initiator = negotiation.role == Negotiation::Role::CALLER;
    // Both sides see the same two lists, so both choose alike; and both lists are in the
    // prologue, so a list altered to force the other cipher fails the handshake.
    const noise::Cipher cipher = cipher_of(extensions);
    noise::HandshakeState state(initiator, prologue(offer, answer), *negotiation.identity, std::nullopt,
                                cipher);
    if (initiator) {
        send_message(socket, state);
        read_message(socket, state);
        send_message(socket, state);
    } else {
        read_message(socket, state);
        send_message(socket, state);
        read_message(socket, state);
    }
    Negotiated result;
    result.encrypted = true;
    result.extensions = std::move(extensions);
    result.cipher = cipher;
    result.peer_key = state.remote_static();
    // Local and remote keys are swapped on the peer's side; fingerprint sorts them, so both still
    // get the same digits.
    result.fingerprint = fingerprint(state.handshake_hash(), state.local_static(), state.remote_static());
    auto [send, receive] = state.split();
    socket.protect(std::move(send), std::move(receive));
    return result;
}

} // namespace

Negotiated negotiate(PeerSocket& socket, const Negotiation& negotiation) {
    if (!negotiation.identity || !noise::ready()) {
        socket.stay_plain();
        return {};
    }
    const Offer our_terms = our_offer(negotiation);
    const QByteArray ours = offer_payload(our_terms);
    if (negotiation.role == Negotiation::Role::CALLER) {
        socket.send_raw(packet_of(ours));
        auto first = socket.receive_data();
        if (first.first == DataPacketType::MEDIA) {
            const std::optional<Offer> answer = parse_offer_payload(first.second);
            if (answer && answer->supports(EXT_NOISE_XX))
                return handshake(socket, negotiation, ours, first.second,
                                 shared_extensions(our_terms, *answer));
        }
        Negotiated plain;
        if (negotiation.require) {
            plain.refused = true;
            return plain;
        }
        socket.stay_plain();
        // Already taken off the socket, so it is handed on here or the call would lose it.
        plain.first_packet = std::move(first);
        return plain;
    }
    // The callee: screening let the offer through unread.
    auto [type, payload] = socket.receive_data();
    const std::optional<Offer> offer =
        type == DataPacketType::MEDIA ? parse_offer_payload(payload) : std::optional<Offer>();
    if (!offer || !offer->supports(EXT_NOISE_XX)) throw IntegrityError();
    socket.send_raw(packet_of(ours));
    // The offer goes in as received, not re-encoded, to match the bytes the caller hashes.
    return handshake(socket, negotiation, payload, ours, shared_extensions(our_terms, *offer));
}

} // namespace glw::secure
