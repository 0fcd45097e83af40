#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// An echo scene in the private sound server's room (SoundRoom): the peer's voice is played by a
// real player on the speaker, the room echoes it into the microphone beside a near-end talker,
// and two real senders read that microphone at once, one with processing and one without,
// each into a raw receiving socket over loopback. Both see the same room, so their output
// compares sample for sample in level.

namespace glw::test {

struct EchoScene {
    std::vector<float> far;  // what the peer sends, 16 kHz; empty: the peer is silent
    std::vector<float> near; // what the near talker says into the room, over its -60 dB floor
    double seconds = 8.0;
    int engine = -1; // an AudioEngine for the processing sender; -1: the build's best
};

struct EchoRun {
    std::vector<float> sent_on, sent_off; // what each sender put on the wire, in order
    std::vector<float> read_on, read_off; // what each read from the microphone, in order
    std::uint64_t blocks_processed = 0;
    std::uint64_t processing_ns = 0;
    int told_delay_ms = -1; // the last block's
    double mean_told_delay_ms = -1;
    int estimated_delay_ms = -1;
    std::uint64_t far_shortfalls = 0; // far-end frames fed as silence, the ring being short
    int output_latency_ms = -1;
    int input_latency_ms = -1;
    bool ok = false; // devices found and both senders sent audio
};

class SoundRoom;

// Needs a started SoundServer and `room`. The near talker should last a second or two longer
// than the scene, as the senders start after it.
EchoRun run_echo_scene(SoundRoom& room, const EchoScene& scene);

// Signals, 16 kHz.
// Noise in a voice's band, spoken in syllables and gaps; `rms` is the level while voiced.
std::vector<float> speech_like(double seconds, double rms, unsigned seed);
// `x` cut into syllables and gaps, as a talker says it.
std::vector<float> syllables(std::vector<float> x, unsigned seed);
std::vector<float> tone(double seconds, double hz, double amplitude);
std::vector<float> white_noise(double seconds, double rms, unsigned seed);
std::vector<float> mixed(const std::vector<float>& a, const std::vector<float>& b);

// A talker's words spoken by espeak-ng (`voice` one of its voices, "en" or "en+f3"), 16 kHz,
// scaled to `rms` while voiced; empty when espeak-ng or sox is missing.
std::vector<float> spoken(const char* text, const char* voice, double rms);
// The first sample of the first 10 ms of `x` from `from` on louder than `rms`; x.size() if none.
std::size_t first_sound(const std::vector<float>& x, double rms, std::size_t from = 0);
// `x` without its component near `hz` (a second-order notch, `width_hz` wide), so what a near
// tone talker leaves of an echo can be measured.
std::vector<float> notched(const std::vector<float>& x, double hz, double width_hz);

// Over samples [from, to) of `x`, bounds clipped.
double energy(const std::vector<float>& x, std::size_t from, std::size_t to);
// Amplitude of the component at `hz` (Goertzel over the whole span).
double tone_amplitude(const std::vector<float>& x, std::size_t from, std::size_t to, double hz);
double decibels(double power_ratio);

// Echo return loss enhancement in dB, of `on` (processing) against `off` (none), over [from, to).
double erle(const std::vector<float>& off, const std::vector<float>& on, std::size_t from, std::size_t to);
// The same over each `window` from `from` to the end; a window whose `off` stands within 10 dB
// of the room's floor (the far end paused) gives NaN.
std::vector<double> erle_windows(const std::vector<float>& off, const std::vector<float>& on,
                                 std::size_t from, std::size_t window);
inline constexpr double ROOM_FLOOR_RMS = 0.001; // what the room adds to the microphone

} // namespace glw::test
