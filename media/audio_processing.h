#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <QString>

// Samples handed from one producer thread to one consumer thread without a lock, a wait or an
// allocation after construction: the player's real-time callback may use it.
class SampleRing {
public:
    // Capacity is rounded up to a power of two.
    explicit SampleRing(std::size_t capacity);

    // Producer. Writes what fits and drops the rest, so a consumer that stops reading never
    // holds up the producer; returns how many were written.
    std::size_t push(const float* samples, std::size_t count) noexcept;

    // Consumer side.
    std::size_t available() const noexcept;
    std::size_t pop(float* out, std::size_t count) noexcept;
    void discard(std::size_t count) noexcept;
    void discard_all() noexcept { discard(available()); }

    std::size_t capacity() const noexcept { return _mask + 1; }

private:
    std::unique_ptr<float[]> _samples;
    std::size_t _mask;
    alignas(64) std::atomic<std::size_t> _head{0}; // written by the producer only
    alignas(64) std::atomic<std::size_t> _tail{0}; // written by the consumer only
};

// What the speaker of one call really plays, for the sender's echo canceller: the player's
// callback pushes each block it hands to the device, the sender pops it.
struct FarEnd {
    SampleRing ring{16384}; // about a second at 16 kHz
    // The output stream's latency as PortAudio reports it; -1 until the stream is open.
    std::atomic<int> output_latency_ms{-1};
};

// How long after the reference its echo reaches the microphone, from envelopes of both:
// cheap, blind to the echo's polarity and colour, and sharp enough, since the envelope of a
// voice keeps its fine grain through a room. A lag counts only when two 0.5 s windows in a row
// show one clear peak at it; silence, a near talker alone or noise give none. One thread, no
// allocation after construction.
class EchoLagEstimator {
public:
    static constexpr std::size_t STEP = 40; // 2.5 ms at 16 kHz
    static constexpr int MIN_LAG_MS = -200;
    static constexpr int MAX_LAG_MS = 1400;

    // `far` nullptr is silence; `count` a whole number of steps.
    void add(const float* far, const float* near, std::size_t count) noexcept;
    // The lag found, in samples (negative: the echo comes before its reference); given once.
    std::optional<int> take() noexcept { return std::exchange(_found, std::nullopt); }
    void reset() noexcept;

private:
    static constexpr int STEP_US = int(STEP) * 1000000 / 16000;
    static constexpr std::size_t EARLY =
        std::size_t(-MIN_LAG_MS) * 1000 / STEP_US; // steps the near end waits
    static constexpr std::size_t LAGS = std::size_t(MAX_LAG_MS - MIN_LAG_MS) * 1000 / STEP_US + 1;
    // One signal's envelope: energies of the last steps, and the levels over them.
    struct Envelope {
        std::array<float, 4> energy{};
        std::array<float, 2> level{};
        std::size_t at = 0;
        float next(const float* x) noexcept;
    };
    void _step(float far, float near, bool far_active) noexcept;
    void _evaluate() noexcept;

    Envelope _far_envelope, _near_envelope;
    std::array<float, LAGS> _far{};       // newest at _n % LAGS
    std::array<float, EARLY + 1> _near{}; // newest at _n % (EARLY + 1)
    std::array<double, LAGS> _cross{}, _far_energy{};
    double _near_energy = 0;
    std::size_t _n = 0, _in_window = 0, _far_active = 0;
    std::optional<std::size_t> _candidate;
    std::optional<int> _found;
};

// All are measured by the audio processing benchmark. In the test room webrtc alone takes out
// far more echo than speex alone, which keeps far more of the near end while the far end talks.
// The cascade is speex with a deeper residual echo suppressor and webrtc's high-pass filter.
// CascadeLinear is the cascade whose residual suppression comes from its linear filter alone,
// kept as the benchmark's baseline.
enum class AudioEngine : int { WebRtc, Speex, Cascade, CascadeLinear };

// Echo cancellation, noise suppression and a high-pass filter over the 16 kHz mono blocks of
// the microphone, 10 ms at a time. One instance per call, used on the sender thread only.
class AudioProcessor {
public:
    using Engine = AudioEngine;
    // The best one this build has, if any.
    static std::optional<Engine> default_engine();

    // nullptr when the library cannot start or is not part of this build; *why says so.
    static std::unique_ptr<AudioProcessor> create(QString* why);
    static std::unique_ptr<AudioProcessor> create(Engine engine, QString* why);
    ~AudioProcessor();
    AudioProcessor(const AudioProcessor&) = delete;
    AudioProcessor& operator=(const AudioProcessor&) = delete;

