#include "media/audio_processing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/audio_format.h"
#include "media/echo_suppressor.h"

#if defined(GLW_HAVE_SPEEXDSP)
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#endif
#if defined(GLW_HAVE_WEBRTC_APM)
#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#endif

SampleRing::SampleRing(std::size_t capacity)
    : _samples(std::make_unique<float[]>(std::bit_ceil(std::max<std::size_t>(capacity, 2))))
    , _mask(std::bit_ceil(std::max<std::size_t>(capacity, 2)) - 1) {}

std::size_t SampleRing::push(const float* samples, std::size_t count) noexcept {
    const std::size_t head = _head.load(std::memory_order_relaxed);
    const std::size_t tail = _tail.load(std::memory_order_acquire);
    const std::size_t n = std::min(count, capacity() - (head - tail));
    const std::size_t at = head & _mask;
    const std::size_t first = std::min(n, capacity() - at);
    std::memcpy(&_samples[at], samples, first * sizeof(float));
    std::memcpy(&_samples[0], samples + first, (n - first) * sizeof(float));
    _head.store(head + n, std::memory_order_release);
    return n;
}

std::size_t SampleRing::available() const noexcept {
    return _head.load(std::memory_order_acquire) - _tail.load(std::memory_order_relaxed);
}

std::size_t SampleRing::pop(float* out, std::size_t count) noexcept {
    const std::size_t tail = _tail.load(std::memory_order_relaxed);
    const std::size_t n = std::min(count, _head.load(std::memory_order_acquire) - tail);
    const std::size_t at = tail & _mask;
    const std::size_t first = std::min(n, capacity() - at);
    std::memcpy(out, &_samples[at], first * sizeof(float));
    std::memcpy(out + first, &_samples[0], (n - first) * sizeof(float));
    _tail.store(tail + n, std::memory_order_release);
    return n;
}

void SampleRing::discard(std::size_t count) noexcept {
    const std::size_t tail = _tail.load(std::memory_order_relaxed);
    const std::size_t n = std::min(count, _head.load(std::memory_order_acquire) - tail);
    _tail.store(tail + n, std::memory_order_release);
}

namespace {

constexpr std::size_t LAG_WINDOW_STEPS = 200; // 0.5 s
// A window counts when the far end was heard for this share of it (above about -50 dB).
constexpr float FAR_ACTIVE_LEVEL = 0.003f;
constexpr std::size_t FAR_ACTIVE_SHARE_PERCENT = 30;
// Without an echo a window's peak stood at most 1.06 times the next one elsewhere (0.57 to
// 0.71); with one in the test room at 0.9 to 0.96 against 0.25 to 0.54.
constexpr double LAG_MIN_PEAK = 0.35;
constexpr double LAG_PEAK_OVER_NEXT = 1.25;
constexpr std::size_t LAG_PEAK_WIDTH = 4; // steps either side that belong to the peak
constexpr std::size_t LAG_AGREE = 4;      // steps two windows' peaks may differ by

} // namespace

// The level over 10 ms, every 2.5 ms, less the level 5 ms before. The change, not the level:
// a syllable's rise and fall matches the echo over a broad span of lags (with a 160 ms mean
// taken off instead, the next peak still stood at 0.9 of the true one). Levels over four
// steps and a change over two keep the match when the echo falls between two steps.
float EchoLagEstimator::Envelope::next(const float* x) noexcept {
    float sum = 0.0f;
    if (x)
        for (std::size_t i = 0; i < STEP; ++i)
            sum += x[i] * x[i];
    energy[at++ % energy.size()] = sum;
    float total = 0.0f;
    for (float e : energy)
        total += e;
    const float now = std::sqrt(total / float(STEP * energy.size()));
    const float change = now - level[at % 2];
    level[at % 2] = now;
    return change;
}

void EchoLagEstimator::add(const float* far, const float* near, std::size_t count) noexcept {
    for (std::size_t at = 0; at + STEP <= count; at += STEP) {
        const float far_change = _far_envelope.next(far ? far + at : nullptr);
        const float near_change = _near_envelope.next(near + at);
        const bool active = far && _far_envelope.level[_far_envelope.at % 2] > FAR_ACTIVE_LEVEL;
        _step(far_change, near_change, active);
    }
}

