/*
 * Turns 20 ms frames of float samples into numbered Opus chunks and back. On the sending side
 * append_frames encodes each frame, packs them with append_opus_chunk_data and wraps the result as
 * a media chunk, advancing a running sequence number. On the receiving side parse_opus_chunk
 * checks the bytes and yields views, which decode_chunk turns into samples, using the sequence
 * number to fill gaps. Encoder and decoder carry state from frame to frame, so frames must pass
 * through them in order.
 */
#include "media/opus_voice.h"

#include <algorithm>
#include <cstring>

#include <opus.h>

#include "net/packet.h"

namespace glw {

namespace {

// FEC is only coded when the encoder expects some loss; a little costs a few hundred bits.
constexpr int EXPECTED_LOSS_PERCENT = 5;

// Big-endian. The casts to uint8_t matter where char is signed: a byte of 0xFF would otherwise
// widen to -1 and spoil the result. Bytes 0x01, 0x2C give 300.
std::uint16_t read_u16(const char* p) {
    return std::uint16_t((std::uint8_t(p[0]) << 8) | std::uint8_t(p[1]));
}

} // namespace

const char* name(OpusChunkCheck check) {
    switch (check) {
    case OpusChunkCheck::Ok:
        return "Ok";
    case OpusChunkCheck::TooShort:
        return "TooShort";
    case OpusChunkCheck::BadVersion:
        return "BadVersion";
    case OpusChunkCheck::BadCount:
        return "BadCount";
    case OpusChunkCheck::BadFrame:
        return "BadFrame";
    case OpusChunkCheck::Truncated:
        return "Truncated";
    // Leaves the switch for the return below, so the function has a result on each path without a
    // default label.
    case OpusChunkCheck::Trailing:
        break;
    }
    return "Trailing";
}

OpusChunkCheck parse_opus_chunk(QByteArrayView data, OpusChunk& into) {
    if (data.size() < OPUS_CHUNK_HEADER) return OpusChunkCheck::TooShort;
    const char* p = data.data();
    if (std::uint8_t(p[0]) != OPUS_CHUNK_VERSION) return OpusChunkCheck::BadVersion;
    const int count = std::uint8_t(p[3]);
    if (count < 1 || count > MAX_OPUS_CHUNK_FRAMES) return OpusChunkCheck::BadCount;
    // Filled locally and copied out at the end, so a chunk rejected halfway leaves `into`
    // untouched.
    OpusChunk chunk;
    chunk.first_seq = read_u16(p + 1);
    chunk.count = count;
    qsizetype pos = OPUS_CHUNK_HEADER;
    for (int i = 0; i < count; ++i) {
        if (pos >= data.size()) return OpusChunkCheck::Truncated;
        const int length = std::uint8_t(p[pos++]);
        if (length == 0) return OpusChunkCheck::BadFrame;
        // Compared with the bytes left after the length byte: with 10 bytes left, a length of 10
        // passes and 11 is Truncated.
        if (length > data.size() - pos) return OpusChunkCheck::Truncated;
        // A view, not a copy: the buffer behind `data` must outlive the parsed chunk's use.
        chunk.frames[std::size_t(i)] = data.sliced(pos, length);
        pos += length;
    }
    if (pos != data.size()) return OpusChunkCheck::Trailing;
    into = chunk;
    return OpusChunkCheck::Ok;
}

bool append_opus_chunk_data(QByteArray& out, std::uint16_t first_seq, const QByteArrayView* frames,
                            int count) {
    if (count < 1 || count > MAX_OPUS_CHUNK_FRAMES) return false;
    // All frames are checked before the first append, so a refusal leaves `out` as it was. The
    // size limit also lets the length fit its single byte.
    for (int i = 0; i < count; ++i)
        if (frames[i].isEmpty() || frames[i].size() > MAX_OPUS_FRAME_BYTES) return false;
    out.append(char(OPUS_CHUNK_VERSION));
    out.append(char(first_seq >> 8));
    out.append(char(first_seq & 0xFF));
    out.append(char(count));
    for (int i = 0; i < count; ++i) {
        out.append(char(frames[i].size()));
        out.append(frames[i]);
    }
    return true;
}

// Defined here because the header only forward-declares the Opus types. unique_ptr does not call
// it for a null pointer.
void OpusEncoderDeleter::operator()(OpusEncoder* encoder) const noexcept {
    opus_encoder_destroy(encoder);
}

void OpusDecoderDeleter::operator()(OpusDecoder* decoder) const noexcept {
    opus_decoder_destroy(decoder);
}

OpusVoiceEncoder::OpusVoiceEncoder(int bitrate_bps) {
    int err = OPUS_OK;
    _encoder.reset(opus_encoder_create(SAMPLE_RATE, 1, OPUS_APPLICATION_VOIP, &err));
    if (err != OPUS_OK || !_encoder) {
        // A null encoder is what ok() reports and what encode_frame and set_bitrate test, so a
        // failed construction leaves an object that can still be called.
        _encoder.reset();
        _error = QString::fromUtf8(opus_strerror(err));
        return;
    }
    opus_encoder_ctl(_encoder.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(_encoder.get(), OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(_encoder.get(), OPUS_SET_PACKET_LOSS_PERC(EXPECTED_LOSS_PERCENT));
    set_bitrate(bitrate_bps);
    _chunk.reserve(5 + MAX_OPUS_CHUNK_BYTES);
}

void OpusVoiceEncoder::set_bitrate(int bps) {
    // A request for 64000 is kept as 40000. The value is stored even without an encoder.
    _bitrate = std::clamp(bps, MIN_OPUS_BPS, MAX_OPUS_BPS);
    if (_encoder) opus_encoder_ctl(_encoder.get(), OPUS_SET_BITRATE(_bitrate));
}

QByteArrayView OpusVoiceEncoder::encode_frame(const float* samples) {
    if (!_encoder) return {};
    // The output limit keeps a packet within the chunk format's one length byte.
    const opus_int32 n =
        opus_encode_float(_encoder.get(), samples, OPUS_FRAME_SAMPLES, _packet.data(), MAX_OPUS_FRAME_BYTES);
    if (n <= 0) {
        if (n < 0) _error = QString::fromUtf8(opus_strerror(n));
        return {};
    }
    return QByteArrayView(reinterpret_cast<const char*>(_packet.data()), n);
}

bool OpusVoiceEncoder::append_frames(QByteArray& payload, const float* samples, int count) {
    if (count < 1 || count > OPUS_FRAMES_PER_BLOCK) return false;
    std::array<QByteArrayView, OPUS_FRAMES_PER_BLOCK> frames;
    for (int i = 0; i < count; ++i) {
        const QByteArrayView packet = encode_frame(samples + i * OPUS_FRAME_SAMPLES);
        if (packet.isEmpty()) return false;
        // The next encode reuses _packet, so each frame keeps a copy of its own.
        auto& keep = _block_packets[std::size_t(i)];
        std::memcpy(keep.data(), packet.data(), std::size_t(packet.size()));
        frames[std::size_t(i)] = QByteArrayView(reinterpret_cast<const char*>(keep.data()), packet.size());
    }
    _chunk.clear();
    if (!append_opus_chunk_data(_chunk, _seq, frames.data(), count)) return false;
    // Advanced only once the chunk is built, so a failed call uses up no numbers. It wraps at 16
    // bits: 65534 plus 3 frames gives 1.
    _seq = std::uint16_t(_seq + count);
    append_media_chunk(payload, OPUS_TAG, _chunk);
    return true;
}

OpusVoiceDecoder::OpusVoiceDecoder() {
    int err = OPUS_OK;
    _decoder.reset(opus_decoder_create(SAMPLE_RATE, 1, &err));
    if (err != OPUS_OK || !_decoder) {
        _decoder.reset();
        _error = QString::fromUtf8(opus_strerror(err));
    }
}

// With _active false the next chunk is taken as a new start whatever its number, so the old
// _next_seq is not consulted. The counters keep running.
void OpusVoiceDecoder::reset() {
    if (_decoder) opus_decoder_ctl(_decoder.get(), OPUS_RESET_STATE);
    _active = false;
}

// A null packet tells Opus that the frame was lost. _next_seq stays put, so the next chunk's gap
// is still measured from the last chunk decoded.
bool OpusVoiceDecoder::conceal(float* out, int samples) {
    if (!_decoder || !_active) return false;
    const int n = opus_decode_float(_decoder.get(), nullptr, 0, out, samples, 0);
    if (n != samples) return false;
    // Rounded up to whole frames: with 320 samples a frame, 400 samples count as 2.
    frames_concealed += std::uint64_t((samples + OPUS_FRAME_SAMPLES - 1) / OPUS_FRAME_SAMPLES);
    return true;
}

int OpusVoiceDecoder::decode_chunk(const OpusChunk& chunk, float* out) {
    if (!_decoder) return 0;
    int written = 0;
    // Advances by a full frame whatever the decoder returned, with silence in place of a failed
    // result, so later frames keep their position in `out`.
    const auto frame_or_silence = [&](int n) {
        if (n != OPUS_FRAME_SAMPLES) std::fill(out + written, out + written + OPUS_FRAME_SAMPLES, 0.0f);
        written += OPUS_FRAME_SAMPLES;
    };
    if (_active && chunk.count > 0) {
        // The 16-bit difference survives the wrap: expecting 65534 and getting 1 gives 3 missing.
        // A chunk from the past gives a huge value, 5 after expecting 8 being 65533, so no gap is
        // filled.
        const int missing = std::uint16_t(chunk.first_seq - _next_seq);
        if (missing > 0 && missing <= MAX_GAP_FRAMES) {
            // Stops one short of the gap: with 3 missing, two are concealed here and the third
            // comes from the FEC below.
            for (int i = 0; i + 1 < missing; ++i) {
                frame_or_silence(
                    opus_decode_float(_decoder.get(), nullptr, 0, out + written, OPUS_FRAME_SAMPLES, 0));
                ++frames_concealed;
            }
            // This packet is decoded twice: here with the FEC flag for the frame before it, then
            // normally in the loop below. The order must hold, since the decoder's state follows
            // the sound in time.
            const QByteArrayView next = chunk.frames[0];
            frame_or_silence(
                opus_decode_float(_decoder.get(), reinterpret_cast<const unsigned char*>(next.data()),
                                  opus_int32(next.size()), out + written, OPUS_FRAME_SAMPLES, 1));
            ++frames_recovered;
        }
    }
    for (int i = 0; i < chunk.count; ++i) {
        const QByteArrayView frame = chunk.frames[std::size_t(i)];
        int n = opus_decode_float(_decoder.get(), reinterpret_cast<const unsigned char*>(frame.data()),
                                  opus_int32(frame.size()), out + written, OPUS_FRAME_SAMPLES, 0);
        if (n == OPUS_FRAME_SAMPLES) {
            ++frames_decoded;
            _active = true;
        } else {
            // A frame of another duration or one that does not decode: its place is concealed.
            n = _active ? opus_decode_float(_decoder.get(), nullptr, 0, out + written, OPUS_FRAME_SAMPLES, 0)
                        : 0;
            ++frames_concealed;
        }
        frame_or_silence(n);
    }
    // Counts the frames that failed to decode too, as their time was filled, so they are not taken
    // for a gap when the next chunk comes.
    _next_seq = std::uint16_t(chunk.first_seq + chunk.count);
    return written;
}

} // namespace glw
