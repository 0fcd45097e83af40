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

// The send queue (bytes the socket holds unsent) as the sender sees it before each pass.
// Above BACKLOG_BYTES and still growing, the link is not keeping up: one rung down, then at
// most one more each DOWN_EVERY_PASSES while it lasts. Below DRAINED_BYTES for UP_AFTER_PASSES
// in a row, one rung up. A frame is held back while the queue is above FRAME_GATE_BYTES, so the
// voice never waits behind more than that many bytes of pictures.
struct LinkRateState {
    static constexpr std::int64_t BACKLOG_BYTES = 16 * 1024;
    static constexpr std::int64_t DRAINED_BYTES = 2 * 1024;
    static constexpr std::int64_t FRAME_GATE_BYTES = 24 * 1024;
    static constexpr int DOWN_EVERY_PASSES = 8;
    static constexpr int UP_AFTER_PASSES = 45; // about 3 s

    int rung = 0;
    std::int64_t last_queued = 0;
    int passes_since_down = DOWN_EVERY_PASSES; // a first backlog steps down at once
    int drained_passes = 0;
    bool send_frame = true;

    LinkRung current() const { return LINK_LADDER[std::size_t(rung)]; }
};

// One pass's look at the send queue; returns the new state. A queue that cannot be read (-1)
// changes nothing.
LinkRateState adapt_link_rate(LinkRateState state, std::int64_t queued_bytes);

} // namespace glw