void EchoLagEstimator::reset() noexcept {
    *this = EchoLagEstimator();
}

void EchoLagEstimator::_step(float far, float near, bool far_active) noexcept {
    const std::size_t at = _n % LAGS;
    _far[at] = far;
    _near[_n % _near.size()] = near;
    // The near end EARLY steps ago, so echoes up to that much before their reference show too;
    // lag index k pairs it with the far end k steps before now.
    const double x = _near[(_n + 1) % _near.size()];
    for (std::size_t k = 0; k <= at; ++k) {
        const double r = _far[at - k];
        _cross[k] += x * r;
        _far_energy[k] += r * r;
    }
    for (std::size_t k = at + 1; k < LAGS; ++k) {
        const double r = _far[at + LAGS - k];
        _cross[k] += x * r;
        _far_energy[k] += r * r;
    }
    _near_energy += x * x;
    if (far_active) ++_far_active;
    ++_n;
    if (++_in_window == LAG_WINDOW_STEPS) _evaluate();
}

void EchoLagEstimator::_evaluate() noexcept {
    if (_far_active * 100 >= LAG_WINDOW_STEPS * FAR_ACTIVE_SHARE_PERCENT && _near_energy > 0.0) {
        std::array<double, LAGS> rho{};
        std::size_t best = 0;
        for (std::size_t k = 0; k < LAGS; ++k) {
            const double e = _far_energy[k] * _near_energy;
            rho[k] = e > 0.0 ? _cross[k] / std::sqrt(e) : 0.0;
            if (rho[k] > rho[best]) best = k;
        }
        double next = 0.0;
        for (std::size_t k = 0; k < LAGS; ++k)
            if (k + LAG_PEAK_WIDTH < best || k > best + LAG_PEAK_WIDTH) next = std::max(next, rho[k]);
        const bool clear = rho[best] >= LAG_MIN_PEAK && rho[best] >= LAG_PEAK_OVER_NEXT * next;
        if (!clear) {
            _candidate.reset(); // a near talker or noise over the echo: start the count again
        } else if (_candidate && std::max(best, *_candidate) - std::min(best, *_candidate) <= LAG_AGREE) {
            _found = (int(best) - int(EARLY)) * int(STEP);
            _candidate.reset();
        } else {
            _candidate = best;
        }
    }
    // A window with too little far end neither confirms nor breaks a candidate.
    _cross.fill(0.0);
    _far_energy.fill(0.0);
    _near_energy = 0.0;
    _far_active = 0;
    _in_window = 0;
}

// One engine behind the processor: a 10 ms frame in place, with the far-end frame when there is
// one. False when the library refused the frame.
struct AudioProcessor::Impl {
    virtual ~Impl() = default;
    virtual bool frame(float* near, const float* far, int delay_ms) = 0;
    virtual bool restart() = 0;
    // The reference was moved so its echo comes `samples` sooner after it: what can follow the
    // move keeps its state, the rest starts over.
    virtual bool reference_moved(long /*samples*/) { return restart(); }
    virtual int delay_metric_ms() const { return -1; }
    // True for a canceller that takes the delay it is told only while it starts, and then
    // reaches only a little beyond it.
    virtual bool aligns_at_start() const { return false; }
};

