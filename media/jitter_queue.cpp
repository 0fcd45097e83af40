#include "media/jitter_queue.h"

#include <algorithm>
#include <cstring>

AudioBlock& BlockQueue::push_back(bool* dropped) noexcept {
    const bool full = _size == CAPACITY;
    if (full) pop_front();
    if (dropped) *dropped = full;
    ++_size;
    return back();
}

void BlockQueue::pop_front() noexcept {
    if (_size == 0) return;
    _head = (_head + 1) % CAPACITY;
    --_size;
}

void BlockQueue::erase(std::size_t i) noexcept {
    if (i >= _size) return;
    // Shift whichever side is shorter; at most a few blocks either way.
    if (i < _size / 2) {
        for (std::size_t k = i; k > 0; --k)
            (*this)[k] = (*this)[k - 1];
        pop_front();
    } else {
        for (std::size_t k = i; k + 1 < _size; ++k)
            (*this)[k] = (*this)[k + 1];
        --_size;
    }
}

AudioFit fit_audio_block(QByteArrayView chunk, AudioBlock& into) {
    if (chunk.isEmpty()) return AudioFit::Empty;
    if (chunk.size() % qsizetype(sizeof(float)) != 0) return AudioFit::Refused;
    const std::size_t kept =
        std::min<std::size_t>(std::size_t(chunk.size()) / sizeof(float), FRAMES_PER_CHUNK);
    std::memcpy(into.samples.data(), chunk.data(), kept * sizeof(float));
    std::fill(into.samples.begin() + std::ptrdiff_t(kept), into.samples.end(), 0.0f);
    double sum = 0;
    for (std::size_t i = 0; i < kept; ++i)
        sum += double(into.samples[i]) * double(into.samples[i]);
    into.energy = sum;
    into.primed = false;
    return AudioFit::Block;
}

std::size_t cap_audio_queue(BlockQueue& queue) {
    std::size_t dropped = 0;
    while (queue.size() > QUEUE_CAP) {
        queue.pop_front();
        ++dropped;
    }
    return dropped;
}

void prime_audio_queue(BlockQueue& queue) {
    for (std::size_t i = 0; i < PRIMED_BLOCKS; ++i) {
        AudioBlock& b = queue.push_back();
        b.samples.fill(0.0f);
        b.energy = 0;
        b.primed = true;
    }
}

const AudioBlock* take_audio_block(BlockQueue& queue) {
    if (queue.size() < TAKE_MIN) return nullptr;
    const AudioBlock* block = &queue.front();
    queue.pop_front();
    return block;
}

std::size_t trim_audio_queue(BlockQueue& queue, DelayWatch& watch, std::int64_t now_ms) {
    if (watch.floor_ms < 0 || queue.size() <= TAKE_MIN) {
        watch.floor_ms = now_ms;
        watch.count = 0;
        return 0;
    }
    watch.seen[watch.count++ % DelayWatch::SEEN] = {now_ms, queue.size()};
    if (now_ms - watch.floor_ms < TRIM_AFTER_MS) return 0;
    // The least the queue held over the last look is what jitter did not need; what it holds
    // now may be a burst about to play out. A sliding look, not one since the floor: a queue
    // that rose while the device was slow to start must not be judged by its rise.
    const std::size_t n = std::min(watch.count, DelayWatch::SEEN);
    std::size_t lowest = queue.size();
    for (std::size_t i = 0; i < n; ++i)
        if (watch.seen[i].at_ms > now_ms - TRIM_AFTER_MS) lowest = std::min(lowest, watch.seen[i].depth);
    if (lowest <= TAKE_MIN) return 0;
    std::size_t quietest = 0;
    for (std::size_t i = 1; i < queue.size(); ++i)
        if (queue[i].energy < queue[quietest].energy) quietest = i;
    queue.erase(quietest);
    // The depths seen are what the queue would have held with this block gone, so the look
    // allows no more drops than its least excess.
    for (std::size_t i = 0; i < n; ++i)
        --watch.seen[i].depth;
    return 1;
}

ArrivalDrops queue_arrival(BlockQueue& queue, DelayWatch& watch, const AudioBlock* block,
                           std::int64_t at_ms) {
    ArrivalDrops drops;
    if (block) {
        bool lost = false;
        queue.push_back(&lost) = *block;
        drops.capped += lost;
        // Start-up silence only holds the floor until received audio can: audio that arrived
        // while the stream opened would otherwise sit on top of it until the trim drops it.
        for (std::size_t i = 0; i < queue.size() && queue.size() > TAKE_MIN;)
            if (queue[i].primed) {
                queue.erase(i);
                ++drops.primed;
            } else {
                ++i;
            }
    }
    drops.capped += cap_audio_queue(queue);
    if (block) drops.trimmed = trim_audio_queue(queue, watch, at_ms);
    return drops;
}

void copy_audio_block(const AudioBlock* block, float* out, std::size_t frames) {
    std::size_t copied = 0;
    if (block) {
        copied = std::min<std::size_t>(frames, block->samples.size());
        std::memcpy(out, block->samples.data(), copied * sizeof(float));
    }
    std::fill(out + copied, out + frames, 0.0f);
}
