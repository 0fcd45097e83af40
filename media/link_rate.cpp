/*
 * Steps quality down or up a rung according to which of two opposing streaks of queue readings
 * fills first.
 */
#include "media/link_rate.h"

namespace glw {

LinkRateState adapt_link_rate(LinkRateState state, std::int64_t queued_bytes) {
    if (queued_bytes < 0) return state;
    state.last_queued = queued_bytes;
    state.send_frame = queued_bytes <= LinkRateState::FRAME_GATE_BYTES;
    if (!state.send_frame) {
        // One reading of 4097 bytes after 44 clear passes restarts the climb from zero.
        state.clear_passes = 0;
        if (++state.behind_passes >= LinkRateState::DOWN_AFTER_PASSES) {
            state.behind_passes = 0;
            // Stops at rung 5, keeping current() inside the ladder.
            if (state.rung + 1 < int(LINK_LADDER.size())) ++state.rung;
        }
        return state;
    }
    state.behind_passes = 0;
    if (++state.clear_passes >= LinkRateState::UP_AFTER_PASSES) {
        state.clear_passes = 0;
        if (state.rung > 0) --state.rung;
    }
    return state;
}

} // namespace glw