namespace {

[[maybe_unused]] QString step_error(const char* step, int code) {
    return QStringLiteral("%1 failed (error %2)").arg(QString::fromLatin1(step)).arg(code);
}

#if defined(GLW_HAVE_SPEEXDSP)

// The echo canceller covers an echo up to this long after the reference reaches it: the
// device part is held near FAR_END_LEAD_MS by the sender, the rest is the room.
constexpr int SPEEX_TAIL_MS = 300;
constexpr int SPEEX_NOISE_SUPPRESS_DB = -25;
constexpr int CASCADE_ECHO_SUPPRESS_DB = -60;
constexpr int CASCADE_ECHO_SUPPRESS_ACTIVE_DB = -20;

std::int16_t to_pcm(float v) {
    return std::int16_t(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
}

struct SpeexEngine final : AudioProcessor::Impl {
    SpeexEchoState* echo = nullptr;
    SpeexPreprocessState* preprocess = nullptr;
    // The preprocessor also takes out the canceller's residual echo. Its levels in dB, 0 for
    // the library's own; `active` applies while the near end talks too.
    struct ResidualEcho {
        int idle_db = 0, active_db = 0;
    } residual;
    // A one-pole high-pass near 60 Hz: hum and handling noise take the canceller's and the
    // suppressor's attention otherwise.
    float hp_in = 0.0f, hp_out = 0.0f;
    static constexpr float HP_POLE = 0.977f;
    std::int16_t near_pcm[AudioProcessor::FRAME] = {};
    std::int16_t far_pcm[AudioProcessor::FRAME] = {};
    std::int16_t out_pcm[AudioProcessor::FRAME] = {};

    ~SpeexEngine() override { release(); }
    void release() {
        if (preprocess) speex_preprocess_state_destroy(std::exchange(preprocess, nullptr));
        if (echo) speex_echo_state_destroy(std::exchange(echo, nullptr));
    }
    bool start() {
        echo = speex_echo_state_init(int(AudioProcessor::FRAME), SPEEX_TAIL_MS * SAMPLE_RATE / 1000);
        preprocess = speex_preprocess_state_init(int(AudioProcessor::FRAME), SAMPLE_RATE);
        if (!echo || !preprocess) return false;
        int rate = SAMPLE_RATE, on = 1, suppress = SPEEX_NOISE_SUPPRESS_DB;
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        if (residual.idle_db != 0 &&
            speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &residual.idle_db) != 0)
            return false;
        if (residual.active_db != 0 &&
            speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE,
                                 &residual.active_db) != 0)
            return false;
        return speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, echo) == 0 &&
               speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_DENOISE, &on) == 0 &&
               speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress) == 0;
    }
    bool restart() override {
        release();
        hp_in = hp_out = 0.0f;
        return start();
    }
    // The linear canceller only: it leaves the near end as it is.
    void cancel(float* near, const float* far) {
        for (std::size_t i = 0; i < AudioProcessor::FRAME; ++i) {
            hp_out = HP_POLE * (hp_out + near[i] - hp_in);
            hp_in = near[i];
            near_pcm[i] = to_pcm(hp_out);
        }
        if (far) {
            for (std::size_t i = 0; i < AudioProcessor::FRAME; ++i)
                far_pcm[i] = to_pcm(far[i]);
            speex_echo_cancellation(echo, near_pcm, far_pcm, out_pcm);
        } else {
            std::memcpy(out_pcm, near_pcm, sizeof out_pcm);
        }
        for (std::size_t i = 0; i < AudioProcessor::FRAME; ++i)
            near[i] = float(out_pcm[i]) / 32767.0f;
    }
    void denoise(float* near) {
        for (std::size_t i = 0; i < AudioProcessor::FRAME; ++i)
            out_pcm[i] = to_pcm(near[i]);
        speex_preprocess_run(preprocess, out_pcm);
        for (std::size_t i = 0; i < AudioProcessor::FRAME; ++i)
            near[i] = float(out_pcm[i]) / 32767.0f;
    }
    bool frame(float* near, const float* far, int) override {
        cancel(near, far);
        denoise(near);
        return true;
    }
};

std::unique_ptr<SpeexEngine> make_speex(SpeexEngine::ResidualEcho residual, QString* why) {
    auto engine = std::make_unique<SpeexEngine>();
    engine->residual = residual;
    if (!engine->start()) {
        if (why) *why = QStringLiteral("the speex echo canceller did not start");
        return nullptr;
    }
    return engine;
}

#endif

#if defined(GLW_HAVE_WEBRTC_APM)

struct WebRtcEngine final : AudioProcessor::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    bool frame(float* near, const float* far, int delay_ms) override {
        using AP = webrtc::AudioProcessing;
        if (far) {
            const float* far_channels[] = {far};
            if (apm->AnalyzeReverseStream(far_channels, AudioProcessor::FRAME, SAMPLE_RATE, AP::kMono) !=
                AP::kNoError)
                return false;
        }
        apm->set_stream_delay_ms(std::clamp(delay_ms, 0, 500));
        const float* in[] = {near};
        float* const out[] = {near};
        return apm->ProcessStream(in, AudioProcessor::FRAME, SAMPLE_RATE, AP::kMono, SAMPLE_RATE, AP::kMono,
                                  out) == AP::kNoError;
    }
    bool restart() override { return apm->Initialize() == webrtc::AudioProcessing::kNoError; }
    bool aligns_at_start() const override { return cancels_echo; }
    bool cancels_echo = true;
    int delay_metric_ms() const override {
        int median = -1, deviation = -1;
        if (apm->echo_cancellation()->GetDelayMetrics(&median, &deviation) != 0) return -1;
        return median;
    }
};

