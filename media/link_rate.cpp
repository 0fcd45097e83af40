#include "media/link_rate.h"

namespace glw {

LinkRateState adapt_link_rate(LinkRateState state, std::int64_t queued_bytes) {
    if (queued_bytes < 0) return state;
    const bool growing = queued_bytes > state.last_queued;
    state.last_queued = queued_bytes;
    state.send_frame = queued_bytes <= LinkRateState::FRAME_GATE_BYTES;
    if (state.passes_since_down < LinkRateState::DOWN_EVERY_PASSES) ++state.passes_since_down;

    if (queued_bytes > LinkRateState::BACKLOG_BYTES) {
        state.drained_passes = 0;
        if (growing && state.passes_since_down >= LinkRateState::DOWN_EVERY_PASSES &&
            state.rung + 1 < int(LINK_LADDER.size())) {
            ++state.rung;
            state.passes_since_down = 0;
        }
        return state;
    }
    if (queued_bytes > LinkRateState::DRAINED_BYTES) {
        state.drained_passes = 0;
        return state;
    }
    if (++state.drained_passes >= LinkRateState::UP_AFTER_PASSES) {
        state.drained_passes = 0;
        if (state.rung > 0) --state.rung;
    }
    return state;
}

} // namespace glw
