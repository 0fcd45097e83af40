#include "media/echo_suppressor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Learning rate of the weights; half the error per frame learns within a few syllables
// without following each frame's noise.
constexpr float STEP = 0.5f;
// The weights of a band count as learnt after this many frames of far-end speech in it; until
// then the band learns from everything, so a talker present from the start cannot hide the echo.
constexpr unsigned LEARNT_FRAMES = 40;
constexpr float EXPLAINED = 0.25f;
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
// Bands either side that a band's echo path is bounded by, and how far above their median it
// may stand: a small speaker's bass and a room's resonances stay within that.
constexpr std::size_t NEIGHBOURS = 4;
constexpr float COLOUR = 4.0f;
// The spectra behind the coherence are averaged over about ten frames: long enough that a near
// talker's chance alignment with the reference averages out, short enough to follow a new word.
constexpr float COHERENCE_SMOOTH = 0.9f;
// A band this coherent with the reference is learnt from as all echo; less, as that share of it.
// Below one: the echo's lag falls between frames and the room smears it.
constexpr float ECHO_COHERENCE = 0.5f;
// A bin less coherent than this is the near talker's: it keeps at least the share of its power
// that is not echo.
constexpr float NEAR_COHERENCE = 0.2f;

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

// The magnitude-squared coherence of the microphone with the reference at each lag, per band
// and per bin: for a linear echo, the echo's share of what the microphone hears. The lag the
// bands agree on most is the echo's; a bin's coherence is its best within a frame of it.
void EchoSuppressor::_update_coherence() noexcept {
    constexpr std::size_t PER_BAND = (BINS - 1) / BANDS;
    for (std::size_t k = 0; k < BINS; ++k)
        _near_psd[k] = COHERENCE_SMOOTH * _near_psd[k] + (1.0f - COHERENCE_SMOOTH) * std::norm(_spectrum[k]);
    std::array<std::array<float, BANDS>, LAGS> by_lag{};
    std::array<float, LAGS> agreed{};
    for (std::size_t l = 0; l < LAGS; ++l) {
        const std::size_t at = (_at + LAGS - l) % LAGS;
        std::array<float, BANDS> cross{}, powers{};
        for (std::size_t k = 0; k < BINS; ++k) {
            std::complex<float>& c = _cross[l][k];
            c = COHERENCE_SMOOTH * c +
                (1.0f - COHERENCE_SMOOTH) * _far_spectrum[at][k] * std::conj(_spectrum[k]);
            const std::size_t b = std::min(k / PER_BAND, BANDS - 1);
            cross[b] += std::norm(c);
            powers[b] += _far_psd[at][k] * _near_psd[k];
        }
        for (std::size_t b = 0; b < BANDS; ++b) {
            by_lag[l][b] = powers[b] > 1e-30f ? std::min(cross[b] / powers[b], 1.0f) : 0.0f;
            agreed[l] += by_lag[l][b];
        }
    }
    const std::size_t lag = std::size_t(std::max_element(agreed.begin(), agreed.end()) - agreed.begin());
    const std::size_t from = lag > 0 ? lag - 1 : 0, to = std::min(lag + 1, LAGS - 1);
    for (std::size_t b = 0; b < BANDS; ++b) {
        _band_coherence[b] = 0.0f;
        for (std::size_t l = from; l <= to; ++l)
            _band_coherence[b] = std::max(_band_coherence[b], by_lag[l][b]);
    }
    for (std::size_t k = 0; k < BINS; ++k) {
        _bin_coherence[k] = 0.0f;
        for (std::size_t l = from; l <= to; ++l) {
            const float powers = _far_psd[(_at + LAGS - l) % LAGS][k] * _near_psd[k];
            if (powers > 1e-30f)
                _bin_coherence[k] =
                    std::max(_bin_coherence[k], std::min(std::norm(_cross[l][k]) / powers, 1.0f));
        }
    }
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
    const std::size_t last = _at;
    _at = (_at + 1) % LAGS;
    _band_powers(_spectrum, _far_power[_at]);
    for (std::size_t k = 0; k < BINS; ++k) {
        _far_spectrum[_at][k] = _spectrum[k];
        _far_psd[_at][k] =
            COHERENCE_SMOOTH * _far_psd[last][k] + (1.0f - COHERENCE_SMOOTH) * std::norm(_spectrum[k]);
    }
    _analyse(_near_block.data(), _spectrum);
    std::array<float, BANDS> near_power;
    _band_powers(_spectrum, near_power);
    _update_coherence();

    std::array<float, BANDS> echo{}, norm{}, coupling{};
    for (std::size_t b = 0; b < BANDS; ++b)
        for (std::size_t k = 0; k < LAGS; ++k) {
            const float x = _far_power[(_at + LAGS - k) % LAGS][b];
            echo[b] += _weight[b][k] * x;
            norm[b] += x * x;
            coupling[b] += _weight[b][k];
        }
    // A room's colour changes slowly from band to band, while a near talker learnt as echo
    // (one who spoke through the far end's first words, before any band had learnt) stands
    // out of its neighbours: the median of a band's neighbourhood bounds its echo path.
    std::array<float, BANDS> bound{};
    for (std::size_t b = 0; b < BANDS; ++b) {
        const std::size_t lo = b < NEIGHBOURS ? 0 : b - NEIGHBOURS;
        const std::size_t n = std::min(BANDS - 1, b + NEIGHBOURS) - lo + 1;
        std::array<float, 2 * NEIGHBOURS + 1> around{};
        std::copy_n(coupling.begin() + std::ptrdiff_t(lo), n, around.begin());
        std::nth_element(around.begin(), around.begin() + std::ptrdiff_t(n / 2),
                         around.begin() + std::ptrdiff_t(n));
        bound[b] = COLOUR * around[n / 2];
    }

    float kept = 0.0f, total = 0.0f;
    for (std::size_t b = 0; b < BANDS; ++b) {
        const bool outlier = bound[b] > 0.0f && coupling[b] > bound[b];
        const float predicted = outlier ? echo[b] * bound[b] / coupling[b] : echo[b];
        const float e = near_power[b];
        const bool far_heard = norm[b] > FAR_SILENCE * FAR_SILENCE;
        const bool near_talks = _learnt[b] >= LEARNT_FRAMES && e > NEAR_OVER_ECHO * predicted;
        // What the reference explains of the band: a near talker, there before the far end spoke
        // or talking through its words, adds to the band but not to its coherence.
        const float heard = std::min(_band_coherence[b] / ECHO_COHERENCE, 1.0f) * e;
        // An outlier's weights rise no further.
        if (far_heard && !near_talks && !(outlier && heard > echo[b])) {
            // Normalised least squares on powers, the weights kept non-negative. The echo never
            // exceeds what the microphone hears, while a near talker only adds to it: once a
            // band has learnt, the weights fall at once and rise slowly, following the echo
            // beneath a talker who goes on through the far end's words.
            const float rate = heard < echo[b] || _learnt[b] < LEARNT_FRAMES ? STEP : STEP_UP;
            const float step = rate * (heard - echo[b]) / (norm[b] + 1e-20f);
            for (std::size_t k = 0; k < LAGS; ++k) {
                const float x = _far_power[(_at + LAGS - k) % LAGS][b];
                _weight[b][k] = std::max(_weight[b][k] + step * x, 0.0f);
            }
            // Learnt once the weights explain the band: before the echo arrives, the far end
            // heard proves nothing.
            if (echo[b] > EXPLAINED * e && _learnt[b] < LEARNT_FRAMES) ++_learnt[b];
        }
        const float g = e > 0.0f ? 1.0f - OVER_SUPPRESSION * predicted / e : 1.0f;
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
        const float g = std::max(_gain[lo] * (1.0f - f) + _gain[hi] * f,
                                 std::sqrt(std::max(1.0f - _bin_coherence[k] / NEAR_COHERENCE, 0.0f)));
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

namespace {

// `slot(k)` names what belongs to lag k; afterwards lag k holds what lag k + frames held, or
// nothing. In place: each slot is read before it is written over.
template <class Slot> void move_lags(long frames, std::size_t lags, Slot slot) {
    const auto one = [&](long k) {
        const long from = k + frames;
        if (from >= 0 && from < long(lags))
            slot(std::size_t(k)) = slot(std::size_t(from));
        else
            slot(std::size_t(k)) = {};
    };
    if (frames > 0)
        for (long k = 0; k < long(lags); ++k)
            one(k);
    else
        for (long k = long(lags) - 1; k >= 0; --k)
            one(k);
}

} // namespace

void EchoSuppressor::shift(long samples) noexcept {
    const long frames = std::lround(double(samples) / double(FRAME));
    if (frames == 0) return;
    for (auto& w : _weight)
        move_lags(frames, LAGS, [&w](std::size_t k) -> float& { return w[k]; });
    move_lags(frames, LAGS, [this](std::size_t k) -> ComplexBins& { return _cross[k]; });
    // The reference's past moves with it: its newest frames as fed now are older ones, or ones
    // skipped and never analysed. Left on the old timeline, the weights met the wrong powers
    // for as long as the history reaches, and the echo came back for that long after a move.
    const auto slot = [this](std::size_t k) { return (_at + LAGS - k) % LAGS; };
    move_lags(frames, LAGS, [&](std::size_t k) -> std::array<float, BANDS>& { return _far_power[slot(k)]; });
    move_lags(frames, LAGS, [&](std::size_t k) -> ComplexBins& { return _far_spectrum[slot(k)]; });
    move_lags(frames, LAGS, [&](std::size_t k) -> Bins& { return _far_psd[slot(k)]; });
}

// Member by member: a whole new suppressor is too large for a thread's stack.
void EchoSuppressor::reset() noexcept {
    _far_block = {};
    _near_block = {};
    _tail = {};
    _far_power = {};
    _at = 0;
    _weight = {};
    _learnt = {};
    _gain = {};
    _last_gain = 1.0f;
    _spectrum = {};
    for (ComplexBins& x : _far_spectrum)
        x.fill({});
    for (Bins& x : _far_psd)
        x.fill(0.0f);
    for (ComplexBins& x : _cross)
        x.fill({});
    _near_psd = {};
    _band_coherence = {};
    _bin_coherence = {};
}
