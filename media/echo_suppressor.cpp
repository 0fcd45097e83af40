#include "media/echo_suppressor.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace {

// Learning rate of the weights; half the error per frame learns within a few syllables
// without following each frame's noise.
constexpr float STEP = 0.5f;
// The weights of a band count as learnt after this many frames of far-end speech in it; until
// then the band learns from everything, so a talker present from the start cannot hide the echo.
constexpr unsigned LEARNT_FRAMES = 40;
constexpr float EXPLAINED = 0.25f;
constexpr float NEAR_ALONE_STEP = 0.05f;
constexpr float STEP_UP = 0.1f;
// A band this much over the echo its weights predict holds the near talker (about 9 dB).
constexpr float NEAR_OVER_ECHO = 4.0f;
// How much more echo than predicted is taken out: the prediction is a mean, a frame's echo
// often stands a few dB above it.
constexpr float OVER_SUPPRESSION = 3.0f;
// The deepest cut, in amplitude (-40 dB): the speex suppressor after this one goes deeper
// where it still hears echo.
constexpr float MIN_GAIN = 0.01f;
// A reference band quieter than this is silence (the reference is digital).
constexpr float FAR_SILENCE = 1e-10f;

// The tapers at both ends of a block: sin and cos of a quarter turn, whose squares add to one
// where two blocks overlap. Applied on analysis and again on synthesis.
struct Tables {
    std::array<float, 32> taper{};
    std::array<std::complex<float>, 128> twiddle{};
    Tables() {
        for (std::size_t i = 0; i < taper.size(); ++i)
            taper[i] = float(std::sin(std::numbers::pi / 2.0 * (double(i) + 0.5) / double(taper.size())));
        for (std::size_t i = 0; i < twiddle.size(); ++i)
            twiddle[i] = std::polar(1.0f, float(-2.0 * std::numbers::pi * double(i) / 256.0));
    }
};
const Tables& tables() {
    static const Tables t;
    return t;
}

float window(std::size_t i, std::size_t block, std::size_t taper) {
    const auto& t = tables().taper;
    if (i < taper) return t[i];
    if (i >= block - taper) return t[block - 1 - i];
    return 1.0f;
}

// In place, radix 2; `inverse` without the 1/N.
void fft(std::array<std::complex<float>, 256>& x, bool inverse) {
    constexpr std::size_t n = 256;
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    const auto& tw = tables().twiddle;
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t stride = n / len;
        for (std::size_t i = 0; i < n; i += len)
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<float> w = inverse ? std::conj(tw[k * stride]) : tw[k * stride];
                const std::complex<float> u = x[i + k], v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
            }
    }
}

} // namespace

void EchoSuppressor::_analyse(const float* block, Spectrum& out) const noexcept {
    for (std::size_t i = 0; i < N; ++i)
        out[i] = i < BLOCK ? block[i] * window(i, BLOCK, TAPER) : 0.0f;
    fft(out, false);
}

void EchoSuppressor::_band_powers(const Spectrum& x, std::array<float, BANDS>& out) noexcept {
    constexpr std::size_t PER_BAND = (BINS - 1) / BANDS;
    out.fill(0.0f);
    for (std::size_t k = 0; k < BINS; ++k)
        out[std::min(k / PER_BAND, BANDS - 1)] += std::norm(x[k]);
}

