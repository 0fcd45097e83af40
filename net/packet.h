#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>

// Packet types; the values are the wire values.
enum class DataPacketType : std::uint8_t { CHAT = 1, MEDIA = 2, NICKNAME = 3 };

inline constexpr int HEADER_SIZE = 5;
inline constexpr std::uint64_t MAX_PAYLOAD = 0xFFFFFFFFull;

// The largest payload the reader takes per type; a header that claims more ends the
// connection before any of its payload is read. Far above what this program sends.
inline constexpr std::uint32_t MAX_MEDIA_PAYLOAD = 16 * 1024 * 1024;
inline constexpr std::uint32_t MAX_CHAT_PAYLOAD = 1024 * 1024;
inline constexpr std::uint32_t MAX_NICKNAME_PAYLOAD = 4096;

constexpr std::uint32_t max_payload(DataPacketType type) {
    switch (type) {
    case DataPacketType::MEDIA:
        return MAX_MEDIA_PAYLOAD;
    case DataPacketType::CHAT:
        return MAX_CHAT_PAYLOAD;
    case DataPacketType::NICKNAME:
        break;
    }
    return MAX_NICKNAME_PAYLOAD;
}

// "CHAT", "MEDIA", "NICKNAME": the enumerator's own name.
const char* name(DataPacketType type);

struct PacketHeader {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
};

// The 5-byte header: type byte, then the payload length big-endian.
// Throws GlwError for a payload longer than MAX_PAYLOAD.
QByteArray encode_header(DataPacketType type, std::uint64_t payload_length);
PacketHeader decode_header(const char* header);
std::optional<DataPacketType> packet_type_from_byte(std::uint8_t value);

// Media payload: chunks of tag byte, 32-bit big-endian length and data, back to back.
inline constexpr char AUDIO_TAG = 'A';
inline constexpr char VIDEO_TAG = 'V';
// Opus voice, sent only to a peer that offered it (media/opus_voice.h has its data).
inline constexpr char OPUS_TAG = 'O';

void append_media_chunk(QByteArray& payload, char tag, QByteArrayView data);

// Walks a media payload by the reader's rules: stops at a fragment shorter than a chunk
// header or at a chunk that runs past the end; hands every whole chunk, of any tag, to
// on_chunk in order. Returns the number of chunks handed over.
int walk_media_payload(QByteArrayView payload,
                       const std::function<void(char tag, QByteArrayView data)>& on_chunk);
