#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>

#include "base/audio_format.h"

// The player's jitter buffer rules, over plain data so they can be checked without a device.
inline constexpr std::size_t PRIMED_BLOCKS = 4; // silent blocks queued before the stream opens
inline constexpr std::size_t TAKE_MIN = 4;      // a block is taken only while this many are queued
inline constexpr std::size_t QUEUE_CAP = 12;    // at most this many remain after each add

// The delay's floor is TAKE_MIN blocks queued just after a block arrives. When the queue stays
// above it for this long (a burst after a late stretch, which the playing rate alone never
// drains), blocks are dropped one per arrival until it is back at the floor.
inline constexpr std::int64_t TRIM_AFTER_MS = 2000;

struct AudioBlock {
    QByteArray samples;  // always CHUNK_BYTES
    bool primed = false; // one of the start-up silent blocks, not received audio
};

// What one received chunk becomes in the queue.
enum class AudioFit {
    Block,   // padded with zero samples or cut to one block
    Empty,   // nothing to queue, but the cap still runs
    Refused, // not whole float32 samples: nothing queued, no cap
};

struct FittedAudio {
    AudioFit fit = AudioFit::Empty;
    QByteArray block; // CHUNK_BYTES of samples for a Block, else empty
};

// A plain result rather than an exception: a peer can send any number of bad chunks in one
// packet, and each refusal must cost no more than the check.
FittedAudio fit_audio_block(QByteArrayView chunk);

// Drops the oldest blocks beyond QUEUE_CAP; returns how many were dropped.
std::size_t cap_audio_queue(std::deque<AudioBlock>& queue);

void prime_audio_queue(std::deque<AudioBlock>& queue);

// The oldest block, but only while at least TAKE_MIN are queued, so a reserve always stays.
std::optional<AudioBlock> take_audio_block(std::deque<AudioBlock>& queue);

// What trim_audio_queue remembers between arrivals.
struct DelayWatch {
    std::int64_t floor_ms = -1;    // when the queue was last at its floor, -1 before the first block
    std::size_t lowest = SIZE_MAX; // fewest blocks queued after an arrival since then
    std::size_t to_drop = 0;       // blocks above the floor still to drop
};

// Called after each received block is queued, with a steady clock in ms. Drops at most one
// block, the quietest queued (least audible gap), and returns how many it dropped.
std::size_t trim_audio_queue(std::deque<AudioBlock>& queue, DelayWatch& watch, std::int64_t now_ms);

// Fills an output buffer from a block (cut or zero-padded to `frames`), or with silence.
void copy_audio_block(const AudioBlock* block, float* out, std::size_t frames);
