#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace glw {

// What the sender asks of the link, one rung at a time: voice keeps most of its bitrate while
// the picture gives up quality first, since a frame costs forty times a voice block.
struct LinkRung {
    int opus_bps;
    int jpeg_quality;
};
inline constexpr std::array<LinkRung, 6> LINK_LADDER{{
    {32000, 55},
    {28000, 45},
    {24000, 35},
    {20000, 28},
    {16000, 20},
    {12000, 12},
}};

// The send queue (bytes the socket holds unsent) as the sender sees it about every PASS_MS.
// A frame is held back while the queue is above FRAME_GATE_BYTES, so the voice never waits
// behind more than one frame and that much. Above it for DOWN_AFTER_PASSES in a row, the link
// cannot carry five frames a second at this quality: one rung down, and another after as many
// more. No frame held back for UP_AFTER_PASSES in a row: one rung up, to try.
struct LinkRateState {
    static constexpr std::int64_t FRAME_GATE_BYTES = 4 * 1024;
    static constexpr int DOWN_AFTER_PASSES = 3; // about 0.2 s
    static constexpr int UP_AFTER_PASSES = 45;  // about 3 s

    int rung = 0;
    std::int64_t last_queued = 0;
    int behind_passes = 0;
    int clear_passes = 0;
    bool send_frame = true;

    LinkRung current() const { return LINK_LADDER[std::size_t(rung)]; }
};

// One pass's look at the send queue; returns the new state. A queue that cannot be read (-1)
// changes nothing.
LinkRateState adapt_link_rate(LinkRateState state, std::int64_t queued_bytes);

} // namespace glw
