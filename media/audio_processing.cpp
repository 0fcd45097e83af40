#include "media/audio_processing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/audio_format.h"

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

#if defined(GLW_HAVE_WEBRTC_APM)

struct AudioProcessor::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    float far[FRAME] = {};
    float near_in[FRAME] = {};
    std::uint64_t resets = 0;
};

AudioProcessor::AudioProcessor()
    : _impl(std::make_unique<Impl>()) {}
AudioProcessor::~AudioProcessor() = default;

namespace {
QString apm_error(const char* step, int code) {
    return QStringLiteral("%1 failed (error %2)").arg(QString::fromLatin1(step)).arg(code);
}
} // namespace

std::unique_ptr<AudioProcessor> AudioProcessor::create(QString* why) {
    webrtc::Config config;
    // The sound server's latencies are only roughly known: let the canceller find the delay.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    // On by default in the library; gain control is not used here.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) {
        if (why) *why = QStringLiteral("the audio processing library did not start");
        return nullptr;
    }
    using AP = webrtc::AudioProcessing;
    const struct {
        const char* step;
        int code;
    } steps[] = {
        {"initialise",
         apm->Initialize(SAMPLE_RATE, SAMPLE_RATE, SAMPLE_RATE, AP::kMono, AP::kMono, AP::kMono)},
        {"high-pass filter", apm->high_pass_filter()->Enable(true)},
        {"echo drift", apm->echo_cancellation()->enable_drift_compensation(false)},
        // Moderate: high takes the near end out further still whenever the far end talks,
        // for no more echo removed in the room measurements.
        {"echo level",
         apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression)},
        {"echo delay log", apm->echo_cancellation()->enable_delay_logging(true)},
        {"echo cancellation", apm->echo_cancellation()->Enable(true)},
        {"noise level", apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh)},
        {"noise suppression", apm->noise_suppression()->Enable(true)},
        {"gain control", apm->gain_control()->Enable(false)},
    };
    for (const auto& s : steps) {
        if (s.code != AP::kNoError) {
            if (why) *why = apm_error(s.step, s.code);
            return nullptr;
        }
    }
    std::unique_ptr<AudioProcessor> processor(new AudioProcessor());
    processor->_impl->apm = std::move(apm);
    return processor;
}

bool AudioProcessor::process(float* block, std::size_t count, SampleRing* far_end, int delay_ms,
                             std::size_t hold) {
    using AP = webrtc::AudioProcessing;
    webrtc::AudioProcessing& apm = *_impl->apm;
    for (std::size_t at = 0; at + FRAME <= count; at += FRAME) {
        if (far_end && far_end->available() >= hold + FRAME) {
            far_end->pop(_impl->far, FRAME);
            const float* far_channels[] = {_impl->far};
            if (apm.AnalyzeReverseStream(far_channels, FRAME, SAMPLE_RATE, AP::kMono) != AP::kNoError)
                return false;
        }
        apm.set_stream_delay_ms(std::clamp(delay_ms, 0, 500));
        float* near = block + at;
        std::memcpy(_impl->near_in, near, sizeof _impl->near_in);
        const float* in[] = {_impl->near_in};
        float* const out[] = {near};
        if (apm.ProcessStream(in, FRAME, SAMPLE_RATE, AP::kMono, SAMPLE_RATE, AP::kMono, out) != AP::kNoError)
            return false;
        // An echo path with no noise at all (a digital loopback) drives the canceller to NaN,
        // and it stays there: the raw frame beats that, and the state starts over.
        if (!std::all_of(near, near + FRAME, [](float v) { return std::isfinite(v); })) {
            std::memcpy(near, _impl->near_in, sizeof _impl->near_in);
            if (apm.Initialize() != AP::kNoError) return false;
            ++_impl->resets;
        }
    }
    return true;
}

QString AudioProcessor::description() const {
    return QStringLiteral("echo cancellation, noise suppression");
}

std::uint64_t AudioProcessor::resets() const {
    return _impl->resets;
}

int AudioProcessor::estimated_delay_ms() const {
    int median = -1, deviation = -1;
    if (_impl->apm->echo_cancellation()->GetDelayMetrics(&median, &deviation) != 0) return -1;
    return median;
}

#else

struct AudioProcessor::Impl {};

AudioProcessor::AudioProcessor() = default;
AudioProcessor::~AudioProcessor() = default;

std::unique_ptr<AudioProcessor> AudioProcessor::create(QString* why) {
    if (why) *why = QStringLiteral("this build has no audio processing library");
    return nullptr;
}

bool AudioProcessor::process(float*, std::size_t, SampleRing*, int, std::size_t) {
    return false;
}

QString AudioProcessor::description() const {
    return {};
}

int AudioProcessor::estimated_delay_ms() const {
    return -1;
}

std::uint64_t AudioProcessor::resets() const {
    return 0;
}

#endif
