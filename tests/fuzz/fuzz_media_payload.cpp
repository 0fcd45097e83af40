// Walks arbitrary bytes as a received media payload the way a call does: every audio chunk is
// fitted into a capped jitter queue, every Opus chunk parsed and decoded, and the newest video
// chunk is checked and decoded. A frame
// that decodes must be one the check let through, at the size it declared.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <QByteArrayView>
#include <QImage>
#include <QSize>

#include "media/incoming_media.h"
#include "media/jitter_queue.h"
#include "media/opus_voice.h"
#include "net/packet.h"

namespace {

void fail(const char* why) {
    std::fprintf(stderr, "media payload fuzz: %s\n", why);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoder's warnings about broken JPEGs would flood the run's output.
    qputenv("OPENCV_LOG_LEVEL", "SILENT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView payload(reinterpret_cast<const char*>(data), qsizetype(size));
    BlockQueue queue;
    DelayWatch watch;
    AudioBlock block;
    std::int64_t at_ms = 0;
    std::optional<QByteArrayView> newest_frame;
    walk_media_payload(payload, [&](char tag, QByteArrayView chunk) {
        if (chunk.data() < payload.data() || chunk.data() + chunk.size() > payload.data() + payload.size())
            fail("chunk outside the payload");
        if (tag == AUDIO_TAG) {
            const AudioFit fit = fit_audio_block(chunk, block);
            if (fit == AudioFit::Refused) return;
            queue_arrival(queue, watch, fit == AudioFit::Block ? &block : nullptr, at_ms += CHUNK_MS);
            if (queue.size() > QUEUE_CAP) fail("audio queue above its cap");
        } else if (tag == OPUS_TAG) {
            // Decoded as the player does: never more samples than its bound, whatever the frames hold.
            static glw::OpusVoiceDecoder voice;
            static float pcm[glw::OpusVoiceDecoder::MAX_CHUNK_SAMPLES];
            glw::OpusChunk parsed;
            if (glw::parse_opus_chunk(chunk, parsed) != glw::OpusChunkCheck::Ok) return;
            if (parsed.count < 1 || parsed.count > glw::MAX_OPUS_CHUNK_FRAMES)
                fail("Opus frame count out of bounds");
            const int n = voice.decode_chunk(parsed, pcm);
            if (n < 0 || n > glw::OpusVoiceDecoder::MAX_CHUNK_SAMPLES) fail("Opus samples beyond the bound");
        } else if (tag == VIDEO_TAG) {
            newest_frame = chunk;
        }
    });
    if (!newest_frame) return 0;

    QSize declared;
    const FrameCheck check = check_frame(*newest_frame, &declared);
    const QImage image = decode_frame(*newest_frame);
    if (image.isNull()) return 0;
    if (check != FrameCheck::Ok) fail("a refused frame decoded");
    if (image.width() > MAX_FRAME_SIDE || image.height() > MAX_FRAME_SIDE)
        fail("decoded frame above the side bound");
    // The decoder may turn the picture by its orientation tag, nothing more.
    if (image.size() != declared && image.size() != declared.transposed())
        fail("decoded size differs from the declared one");
    return 0;
}
