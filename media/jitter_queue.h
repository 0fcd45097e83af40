#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <QByteArrayView>

#include "base/audio_format.h"

// The player's jitter buffer rules, over plain data so they can be checked without a device.
// Nothing here allocates: the rules run in the real-time callback.
inline constexpr std::size_t PRIMED_BLOCKS = 4; // silent blocks queued before the stream opens
inline constexpr std::size_t TAKE_MIN = 4;      // a block is taken only while this many are queued
inline constexpr std::size_t QUEUE_CAP = 12;    // at most this many remain after each add

// The delay's floor is TAKE_MIN blocks queued just after a block arrives. When the queue stays
// above it for this long (a burst after a late stretch, which the playing rate alone never
// drains), blocks are dropped one per arrival until it is back at the floor.
inline constexpr std::int64_t TRIM_AFTER_MS = 2000;

struct AudioBlock {
    std::array<float, FRAMES_PER_CHUNK> samples{};
    double energy = 0;   // sum of squares, worked out where the block is made
    bool primed = false; // one of the start-up silent blocks, not received audio
};

// A fixed ring of blocks, oldest first. Pushing onto a full ring drops the oldest, which is
// what the cap would do a moment later anyway.
class BlockQueue {
public:
    // The cap, the start-up fill on top of it and the block that arrives before the cap runs.
    static constexpr std::size_t CAPACITY = QUEUE_CAP + PRIMED_BLOCKS + 4;

    std::size_t size() const noexcept { return _size; }
    bool empty() const noexcept { return _size == 0; }
    AudioBlock& operator[](std::size_t i) noexcept { return _slots[(_head + i) % CAPACITY]; }
    const AudioBlock& operator[](std::size_t i) const noexcept { return _slots[(_head + i) % CAPACITY]; }
    AudioBlock& front() noexcept { return (*this)[0]; }
    AudioBlock& back() noexcept { return (*this)[_size - 1]; }

    // The new last slot, to be filled; false in `dropped` unless the oldest had to go for it.
    AudioBlock& push_back(bool* dropped = nullptr) noexcept;
    void pop_front() noexcept;
    void erase(std::size_t i) noexcept; // keeps the others in order
    void clear() noexcept { _head = _size = 0; }

private:
    std::array<AudioBlock, CAPACITY> _slots{};
    std::size_t _head = 0;
    std::size_t _size = 0;
};

// What one received chunk becomes in the queue.
enum class AudioFit {
    Block,   // padded with zero samples or cut to one block
    Empty,   // nothing to queue, but the cap still runs
    Refused, // not whole float32 samples: nothing queued, no cap
};

// A plain result rather than an exception: a peer can send any number of bad chunks in one
// packet, and each refusal must cost no more than the check. For a Block, `into` holds the
// samples and their energy; otherwise it is left alone.
AudioFit fit_audio_block(QByteArrayView chunk, AudioBlock& into);

// Drops the oldest blocks beyond QUEUE_CAP; returns how many were dropped.
std::size_t cap_audio_queue(BlockQueue& queue);

void prime_audio_queue(BlockQueue& queue);

// The oldest block, popped, but only while at least TAKE_MIN are queued, so a reserve always
// stays. Null when nothing is taken; the pointer holds until the next push.
const AudioBlock* take_audio_block(BlockQueue& queue);

// What trim_audio_queue remembers between arrivals.
struct DelayWatch {
    struct Seen {
        std::int64_t at_ms = 0;
        std::size_t depth = 0;
    };
    // Room for every arrival of a look at the normal rate, with a margin for bursts; when a
    // burst overflows it the oldest are forgotten, which only shortens the look.
    static constexpr std::size_t SEEN = 128;
    std::int64_t floor_ms = -1;    // when the queue was last at its floor, -1 before the first block
    std::array<Seen, SEEN> seen{}; // depths after each arrival since then, newest last
    std::size_t count = 0;
};

// Called after each received block is queued, with its arrival time on a steady clock in ms.
// Once the queue has stayed above its floor for TRIM_AFTER_MS, and while the fewest blocks it
// held after an arrival within the last TRIM_AFTER_MS are above it too, drops one block per
// arrival, the quietest queued (least audible gap); returns how many it dropped.
std::size_t trim_audio_queue(BlockQueue& queue, DelayWatch& watch, std::int64_t now_ms);

struct ArrivalDrops {
    std::size_t capped = 0;  // oldest blocks over the cap
    std::size_t primed = 0;  // start-up silence no longer needed
    std::size_t trimmed = 0; // quiet blocks dropped to bring the delay back to its floor
};

// One chunk reaching the queue (`block` null for an empty chunk): append, cap, then for a
// received block drop one primed silent block while the queue is above its floor without it,
// then the delay trim.
ArrivalDrops queue_arrival(BlockQueue& queue, DelayWatch& watch, const AudioBlock* block, std::int64_t at_ms);

// Fills an output buffer from a block (cut or zero-padded to `frames`), or with silence.
void copy_audio_block(const AudioBlock* block, float* out, std::size_t frames);