// Alone: echo at moderate suppression and noise. Behind speex: its high-pass filter only.
std::unique_ptr<WebRtcEngine> make_webrtc(bool high_pass_only, QString* why) {
    webrtc::Config config;
    // The sound server's latencies are only roughly known: let the canceller find the delay.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    // On by default in the library; gain control is not used here.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    auto engine = std::make_unique<WebRtcEngine>();
    engine->cancels_echo = !high_pass_only;
    // Alone, its suppressor needs moderate to take out enough echo in the room.
    const auto level = webrtc::EchoCancellation::kModerateSuppression;
    engine->apm.reset(webrtc::AudioProcessing::Create(config));
    if (!engine->apm) {
        if (why) *why = QStringLiteral("the audio processing library did not start");
        return nullptr;
    }
    webrtc::AudioProcessing& apm = *engine->apm;
    using AP = webrtc::AudioProcessing;
    const struct {
        const char* step;
        int code;
    } steps[] = {
        {"initialise",
         apm.Initialize(SAMPLE_RATE, SAMPLE_RATE, SAMPLE_RATE, AP::kMono, AP::kMono, AP::kMono)},
        {"high-pass filter", apm.high_pass_filter()->Enable(true)},
        {"echo drift", apm.echo_cancellation()->enable_drift_compensation(false)},
        {"echo level", apm.echo_cancellation()->set_suppression_level(level)},
        {"echo delay log", apm.echo_cancellation()->enable_delay_logging(true)},
        {"echo cancellation", apm.echo_cancellation()->Enable(!high_pass_only)},
        {"noise level", apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh)},
        {"noise suppression", apm.noise_suppression()->Enable(!high_pass_only)},
        {"gain control", apm.gain_control()->Enable(false)},
    };
    for (const auto& s : steps) {
        if (s.code != AP::kNoError) {
            if (why) *why = step_error(s.step, s.code);
            return nullptr;
        }
    }
    return engine;
}

#endif

#if defined(GLW_HAVE_WEBRTC_APM) && defined(GLW_HAVE_SPEEXDSP)

// speex's linear canceller, webrtc's high-pass, speex's residual echo suppressor and denoiser.
// webrtc's echo suppressor here, even at its lowest level, cost the near talker 4 to 7 dB in
// double talk; speex's keeps it within about 1.5 dB.
// Before speex's residual suppressor, whose estimate waits for the linear filter, the early
// suppressor takes out what that filter has not learnt yet.
struct CascadeEngine final : AudioProcessor::Impl {
    std::unique_ptr<SpeexEngine> speex;
    std::unique_ptr<WebRtcEngine> webrtc;
    std::unique_ptr<EchoSuppressor> early; // nullptr in the baseline
    bool frame(float* near, const float* far, int delay_ms) override {
        speex->cancel(near, far);
        if (early) early->process(far, near);
        if (!webrtc->frame(near, nullptr, delay_ms)) return false;
        speex->denoise(near);
        return true;
    }
    bool restart() override {
        if (early) early->reset();
        return speex->restart() && webrtc->restart();
    }
    // speex's filter cannot be moved through its interface; it learnt little of an echo it
    // was moved away from, out of its reach. The early suppressor's weights move.
    bool reference_moved(long samples) override {
        if (!early) return restart();
        early->shift(samples);
        return speex->restart();
    }
};

std::unique_ptr<AudioProcessor::Impl> make_cascade(bool early_suppression, QString* why) {
    auto engine = std::make_unique<CascadeEngine>();
    if (early_suppression) engine->early = std::make_unique<EchoSuppressor>();
    // Deeper than the library's own (-40, -15): the residual takes the echo the linear stage
    // leaves when it converges slowly, while double talk still keeps the near talker.
    engine->speex = make_speex({CASCADE_ECHO_SUPPRESS_DB, CASCADE_ECHO_SUPPRESS_ACTIVE_DB}, why);
    if (!engine->speex) return nullptr;
    engine->webrtc = make_webrtc(true, why);
    if (!engine->webrtc) return nullptr;
    return engine;
}

