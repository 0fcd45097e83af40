#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "base/audio_format.h"
#include "net/packet.h"

struct OpusEncoder;
struct OpusDecoder;

namespace glw {

// Voice between two of our own peers: Opus frames in chunks of OPUS_TAG. A peer that did not
// offer it is never sent one, and a peer that skips unknown tags would skip it anyway.
inline constexpr int OPUS_FRAME_MS = 20;
inline constexpr int OPUS_FRAME_SAMPLES = SAMPLE_RATE * OPUS_FRAME_MS / 1000;
inline constexpr int OPUS_FRAMES_PER_BLOCK = FRAMES_PER_CHUNK / OPUS_FRAME_SAMPLES;
static_assert(OPUS_FRAMES_PER_BLOCK * OPUS_FRAME_SAMPLES == FRAMES_PER_CHUNK);

// Chunk data: version byte, the first frame's sequence number (16-bit big-endian), the frame
// count, then each frame as a length byte and its bytes. Voice at our bitrates needs at most
// 160 bytes a frame, so one length byte bounds it; the encoder is held to it.
inline constexpr std::uint8_t OPUS_CHUNK_VERSION = 1;
inline constexpr int OPUS_CHUNK_HEADER = 4;
inline constexpr int MAX_OPUS_FRAME_BYTES = 255;
inline constexpr int MAX_OPUS_CHUNK_FRAMES = 6;
inline constexpr int MAX_OPUS_CHUNK_BYTES =
    OPUS_CHUNK_HEADER + MAX_OPUS_CHUNK_FRAMES * (1 + MAX_OPUS_FRAME_BYTES);

inline constexpr int MIN_OPUS_BPS = 8000;
inline constexpr int MAX_OPUS_BPS = 40000;
inline constexpr int DEFAULT_OPUS_BPS = 32000;

// A parsed chunk: views into the bytes it was parsed from.
struct OpusChunk {
    std::uint16_t first_seq = 0;
    int count = 0;
    std::array<QByteArrayView, MAX_OPUS_CHUNK_FRAMES> frames{};
};

enum class OpusChunkCheck {
    Ok,
    TooShort,   // shorter than the header
    BadVersion, // a version this side does not read
    BadCount,   // no frames, or more than MAX_OPUS_CHUNK_FRAMES
    BadFrame,   // a frame of length 0
    Truncated,  // a frame runs past the end
    Trailing,   // bytes after the last frame
};
const char* name(OpusChunkCheck check);

// The whole chunk or nothing: `into` is filled only for Ok.
OpusChunkCheck parse_opus_chunk(QByteArrayView data, OpusChunk& into);
// Appends chunk data (not the media chunk header). False, with nothing appended, for a count
// or a frame length out of bounds.
bool append_opus_chunk_data(QByteArray& out, std::uint16_t first_seq, const QByteArrayView* frames,
                            int count);

struct OpusEncoderDeleter {
    void operator()(OpusEncoder* encoder) const noexcept;
};
struct OpusDecoderDeleter {
    void operator()(OpusDecoder* decoder) const noexcept;
};

// The sender's side: VOIP mode, 16 kHz mono, 20 ms frames, in-band FEC on. A sender that sends
// each frame as soon as it is captured makes a chunk of one; the design's paced pass, one of a
// whole 60 ms block.
class OpusVoiceEncoder {
public:
    explicit OpusVoiceEncoder(int bitrate_bps = DEFAULT_OPUS_BPS);
    bool ok() const { return _encoder != nullptr; }
    QString error() const { return _error; }

    // Clamped to MIN_OPUS_BPS..MAX_OPUS_BPS; takes effect from the next frame.
    void set_bitrate(int bps);
    int bitrate() const { return _bitrate; }

    // One 20 ms frame; the packet stays valid until the next call. Empty on failure.
    QByteArrayView encode_frame(const float* samples);
    // `count` frames (1..OPUS_FRAMES_PER_BLOCK) as one media chunk ("O", length, data) appended
    // to `payload`. False, with nothing appended, when a frame fails to encode.
    bool append_frames(QByteArray& payload, const float* samples, int count);
    // Frames not sent at all: the peer conceals their place instead of closing the gap.
    void skip_frames(int count) { _seq = std::uint16_t(_seq + count); }
    // A whole block as one chunk of three frames.
    bool append_block(QByteArray& payload, const float* block) {
        return append_frames(payload, block, OPUS_FRAMES_PER_BLOCK);
    }
    std::uint16_t next_seq() const { return _seq; }

private:
    std::unique_ptr<OpusEncoder, OpusEncoderDeleter> _encoder;
    QString _error;
    int _bitrate = DEFAULT_OPUS_BPS;
    std::uint16_t _seq = 0;
    std::array<unsigned char, MAX_OPUS_FRAME_BYTES> _packet{};
    std::array<std::array<unsigned char, MAX_OPUS_FRAME_BYTES>, OPUS_FRAMES_PER_BLOCK> _block_packets{};
    QByteArray _chunk;
};

// The receiver's side. Frames that went missing between two chunks (by their sequence
// numbers) are filled in: the last of them from the next frame's in-band FEC, the ones before
// it by concealment, up to MAX_GAP_FRAMES; a larger jump is a new start, not a gap to fill.
// Allocates nothing after construction, so the player's callback may use it.
class OpusVoiceDecoder {
public:
    static constexpr int MAX_GAP_FRAMES = 3;
    // What decode_chunk may write at most.
    static constexpr int MAX_CHUNK_SAMPLES = (MAX_OPUS_CHUNK_FRAMES + MAX_GAP_FRAMES) * OPUS_FRAME_SAMPLES;

    OpusVoiceDecoder();
    bool ok() const { return _decoder != nullptr; }
    QString error() const { return _error; }

    // Samples written to `out` (room for MAX_CHUNK_SAMPLES). A frame that does not decode is
    // concealed in its place, so the count stays in step with the frames sent.
    int decode_chunk(const OpusChunk& chunk, float* out);
    // Packet-loss concealment for `samples` (a multiple of 2.5 ms, at most 120 ms): what the
    // decoder predicts from the voice so far. False, and nothing written, before any frame.
    bool conceal(float* out, int samples);
    // Whether a frame has been decoded since construction or reset().
    bool active() const { return _active; }
    void reset();

    std::uint64_t frames_decoded = 0;
    std::uint64_t frames_recovered = 0; // from in-band FEC
    std::uint64_t frames_concealed = 0; // gaps, bad frames and conceal() calls, in 20 ms frames

private:
    std::unique_ptr<OpusDecoder, OpusDecoderDeleter> _decoder;
    QString _error;
    bool _active = false;
    std::uint16_t _next_seq = 0;
};

} // namespace glw
