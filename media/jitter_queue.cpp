#include "media/jitter_queue.h"

#include <algorithm>
#include <cstring>
#include <tuple>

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
    into.frames = FRAMES_PER_CHUNK;
    double sum = 0;
    for (std::size_t i = 0; i < kept; ++i)
        sum += double(into.samples[i]) * double(into.samples[i]);
    into.energy = sum;
    into.primed = false;
    return AudioFit::Block;
}

std::size_t cap_audio_queue(BlockQueue& queue, std::size_t cap) {
    std::size_t dropped = 0;
    while (queue.size() > cap) {
        queue.pop_front();
        ++dropped;
    }
    return dropped;
}

void prime_audio_queue(BlockQueue& queue) {
    for (std::size_t i = 0; i < PRIMED_BLOCKS; ++i) {
        AudioBlock& b = queue.push_back();
        b.samples.fill(0.0f);
        b.frames = FRAMES_PER_CHUNK;
        b.energy = 0;
        b.primed = true;
        b.arrived_ms = -1;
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
        copied = std::min<std::size_t>(frames, std::size_t(block->frames));
        std::memcpy(out, block->samples.data(), copied * sizeof(float));
    }
    std::fill(out + copied, out + frames, 0.0f);
}

bool note_arrival(ArrivalJitter& jitter, std::int64_t at_ms, std::size_t blocks) {
    const bool pause = jitter.last_ms >= 0 && at_ms - jitter.last_ms >= PAUSE_MS;
    if (pause) jitter.count = jitter.next_block = 0;
    jitter.seen[jitter.count++ % ARRIVALS_KEPT] = {at_ms, jitter.next_block};
    jitter.next_block += blocks;
    jitter.last_ms = at_ms;
    return pause;
}

int arrival_jitter_ms(const ArrivalJitter& jitter, int block_ms) {
    // The arrivals of the look: back from the newest, while they hold no more than its time.
    const std::size_t look_blocks = ARRIVALS_SEEN * CHUNK_MS / std::size_t(std::max(block_ms, MIN_BLOCK_MS));
    const std::size_t kept = std::min(jitter.count, ARRIVALS_KEPT);
    if (kept < 2) return 0;
    const std::size_t newest = jitter.seen[(jitter.count - 1) % ARRIVALS_KEPT].block;
    std::size_t n = 1;
    while (n < kept && newest - jitter.seen[(jitter.count - 1 - n) % ARRIVALS_KEPT].block < look_blocks)
        ++n;
    if (n < 2) return 0;
    const std::size_t first = jitter.count - n;
    const ArrivalJitter::Seen& origin = jitter.seen[first % ARRIVALS_KEPT];
    // Against the stream's position rather than the arrival's count: a chunk that brings
    // several blocks at once is one arrival, and its later blocks are not early.
    const auto x = [&](std::size_t i) {
        return double(jitter.seen[(first + i) % ARRIVALS_KEPT].block - origin.block);
    };
    const auto at = [&](std::size_t i) {
        return double(jitter.seen[(first + i) % ARRIVALS_KEPT].at_ms - origin.at_ms);
    };
    double slope = block_ms;
    double offset = 0;
    if (n >= TRUSTED_ARRIVALS) {
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sx += x(i);
            sy += at(i);
            sxx += x(i) * x(i);
            sxy += x(i) * at(i);
        }
        slope = (double(n) * sxy - sx * sy) / (double(n) * sxx - sx * sx);
        offset = (sy - slope * sx) / double(n);
    }
    std::array<double, ARRIVALS_KEPT> late{};
    double earliest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        late[i] = at(i) - (offset + slope * x(i));
        earliest = i ? std::min(earliest, late[i]) : late[i];
    }
    for (std::size_t i = 0; i < n; ++i)
        late[i] -= earliest;
    // Until the rate can be fitted, the worst seen: a start that underestimates costs an underrun.
    const std::size_t k = n < TRUSTED_ARRIVALS ? n - 1 : (n - 1) * JITTER_PERCENTILE / 100;
    std::nth_element(late.begin(), late.begin() + std::ptrdiff_t(k), late.begin() + std::ptrdiff_t(n));
    return int(late[k] + 0.5);
}

std::size_t playout_target(int jitter_ms, std::size_t boost, int block_ms, int margin_ms) {
    block_ms = std::max(block_ms, MIN_BLOCK_MS);
    const std::size_t blocks =
        1 + std::size_t(std::max(jitter_ms, 0) + std::max(margin_ms, 0)) / std::size_t(block_ms);
    // Half the cap stays free: a queue that waited for more would drop the oldest of the burst
    // that ends the next stall, which is what a queue that deep is there to keep.
    return std::min(blocks + boost, adaptive_cap(block_ms) / 2);
}