void EchoSuppressor::process(const float* far, float* near) noexcept {
    std::copy(_far_block.begin() + FRAME, _far_block.end(), _far_block.begin());
    std::copy(_near_block.begin() + FRAME, _near_block.end(), _near_block.begin());
    if (far)
        std::copy(far, far + FRAME, _far_block.begin() + TAPER);
    else
        std::fill(_far_block.begin() + TAPER, _far_block.end(), 0.0f);
    std::copy(near, near + FRAME, _near_block.begin() + TAPER);

    _analyse(_far_block.data(), _spectrum);
    _at = (_at + 1) % LAGS;
    _band_powers(_spectrum, _far_power[_at]);
    _analyse(_near_block.data(), _spectrum);
    std::array<float, BANDS> near_power;
    _band_powers(_spectrum, near_power);

    float kept = 0.0f, total = 0.0f;
    for (std::size_t b = 0; b < BANDS; ++b) {
        float echo = 0.0f, norm = 0.0f;
        for (std::size_t k = 0; k < LAGS; ++k) {
            const float x = _far_power[(_at + LAGS - k) % LAGS][b];
            echo += _weight[b][k] * x;
            norm += x * x;
        }
        const float e = near_power[b];
        const bool far_heard = norm > FAR_SILENCE * FAR_SILENCE;
        const bool near_talks = _learnt[b] >= LEARNT_FRAMES && e > NEAR_OVER_ECHO * echo;
        // The band's mean while no echo can reach it: the near talker and the room. Taken off
        // what the weights learn from, so a talker who was there before the far end spoke and
        // goes on through its words is not learnt as its echo.
        if (!far_heard) _near_alone[b] += NEAR_ALONE_STEP * (e - _near_alone[b]);
        if (far_heard && !near_talks) {
            // Normalised least squares on powers, the weights kept non-negative. The echo never
            // exceeds what the microphone hears, while a near talker only adds to it: once a
            // band has learnt, the weights fall at once and rise slowly, following the echo
            // beneath a talker who goes on through the far end's words.
            const float heard = e - _near_alone[b];
            const float rate = heard < echo || _learnt[b] < LEARNT_FRAMES ? STEP : STEP_UP;
            const float step = rate * (heard - echo) / (norm + 1e-20f);
            for (std::size_t k = 0; k < LAGS; ++k) {
                const float x = _far_power[(_at + LAGS - k) % LAGS][b];
                _weight[b][k] = std::max(_weight[b][k] + step * x, 0.0f);
            }
            // Learnt once the weights explain the band: before the echo arrives, the far end
            // heard proves nothing.
            if (echo > EXPLAINED * e && _learnt[b] < LEARNT_FRAMES) ++_learnt[b];
        }
        const float g = e > 0.0f ? 1.0f - OVER_SUPPRESSION * echo / e : 1.0f;
        _gain[b] = std::max(std::sqrt(std::max(g, 0.0f)), MIN_GAIN);
        kept += _gain[b] * _gain[b] * e;
        total += e;
    }
    _last_gain = total > 0.0f ? kept / total : 1.0f;

    // Gains between band centres, so the block's response stays short against the padding.
    constexpr std::size_t PER_BAND = (BINS - 1) / BANDS;
    for (std::size_t k = 0; k < BINS; ++k) {
        const float pos = (float(k) + 0.5f) / float(PER_BAND) - 0.5f;
        const std::size_t lo = std::size_t(std::clamp(pos, 0.0f, float(BANDS - 1)));
        const std::size_t hi = std::min(lo + 1, BANDS - 1);
        const float f = std::clamp(pos - float(lo), 0.0f, 1.0f);
        const float g = _gain[lo] * (1.0f - f) + _gain[hi] * f;
        _spectrum[k] *= g;
        if (k > 0 && k < N / 2) _spectrum[N - k] *= g;
    }
    fft(_spectrum, true);
    for (std::size_t i = 0; i < FRAME; ++i) {
        const float y = _spectrum[i].real() / float(N) * window(i, BLOCK, TAPER);
        near[i] = i < TAPER ? y + _tail[i] : y;
    }
    for (std::size_t i = 0; i < TAPER; ++i)
        _tail[i] = _spectrum[FRAME + i].real() / float(N) * window(FRAME + i, BLOCK, TAPER);
}

void EchoSuppressor::shift(long samples) noexcept {
    const long frames = std::lround(double(samples) / double(FRAME));
    if (frames == 0) return;
    const auto moved = [frames](long k) -> std::optional<std::size_t> {
        const long from = k + frames;
        if (from < 0 || from >= long(LAGS)) return std::nullopt;
        return std::size_t(from);
    };
    for (auto& w : _weight) {
        std::array<float, LAGS> out{};
        for (long k = 0; k < long(LAGS); ++k)
            if (const auto from = moved(k)) out[std::size_t(k)] = w[*from];
        w = out;
    }
    // The reference's past moves with it: its newest frames as fed now are older ones, or ones
    // skipped and never analysed. Left on the old timeline, the weights met the wrong powers
    // for as long as the history reaches, and the echo came back for that long after a move.
    std::array<std::array<float, BANDS>, LAGS> past{};
    for (long k = 0; k < long(LAGS); ++k)
        if (const auto from = moved(k)) past[std::size_t(k)] = _far_power[(_at + LAGS - *from) % LAGS];
    for (std::size_t k = 0; k < LAGS; ++k)
        _far_power[(_at + LAGS - k) % LAGS] = past[k];
}

void EchoSuppressor::reset() noexcept {
    *this = EchoSuppressor();
}
