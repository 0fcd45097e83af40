#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QString>

#include "net/noise.h"
#include "net/packet.h"
#include "net/secure_channel.h"

class PeerSocket;

namespace glw::secure {

// How one call decides whether it is protected, on the reading thread before its first packet.
struct Negotiation {
    enum class Role { CALLER, CALLEE };
    Role role = Role::CALLER;
    std::shared_ptr<const noise::KeyPair> identity;
    // A caller whose peer does not take the offer then sends nothing more: refused is set.
    bool require = false;
    // What this side offers or answers with; protection itself is always among them, and
    // AES-GCM never where this processor cannot run it.
    QByteArray extensions = QByteArray(1, char(EXT_NOISE_XX)) + char(EXT_OPUS) + char(EXT_AES_GCM);
};

struct Negotiated {
    bool encrypted = false;
    noise::PublicKey peer_key{};
    QString fingerprint;
    bool refused = false;
    // The extensions both sides listed, when encrypted, and the cipher they chose.
    QByteArray extensions;
    noise::Cipher cipher = noise::Cipher::CHACHAPOLY;
    // The caller's first packet of a peer that did not take the offer: it belongs to the call.
    std::optional<std::pair<DataPacketType, QByteArray>> first_packet;
};

// The caller sends its offer and reads the peer's first packet; the callee reads the offer
// that screening found and answers it. Either then runs the handshake and protects the socket,
// or leaves it plain. Throws IntegrityError, HandshakeTimeout or the socket's own failures.
Negotiated negotiate(PeerSocket& socket, const Negotiation& negotiation);

} // namespace glw::secure
