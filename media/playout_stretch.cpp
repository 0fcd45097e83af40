#include "media/playout_stretch.h"

#include <algorithm>
#include <cmath>

int stretch_between(const AudioBlock& played, const AudioBlock& next, AudioBlock& into,
                    int max_frames) noexcept {
    const int longest = std::min({max_frames, played.frames, next.frames, int(into.samples.size())});
    if (longest < MIN_STRETCH_FRAMES) return 0;
    const float* tail_end = played.samples.data() + played.frames;
    const float* head = next.samples.data();
    // Longest first, and a shorter lag only when it matches clearly better: each stretch then
    // gains as much as the sound allows, and a tone's many equal periods give the longest.
    int lag = longest;
    double best = -2;
    for (int l = longest; l >= MIN_STRETCH_FRAMES; --l) {
        const float* tail = tail_end - l;
        double cross = 0, a = 0, b = 0;
        for (int j = 0; j < l; ++j) {
            cross += double(tail[j]) * double(head[j]);
            a += double(tail[j]) * double(tail[j]);
            b += double(head[j]) * double(head[j]);
        }
        const double score = a > 0 && b > 0 ? cross / std::sqrt(a * b) : 1.0; // silence matches anything
        if (score > best + 1e-3) {
            best = score;
            lag = l;
        }
    }
    // Starts as the true continuation of `played` and ends as its own last moment, which `next`
    // continues: both seams are where the sound already was.
    const float* tail = tail_end - lag;
    for (int j = 0; j < lag; ++j) {
        const float w = (float(j) + 0.5f) / float(lag);
        into.samples[std::size_t(j)] = (1.0f - w) * head[j] + w * tail[j];
    }
    double energy = 0;
    for (int j = 0; j < lag; ++j)
        energy += double(into.samples[std::size_t(j)]) * double(into.samples[std::size_t(j)]);
    into.frames = lag;
    into.energy = energy;
    into.primed = true; // not received audio
    into.arrived_ms = -1;
    return lag;
}
