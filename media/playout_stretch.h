#pragma once

#include "media/jitter_queue.h"

// A piece of sound to play between two queued blocks, so the queue gains time while it plays on
// without a gap: the tail of `played` and the head of `next` crossfaded over the lag at which
// they match best (a pitch period of a voice, a whole number of a tone's). For a periodic sound
// the seam is inaudible; for anything else it is a short blend of two neighbouring moments.
// Both blocks must hold at least MIN_STRETCH_FRAMES; returns the frames written to `into`
// (0 when they do not), at most `max_frames`.
int stretch_between(const AudioBlock& played, const AudioBlock& next, AudioBlock& into,
                    int max_frames = MAX_STRETCH_FRAMES) noexcept;
