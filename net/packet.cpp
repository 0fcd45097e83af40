/*
 * Builds and parses the byte layout of packets: the header in front of each one and the tagged
 * chunks inside a media payload. Both layouts share the same big-endian length helpers, and no
 * state is kept between calls.
 */
#include "net/packet.h"

#include <string>

#include "base/error.h"

namespace {

// Reads through unsigned char because plain char may be signed, and a byte such as 0x80 would then
// spread ones into the higher bits.
std::uint32_t read_be32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
}

void append_be32(QByteArray& out, std::uint32_t v) {
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(bytes, 4);
}

} // namespace

// A CHAT packet with 300 bytes of payload gets the header 01 00 00 01 2C.
QByteArray encode_header(DataPacketType type, std::uint64_t payload_length) {
    if (payload_length > MAX_PAYLOAD)
        throw GlwError("payload of " + std::to_string(payload_length) + " bytes is too long for one packet");
    QByteArray header;
    header.reserve(HEADER_SIZE);
    header.append(char(static_cast<std::uint8_t>(type)));
    append_be32(header, std::uint32_t(payload_length));
    return header;
}

// Needs HEADER_SIZE readable bytes. The type stays a raw byte because it may match no enumerator.
PacketHeader decode_header(const char* header) {
    return PacketHeader{static_cast<std::uint8_t>(header[0]), read_be32(header + 1)};
}

const char* name(DataPacketType type) {
    switch (type) {
    case DataPacketType::CHAT:
        return "CHAT";
    case DataPacketType::MEDIA:
        return "MEDIA";
    case DataPacketType::NICKNAME:
        break;
    }
    return "NICKNAME";
}

std::optional<DataPacketType> packet_type_from_byte(std::uint8_t value) {
    switch (value) {
    case std::uint8_t(DataPacketType::CHAT):
    case std::uint8_t(DataPacketType::MEDIA):
    case std::uint8_t(DataPacketType::NICKNAME):
        return static_cast<DataPacketType>(value);
    default:
        return std::nullopt;
    }
}

void append_media_chunk(QByteArray& payload, char tag, QByteArrayView data) {
    payload.append(tag);
    append_be32(payload, std::uint32_t(data.size()));
    payload.append(data);
}

int walk_media_payload(QByteArrayView payload,
                       const std::function<void(char tag, QByteArrayView data)>& on_chunk) {
    const qsizetype size = payload.size();
    qsizetype pos = 0;
    int handed = 0;
    // With 12 bytes and a first chunk of 3 data bytes, one pass uses 5 + 3 and the 4 left over end
    // the walk.
    while (size - pos >= 5) {
        const char tag = payload[pos];
        const std::uint64_t length = read_be32(payload.data() + pos + 1);
        pos += 5;
        // Compare in 64 bits: a length near 4 GiB must not wrap past the end.
        if (length > std::uint64_t(size - pos)) break;
        // The view points into the payload, so it must not outlive those bytes.
        on_chunk(tag, payload.sliced(pos, qsizetype(length)));
        pos += qsizetype(length);
        ++handed;
    }
    return handed;
}