namespace {

bool quiet(const AudioBlock& block) {
    return block.energy < QUIET_MEAN_SQUARE * block.frames;
}

// The boost in blocks that hold MAX_BOOST chunks' time.
std::size_t max_boost(const Playout& playout) {
    return MAX_BOOST * CHUNK_MS / std::size_t(std::max(playout.block_ms, MIN_BLOCK_MS));
}

void retarget(Playout& playout) {
    const int jitter_ms = arrival_jitter_ms(playout.jitter, playout.block_ms);
    playout.target = playout_target(jitter_ms, playout.boost, playout.block_ms, playout.margin_ms);
    playout.measured =
        std::min(playout.target, playout_target(jitter_ms, 0, playout.block_ms, playout.margin_ms));
}

} // namespace

void note_adaptive_arrival(Playout& playout, std::int64_t at_ms, std::size_t blocks) {
    if (note_arrival(playout.jitter, at_ms, blocks)) playout.boost = playout.boost_at_arrival;
    playout.boost_at_arrival = playout.boost;
    retarget(playout);
}

AdaptiveTake take_adaptive(BlockQueue& queue, Playout& playout, std::int64_t now_ms) {
    AdaptiveTake result;
    if (!playout.playing) {
        // A stream that stopped while the queue refilled (the peer muted) would otherwise hold
        // its last words back until it speaks again, and play them then, out of place.
        const bool stalled = !queue.empty() && queue.back().arrived_ms >= 0 &&
                             now_ms - queue.back().arrived_ms >
                                 std::int64_t(playout.target) * playout.block_ms + JITTER_MARGIN_MS;
        if (queue.size() < playout.target && !stalled) return result;
        // What piled up before anything was heard (the stream opening late) is not worth the
        // delay. After an underrun the queue only refills: dropping there would shrink fast.
        for (std::size_t i = 0; !playout.started && i < queue.size() && queue.size() > playout.target;)
            if (quiet(queue[i])) {
                queue.erase(i);
                ++result.shrunk;
            } else {
                ++i;
            }
        playout.playing = playout.started = true;
        playout.playing_since_ms = playout.last_shrink_ms = playout.last_regain_ms = now_ms;
        playout.settled_wait_ms = -1;
        playout.depth_count = 0;
    } else if (queue.empty()) {
        playout.playing = false;
        playout.boost = std::min(playout.boost + 1, max_boost(playout));
        retarget(playout);
        result.underrun = true;
        return result;
    }
    constexpr std::size_t SEEN = std::tuple_size_v<decltype(playout.depths)>;
    playout.depths[playout.depth_count++ % SEEN] = {
        now_ms, queue.size(), queue.front().arrived_ms >= 0 ? now_ms - queue.front().arrived_ms : -1};
    // Not soon after a stretch either: what was just won back is not spare.
    if (now_ms - playout.playing_since_ms >= SHRINK_LOOK_MS &&
        now_ms - playout.last_shrink_ms >= SHRINK_EVERY_MS &&
        now_ms - playout.last_regain_ms >= SHRINK_LOOK_MS) {
        const std::size_t n = std::min(playout.depth_count, SEEN);
        std::size_t lowest = queue.size(), highest = 0;
        std::int64_t least_wait = -1;
        for (std::size_t i = 0; i < n; ++i)
            if (const Playout::Seen& seen = playout.depths[i]; seen.at_ms > now_ms - SHRINK_LOOK_MS) {
                lowest = std::min(lowest, seen.depth);
                highest = std::max(highest, seen.depth);
                if (seen.waited_ms >= 0 && seen.at_ms > playout.last_shrink_ms &&
                    (least_wait < 0 || seen.waited_ms < least_wait))
                    least_wait = seen.waited_ms;
            }
        std::size_t quietest = 0;
        for (std::size_t i = 1; i < queue.size(); ++i)
            if (queue[i].energy < queue[quietest].energy) quietest = i;
        // Above what the jitter asks for too: a bursty peer's queue swings from there down to
        // one, and the margin it holds on top of a burst is wanted, not spare. And every block
        // taken waited a block's time at least, or the drop would leave one that finds nothing.
        const bool spare =
            least_wait < 0 || least_wait >= std::int64_t(queue.front().frames) * 1000 / SAMPLE_RATE;
        if (lowest >= 2 && highest > playout.measured && spare && quiet(queue[quietest])) {
            queue.erase(quietest);
            ++result.shrunk;
            // The depths seen are what the queue would have held without it.
            for (std::size_t i = 0; i < n; ++i)
                if (playout.depths[i].depth) --playout.depths[i].depth;
            playout.last_shrink_ms = now_ms;
            if (playout.settled_wait_ms >= 0)
                playout.settled_wait_ms =
                    std::max<std::int64_t>(playout.settled_wait_ms - queue[0].frames * 1000 / SAMPLE_RATE, 0);
            if (playout.boost) --playout.boost;
            retarget(playout);
        } else if (const std::int64_t excess_ms = least_wait - playout.margin_ms - REGAIN_SLACK_MS;
                   least_wait >= 0 && excess_ms >= MIN_CUT_MS &&
                   now_ms - playout.last_shrink_ms >= SHRINK_LOOK_MS && quiet(queue[quietest]) &&
                   queue[quietest].frames > MIN_STRETCH_FRAMES) {
            // Less than a block to spare, which no block's drop can give back (a refill that
            // began just after an arrival keeps that phase): the quietest block is cut short
            // by it, keeping the margin and the regain's slack on top.
            AudioBlock& cut = queue[quietest];
            const int frames =
                int(std::min<std::int64_t>(excess_ms * SAMPLE_RATE / 1000, cut.frames - MIN_STRETCH_FRAMES));
            cut.frames -= frames;
            cut.energy = 0;
            for (int i = 0; i < cut.frames; ++i)
                cut.energy += double(cut.samples[std::size_t(i)]) * double(cut.samples[std::size_t(i)]);
            result.cut_frames = frames;
            playout.last_shrink_ms = now_ms;
            if (playout.settled_wait_ms >= 0)
                playout.settled_wait_ms =
                    std::max<std::int64_t>(playout.settled_wait_ms - frames * 1000 / SAMPLE_RATE, 0);
        }
    }
    if (playout.settled_wait_ms < 0 && now_ms - playout.playing_since_ms >= 2 * REGAIN_LOOK_MS) {
        const std::size_t n = std::min(playout.depth_count, SEEN);
        for (std::size_t i = 0; i < n; ++i)
            if (const Playout::Seen& seen = playout.depths[i];
                seen.waited_ms >= 0 && seen.at_ms > playout.playing_since_ms + REGAIN_LOOK_MS &&
                (playout.settled_wait_ms < 0 || seen.waited_ms < playout.settled_wait_ms))
                playout.settled_wait_ms = seen.waited_ms;
    }
    if (!result.shrunk && now_ms - playout.playing_since_ms >= REGAIN_LOOK_MS &&
        now_ms - playout.last_regain_ms >= REGAIN_EVERY_MS &&
        playout.jitter.last_ms > now_ms - REGAIN_LOOK_MS) {
        const std::size_t n = std::min(playout.depth_count, SEEN);
        std::size_t lowest = queue.size(), highest = 0;
        std::int64_t least_wait = -1;
        int stretched = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (const Playout::Seen& seen = playout.depths[i]; seen.at_ms > now_ms - REGAIN_LOOK_MS) {
                lowest = std::min(lowest, seen.depth);
                highest = std::max(highest, seen.depth);
                stretched += seen.stretched_frames;
                // A stretch makes every block after it wait that much longer.
                if (seen.waited_ms >= 0 && seen.at_ms > playout.last_regain_ms &&
                    (least_wait < 0 || seen.waited_ms < least_wait))
                    least_wait = seen.waited_ms;
            }
        // What is missing, in samples: the look's depths do not show yet what its own
        // stretches added. The lowest at most one keeps this apart from the shrink, which needs two.
        std::int64_t missing = 0;
        if (least_wait >= 0 && least_wait < playout.settled_wait_ms - REGAIN_SLACK_MS)
            missing = (playout.settled_wait_ms - least_wait) * SAMPLE_RATE / 1000;
        // What the jitter asks for; the boost of an underrun is held by the refill, and decays.
        if (highest < playout.measured)
            missing = std::max(
                missing,
                std::int64_t(playout.measured - highest) * playout.block_ms * SAMPLE_RATE / 1000 - stretched);
        if (lowest <= 1 && missing >= MIN_STRETCH_FRAMES) {
            playout.last_regain_ms = now_ms;
            result.regain = true;
            result.regain_frames = int(std::min<std::int64_t>(missing, MAX_STRETCH_FRAMES));
            return result;
        }
    }
    result.block = &queue.front();
    queue.pop_front();
    return result;
}

void note_stretch(Playout& playout, int frames) {
    constexpr std::size_t SEEN = std::tuple_size_v<decltype(playout.depths)>;
    if (playout.depth_count) playout.depths[(playout.depth_count - 1) % SEEN].stretched_frames = frames;
}