    // In place, `count` a whole number of 10 ms frames. The far end starts to flow once
    // `far_end` holds a frame beyond `hold` samples, and what it holds beyond the hold and the
    // frames of this call is dropped then; from then on each near frame takes exactly
    // one far frame, silence when the ring runs short, and the frames so lent are taken back
    // from the ring later, so the echo keeps one lag behind its reference. `delay_ms`: from a
    // far-end sample leaving the ring until its echo reaches this call as near-end input, as
    // far as the devices tell, until the processor has measured it. False when the library
    // refused a frame; the block then holds what it produced so far.
    bool process(float* block, std::size_t count, SampleRing* far_end, int delay_ms, std::size_t hold = 0);
    // The far end waits for `hold` again: after the ring was emptied or the hold raised.
    void realign() noexcept;
    // When the echo is found outside the canceller's reach, the processor moves the reference
    // so the echo comes FAR_LEAD_MS after it, and starts the canceller over. Later: it feeds
    // the reference from its own history, by `far_delay()` samples. Earlier, beyond that
    // delay: it skips samples of the ring, summed in `far_skipped()`, which the holder takes
    // off its hold. Only with a far-end ring.
    std::size_t far_delay() const noexcept { return _far_delay; }
    std::uint64_t far_skipped() const noexcept { return _far_skipped; }
    // The last lag measured between the reference as fed and its echo, in ms.
    std::optional<int> echo_lag_ms() const noexcept { return _echo_lag_ms; }

    // Where the echo should come after its reference: a reference behind its echo cancels
    // nothing, and one too far ahead leaves the room less of the tail.
    static constexpr int FAR_LEAD_MS = 100;
    // A measured lag within these is left as it is: moving costs a second of convergence.
    static constexpr int LAG_LOW_MS = 20;
    static constexpr int LAG_HIGH_MS = 230;
    // Far-end frames that were short and fed as silence, since creation.
    std::uint64_t far_shortfalls() const noexcept { return _far_shortfalls; }

    // What runs, for the log: "echo cancellation, noise suppression".
    QString description() const;
    // The library's own estimate of the echo delay it follows, in ms; -1 when it has none.
    int estimated_delay_ms() const;
    // How often the library's output was not finite and it was started over.
    std::uint64_t resets() const;
    QString engine_name() const;

    static constexpr std::size_t FRAME = 160; // 10 ms at 16 kHz

    struct Impl;

private:
    AudioProcessor();
    std::unique_ptr<Impl> _impl;
    Engine _engine = Engine::WebRtc;
    float _far[FRAME] = {};
    float _near_in[FRAME] = {};
    std::uint64_t _resets = 0;
    bool _far_flowing = false;
    std::size_t _far_owed = 0;
    std::uint64_t _far_shortfalls = 0;
    // The far frames as fed, for a reference held back: fixed size, allocated at creation.
    static constexpr std::size_t FAR_HISTORY = 32768;
    std::unique_ptr<float[]> _far_history;
    std::size_t _far_history_at = 0;
    std::size_t _far_delay = 0;
    std::uint64_t _far_skipped = 0;
    float _far_delayed[FRAME] = {};
    std::optional<int> _echo_lag_ms;
    std::optional<int> _fed_lag_ms; // the echo's lag after the reference as it is now fed
    // The delays a canceller was told while it started, over its first second: webrtc's aligns
    // on what it is told then, not on the first frame's alone.
    static constexpr int STARTUP_FRAMES = 100;
    long _told_sum_ms = 0;
    int _told_frames = 0;
    std::optional<int> _startup_told_ms() const noexcept {
        if (_told_frames < STARTUP_FRAMES) return std::nullopt;
        return int(_told_sum_ms / STARTUP_FRAMES);
    }
    // Where a canceller that aligns at its start still finds the echo, around the delay it was
    // told: webrtc's, as measured here with a margin. Its filter covers 128 ms, so a short
    // delay told still reaches TOLD_REACH_MIN_MS.
    static constexpr int TOLD_REACH_BEFORE_MS = 50;
    static constexpr int TOLD_REACH_AFTER_MS = 20;
    static constexpr int TOLD_REACH_MIN_MS = 120;
    bool _restart_engine();
    EchoLagEstimator _lag;
    // `ahead`: samples this call still takes, this frame's included.
    const float* _next_far(SampleRing& ring, std::size_t hold, std::size_t ahead) noexcept;
    const float* _ring_far(SampleRing& ring, std::size_t hold, std::size_t ahead) noexcept;
    bool _follow_echo(int lag, SampleRing& ring);
};
