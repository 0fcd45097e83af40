#include "media/jitter_queue.h"

#include <algorithm>
#include <cstring>
#include <iterator>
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

namespace {

double energy(const AudioBlock& block) {
    const auto* s = reinterpret_cast<const float*>(block.samples.constData());
    const std::size_t n = std::size_t(block.samples.size()) / sizeof(float);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += double(s[i]) * double(s[i]);
    return sum;
}

} // namespace

std::size_t trim_audio_queue(std::deque<AudioBlock>& queue, DelayWatch& watch, std::int64_t now_ms) {
    if (watch.floor_ms < 0 || queue.size() <= TAKE_MIN) {
        watch = DelayWatch{now_ms, SIZE_MAX, 0};
        return 0;
    }
    watch.lowest = std::min(watch.lowest, queue.size());
    // The least the queue held since it was last at its floor is what jitter did not need;
    // what it holds now may be a burst about to play out.
    if (watch.to_drop == 0 && now_ms - watch.floor_ms >= TRIM_AFTER_MS)
        watch.to_drop = watch.lowest - TAKE_MIN;
    if (watch.to_drop == 0) return 0;
    auto quietest = queue.begin();
    double least = energy(*quietest);
    for (auto it = std::next(queue.begin()); it != queue.end(); ++it)
        if (const double e = energy(*it); e < least) {
            least = e;
            quietest = it;
        }
    queue.erase(quietest);
    // Done, but jitter may have kept the queue from reaching its floor: look again from here.
    if (--watch.to_drop == 0) watch = DelayWatch{now_ms, SIZE_MAX, 0};
    return 1;
}

void copy_audio_block(const AudioBlock* block, float* out, std::size_t frames) {
    std::size_t copied = 0;
    if (block) {
        copied = std::min<std::size_t>(frames, block->samples.size() / sizeof(float));
        std::memcpy(out, block->samples.constData(), copied * sizeof(float));
    }
    std::fill(out + copied, out + frames, 0.0f);
}