#endif

} // namespace

AudioProcessor::AudioProcessor()
    : _far_history(std::make_unique<float[]>(FAR_HISTORY)) {}
AudioProcessor::~AudioProcessor() = default;

std::optional<AudioProcessor::Engine> AudioProcessor::default_engine() {
#if defined(GLW_HAVE_WEBRTC_APM) && defined(GLW_HAVE_SPEEXDSP)
    return Engine::Cascade;
#elif defined(GLW_HAVE_WEBRTC_APM)
    return Engine::WebRtc;
#elif defined(GLW_HAVE_SPEEXDSP)
    return Engine::Speex;
#else
    return std::nullopt;
#endif
}

std::unique_ptr<AudioProcessor> AudioProcessor::create(QString* why) {
    const std::optional<Engine> engine = default_engine();
    if (!engine) {
        if (why) *why = QStringLiteral("this build has no audio processing library");
        return nullptr;
    }
    return create(*engine, why);
}

std::unique_ptr<AudioProcessor> AudioProcessor::create(Engine engine, QString* why) {
    std::unique_ptr<Impl> impl;
    switch (engine) {
    case Engine::Speex:
#if defined(GLW_HAVE_SPEEXDSP)
        impl = make_speex({}, why);
#else
        if (why) *why = QStringLiteral("this build has no speex echo canceller");
#endif
        break;
    case Engine::WebRtc:
#if defined(GLW_HAVE_WEBRTC_APM)
        impl = make_webrtc(false, why);
#else
        if (why) *why = QStringLiteral("this build has no webrtc audio processing");
#endif
        break;
    case Engine::Cascade:
    case Engine::CascadeLinear:
#if defined(GLW_HAVE_WEBRTC_APM) && defined(GLW_HAVE_SPEEXDSP)
        impl = make_cascade(engine == Engine::Cascade, why);
#else
        if (why) *why = QStringLiteral("this build lacks speex or webrtc audio processing");
#endif
        break;
    }
    if (!impl) return nullptr;
    std::unique_ptr<AudioProcessor> processor(new AudioProcessor());
    processor->_impl = std::move(impl);
    processor->_engine = engine;
    return processor;
}

const float* AudioProcessor::_next_far(SampleRing& ring, std::size_t hold, std::size_t ahead) noexcept {
    const float* far = _ring_far(ring, hold, ahead);
    if (!far) return nullptr;
    const std::size_t mask = FAR_HISTORY - 1;
    for (std::size_t i = 0; i < FRAME; ++i)
        _far_history[(_far_history_at + i) & mask] = far[i];
    const std::size_t from = _far_history_at - _far_delay;
    for (std::size_t i = 0; i < FRAME; ++i)
        _far_delayed[i] = _far_history[(from + i) & mask];
    _far_history_at += FRAME;
    return _far_delayed;
}

const float* AudioProcessor::_ring_far(SampleRing& ring, std::size_t hold, std::size_t ahead) noexcept {
    if (!_far_flowing) {
        if (ring.available() < hold + FRAME) return nullptr;
        // What the ring holds beyond the hold and the frames this call takes was played before
        // the echo now heard.
        if (ring.available() > hold + ahead) ring.discard(ring.available() - hold - ahead);
        _far_flowing = true;
    }
    const std::size_t repaid = std::min(_far_owed, ring.available());
    ring.discard(repaid);
    _far_owed -= repaid;
    if (ring.available() < FRAME) {
        // A speaker that stopped playing for good (more owed than the ring holds): wait anew.
        if (_far_owed + FRAME > ring.capacity()) {
            realign();
            return nullptr;
        }
        _far_owed += FRAME;
        ++_far_shortfalls;
        std::memset(_far, 0, sizeof _far);
        return _far;
    }
    ring.pop(_far, FRAME);
    return _far;
}

