#include "media/jitter_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

FittedAudio fit_audio_block(QByteArrayView chunk) {
    if (chunk.isEmpty()) return {AudioFit::Empty, {}};
    if (chunk.size() % qsizetype(sizeof(float)) != 0) return {AudioFit::Refused, {}};
    if (chunk.size() == CHUNK_BYTES) return {AudioFit::Block, QByteArray(chunk.data(), CHUNK_BYTES)};
    QByteArray block(CHUNK_BYTES, '\0');
    std::memcpy(block.data(), chunk.data(), std::size_t(std::min<qsizetype>(chunk.size(), CHUNK_BYTES)));
    return {AudioFit::Block, std::move(block)};
}

std::size_t cap_audio_queue(std::deque<AudioBlock>& queue) {
    std::size_t dropped = 0;
    while (queue.size() > QUEUE_CAP) {
        queue.pop_front();
        ++dropped;
    }
    return dropped;
}

void prime_audio_queue(std::deque<AudioBlock>& queue) {
    // One shared zero buffer: the copies are implicit shares, not allocations.
    static const QByteArray silence(CHUNK_BYTES, '\0');
    for (std::size_t i = 0; i < PRIMED_BLOCKS; ++i)
        queue.push_back(AudioBlock{silence, true});
}

std::optional<AudioBlock> take_audio_block(std::deque<AudioBlock>& queue) {
    if (queue.size() < TAKE_MIN) return std::nullopt;
    AudioBlock block = std::move(queue.front());
    queue.pop_front();
    return block;
}

void copy_audio_block(const AudioBlock* block, float* out, std::size_t frames) {
    std::size_t copied = 0;
    if (block) {
        copied = std::min<std::size_t>(frames, block->samples.size() / sizeof(float));
        std::memcpy(out, block->samples.constData(), copied * sizeof(float));
    }
    std::fill(out + copied, out + frames, 0.0f);
}
