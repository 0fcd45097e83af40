#pragma once

#include <algorithm>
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
    int frames = FRAMES_PER_CHUNK; // samples in use: a whole chunk, or a shorter piece of a voice
    double energy = 0;             // sum of squares, worked out where the block is made
    bool primed = false;           // one of the start-up silent blocks, not received audio
    std::int64_t arrived_ms = -1;  // on the consumer's steady clock, for the delay readout
};

// The adaptive queue may play shorter blocks than a chunk (the 20 ms frames of a coded voice,
// which arrive as soon as each is captured); its rules hold the same times in more of them.
inline constexpr int MIN_BLOCK_MS = 20;
inline constexpr int QUEUE_CAP_MS = int(QUEUE_CAP) * CHUNK_MS;
// The adaptive cap for blocks of `block_ms`: QUEUE_CAP_MS of them.
constexpr std::size_t adaptive_cap(int block_ms) {
    return std::size_t(QUEUE_CAP_MS / block_ms);
}

// A fixed ring of blocks, oldest first. Pushing onto a full ring drops the oldest, which is
// what the cap would do a moment later anyway.
class BlockQueue {
public:
    // The cap, the start-up fill on top of it and the block that arrives before the cap runs;
    // or the adaptive cap in the shortest blocks.
    static constexpr std::size_t CAPACITY =
        std::max(QUEUE_CAP + PRIMED_BLOCKS, adaptive_cap(MIN_BLOCK_MS)) + 4;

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

// Drops the oldest blocks beyond `cap`; returns how many were dropped.
std::size_t cap_audio_queue(BlockQueue& queue, std::size_t cap = QUEUE_CAP);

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

// How the player paces its queue. Fixed: the rules above (take only at four, cap twelve), sized
// for the worst network imaginable. Adaptive: the queue is kept just deep enough for the
// arrival jitter actually measured, so a calm network costs a block or two instead of four.
enum class PlayoutMode { Adaptive, Fixed };

// The adaptive rules, for blocks of a chunk; shorter blocks keep the same times.
inline constexpr int JITTER_MARGIN_MS = 25; // on top of the measured jitter
// A voice whose late block is concealed loses a predicted block to an underrun, not a gap of
// silence: its queue keeps less beyond the jitter it measures.
inline constexpr int CONCEALED_MARGIN_MS = 10;
inline constexpr int JITTER_PERCENTILE = 95;        // of the lateness over the look
inline constexpr std::size_t ARRIVALS_SEEN = 64;    // about 4 s of arrivals
inline constexpr std::size_t TRUSTED_ARRIVALS = 16; // fewer: the nominal rate, not a fitted one
inline constexpr std::int64_t PAUSE_MS = 1000;      // an arrival gap this long is a pause, not jitter
inline constexpr std::int64_t SHRINK_LOOK_MS = 3000;
inline constexpr std::int64_t SHRINK_EVERY_MS = 500;
inline constexpr std::size_t MAX_BOOST = 4;
// A queue that plays on below its target (the device took a burst of blocks after a stall, runs
// a little fast, or the target rose) wins its cushion back by stretching, at most once per
// REGAIN_EVERY_MS, judged over the last REGAIN_LOOK_MS (a look longer than a bursty peer's gap).
inline constexpr std::int64_t REGAIN_LOOK_MS = 600;
inline constexpr std::int64_t REGAIN_EVERY_MS = CHUNK_MS / 2;
inline constexpr std::int64_t REGAIN_SLACK_MS = 20; // a device's own unevenness, not a loss
inline constexpr std::int64_t MIN_CUT_MS = 10;      // less to spare than this is left alone
// Below -40 dBFS: a pause between words, never a word. Per sample, so any block length.
inline constexpr double QUIET_MEAN_SQUARE = 1e-4;
// Room for the look in the shortest blocks.
inline constexpr std::size_t ARRIVALS_KEPT = ARRIVALS_SEEN * CHUNK_MS / MIN_BLOCK_MS;

// Arrivals since the last pause, newest last (a ring): when each came, and where in the stream
// its first block lies.
struct ArrivalJitter {
    struct Seen {
        std::int64_t at_ms = 0;
        std::size_t block = 0;
    };
    std::array<Seen, ARRIVALS_KEPT> seen{};
    std::size_t count = 0;
    std::size_t next_block = 0;
    std::int64_t last_ms = -1;
};

// Records an arrival of `blocks` blocks; true when it ended a pause, which starts the record anew.
bool note_arrival(ArrivalJitter& jitter, std::int64_t at_ms, std::size_t blocks = 1);

// How late the blocks seen came against their own steady rate (a line fitted through their
// arrival times, so a sender's clock a little off ours is not jitter): the JITTER_PERCENTILE
// of each block's lateness behind the earliest, in ms, over the last ARRIVALS_SEEN chunks'
// time. 0 with fewer than two arrivals.
int arrival_jitter_ms(const ArrivalJitter& jitter, int block_ms = CHUNK_MS);

// Blocks to queue before playing starts or resumes: one, and one more for each block's worth
// of jitter and margin, and one for each underrun not yet made up by a shrink; at most half
// the cap.
std::size_t playout_target(int jitter_ms, std::size_t boost, int block_ms = CHUNK_MS,
                           int margin_ms = JITTER_MARGIN_MS);

struct Playout {
    int block_ms = CHUNK_MS; // how long each block queued plays
    int margin_ms = JITTER_MARGIN_MS;
    ArrivalJitter jitter;
    std::size_t target = 1;
    std::size_t measured = 1; // the target without the boost: what the jitter alone asks for
    std::size_t boost = 0;
    bool playing = false;
    bool started = false;             // playing has begun once
    std::size_t boost_at_arrival = 0; // the boost before an underrun that a pause explains
    struct Seen {
        std::int64_t at_ms = 0;
        std::size_t depth = 0;
        std::int64_t waited_ms = -1; // how long the block taken had been queued; -1: not received
        int stretched_frames = 0;    // a regain: what the stretch played instead added
    };
    // Blocks queued at each take while playing, newest last: the shrink's look in the shortest blocks.
    std::array<Seen, ARRIVALS_KEPT> depths{};
    std::size_t depth_count = 0;
    std::int64_t playing_since_ms = 0;
    std::int64_t last_shrink_ms = 0;
    std::int64_t last_regain_ms = 0;
    // The least wait of a block in the queue over the second REGAIN_LOOK_MS of playing (past
    // the start's own unevenness), less what the shrink took since: the cushion the player
    // settled on, which a device that runs fast must not wear away. -1 until known.
    std::int64_t settled_wait_ms = -1;
};

// After a received chunk's `blocks` have been queued (and capped): the jitter record and the
// target. A pause ends the record, and an underrun that only the pause caused does not raise
// the target.
void note_adaptive_arrival(Playout& playout, std::int64_t at_ms, std::size_t blocks = 1);

// How long a stretch may be: a high voice's period, and a low voice's.
inline constexpr int MIN_STRETCH_FRAMES = SAMPLE_RATE / 400;
inline constexpr int MAX_STRETCH_FRAMES = SAMPLE_RATE * 15 / 1000;

// What the stretch asked for by the last take (AdaptiveTake::regain) added, in samples: a
// regain that fell short of the target is taken up again, one that reached it is not repeated.
void note_stretch(Playout& playout, int frames);

struct AdaptiveTake {
    const AudioBlock* block = nullptr; // valid until the next push
    std::size_t shrunk = 0;            // quiet blocks dropped to shorten the delay
    bool underrun = false;             // playing, and nothing was there
    // Playing below the target: a stretch (stretch_between) is played before the front block,
    // which stays queued.
    bool regain = false;
    int regain_frames = 0; // at most this long
    int cut_frames = 0;    // samples cut from a quiet queued block to shorten the delay
};

// The block to play next, if any. Not playing: nothing until the target is queued; then, the
// first time only, quiet blocks beyond it go (nothing has been heard yet), and playing starts.
// Playing: the oldest block; an empty queue is an underrun, which raises the target at once and
// waits for it again. The delay shrinks slowly: when no take in the last SHRINK_LOOK_MS found
// fewer than two blocks and some found more than the jitter alone asks for, one was never
// needed, and the quietest block goes if it is quiet, at most one per SHRINK_EVERY_MS; when
// every block taken since the last shrink, over SHRINK_LOOK_MS, waited more than the margin
// and no block can go, the quietest is cut short by what is spare. It grows
// back the same way, while the peer is still sending: when a block taken in the last
// REGAIN_LOOK_MS had waited REGAIN_SLACK_MS less than the settled wait, or no take found what
// the jitter alone asks for queued, and none found two, a stretch is asked for instead of a block, at most
// one per REGAIN_EVERY_MS. Underruns and rebuffering are then for real lateness only.
AdaptiveTake take_adaptive(BlockQueue& queue, Playout& playout, std::int64_t now_ms);