void AudioProcessor::realign() noexcept {
    _far_flowing = false;
    _far_owed = 0;
    // The delay stays: it makes up for the devices, not for what was played.
    std::fill_n(_far_history.get(), FAR_HISTORY, 0.0f);
    _lag.reset();
    // The reference starts again from the hold, so the echo's lag must be found anew.
    _fed_lag_ms.reset();
}

bool AudioProcessor::_follow_echo(int lag, SampleRing& ring) {
    _echo_lag_ms = lag * 1000 / SAMPLE_RATE;
    if (*_echo_lag_ms >= LAG_LOW_MS && *_echo_lag_ms <= LAG_HIGH_MS) {
        _fed_lag_ms = _echo_lag_ms;
        // Started with the devices' word and that was far off: start again from the lag.
        const std::optional<int> told = _startup_told_ms();
        if (_impl->aligns_at_start() && told &&
            (*_fed_lag_ms < *told - TOLD_REACH_BEFORE_MS ||
             *_fed_lag_ms > std::max(*told + TOLD_REACH_AFTER_MS, TOLD_REACH_MIN_MS)))
            return _restart_engine();
        return true;
    }
    const long delay = long(_far_delay) + long(lag) - long(FAR_LEAD_MS) * SAMPLE_RATE / 1000;
    const std::size_t old_delay =
        std::exchange(_far_delay, std::size_t(std::clamp(delay, 0L, long(FAR_HISTORY - FRAME))));
    std::size_t skipped = 0;
    if (delay < 0) {
        // An echo before its reference: the ring holds the reference's future, as far as the
        // hold reaches. Owing more would starve the reference for good.
        skipped = std::min(std::size_t(-delay), ring.available());
        ring.discard(skipped);
        _far_skipped += skipped;
    }
    // Where the echo now comes after the reference as fed, short of what clamping kept back.
    const long moved = long(_far_delay) - long(old_delay) - long(skipped);
    _fed_lag_ms = int((long(lag) - moved) * 1000 / SAMPLE_RATE);
    _lag.reset();
    _told_sum_ms = 0;
    _told_frames = 0;
    return _impl->reference_moved(moved);
}

bool AudioProcessor::_restart_engine() {
    _told_sum_ms = 0;
    _told_frames = 0;
    return _impl->restart();
}

bool AudioProcessor::process(float* block, std::size_t count, SampleRing* far_end, int delay_ms,
                             std::size_t hold) {
    for (std::size_t at = 0; at + FRAME <= count; at += FRAME) {
        const float* far = far_end ? _next_far(*far_end, hold, count - at) : nullptr;
        float* near = block + at;
        std::memcpy(_near_in, near, sizeof _near_in);
        if (far_end) {
            _lag.add(far, near, FRAME);
            if (const std::optional<int> lag = _lag.take())
                if (!_follow_echo(*lag, *far_end)) return false;
        }
        // A lag measured beats the devices' word: webrtc's filter only reaches a little
        // beyond the delay it is told.
        const int told = _fed_lag_ms.value_or(delay_ms);
        if (_told_frames < STARTUP_FRAMES) {
            _told_sum_ms += told;
            ++_told_frames;
        }
        if (!_impl->frame(near, far, told)) return false;
        // An echo path with no noise at all (a digital loopback) can drive a canceller to NaN,
        // where it stays: the raw frame beats that, and the state starts over.
        if (!std::all_of(near, near + FRAME, [](float v) { return std::isfinite(v); })) {
            std::memcpy(near, _near_in, sizeof _near_in);
            if (!_restart_engine()) return false;
            ++_resets;
        }
    }
    return true;
}

QString AudioProcessor::description() const {
    return QStringLiteral("echo cancellation, noise suppression");
}

QString AudioProcessor::engine_name() const {
    switch (_engine) {
    case Engine::Speex:
        return QStringLiteral("speexdsp");
    case Engine::Cascade:
    case Engine::CascadeLinear:
        return QStringLiteral("speexdsp echo cancellation and denoise, webrtc high-pass");
    case Engine::WebRtc:
        break;
    }
    return QStringLiteral("webrtc-audio-processing");
}

int AudioProcessor::estimated_delay_ms() const {
    return _impl->delay_metric_ms();
}

std::uint64_t AudioProcessor::resets() const {
    return _resets;
}
