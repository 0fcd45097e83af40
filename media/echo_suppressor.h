#pragma once

#include <array>
#include <complex>
#include <cstddef>

// Takes out the echo a linear canceller leaves, from the far end's own energy, so the first
// words of a call do not come back while that filter is still learning the room (speex's takes
// seconds of speech; its own residual suppressor follows its estimate and so waits as long).
//
// In each of 64 bands of 125 Hz (narrow enough that a voice's harmonic stands apart from the
// echo's beside it), the echo's power after the linear canceller is modelled as a
// sum of the reference's power over the last 64 frames (640 ms), each with its own weight: the
// weights find the echo's lag and its room tail at once and learn within a few hundred ms of
// speech, where a sample-exact filter takes seconds. Where the model says the echo dominates,
// the band is taken down; where the near talker stands well above it, the band passes.
// What the weights learn from is the share of the band that is coherent with the reference at
// the echo's lag: a near talker is not, so one who talks from the first frame, before the
// model knows anything, is not learnt as echo, and a bin the talker holds is not taken down
// further than its echo share. A band whose echo path stands well above its neighbours' is
// bounded by them. As the linear filter converges, what it leaves, and so the weights, fall.
//
// 10 ms frames of 16 kHz in place, 2 ms later: blocks of 192 samples overlap by 32, with tapers
// whose squares add to one, so the output is the input exactly where every gain is one. One
// thread, no allocation.
class EchoSuppressor {
public:
    static constexpr std::size_t FRAME = 160;
    static constexpr std::size_t LATENCY = 32; // samples the output comes after the input

    // `far`: the reference frame as the canceller was fed it, nullptr for silence; `near`:
    // the canceller's output.
    void process(const float* far, float* near) noexcept;
    // The reference was moved so its echo comes `samples` sooner after it (later when
    // negative): the weights move with it instead of learning the room again.
    void shift(long samples) noexcept;
    void reset() noexcept;

    // Over the last frame, the share of the near frame's power the suppressor let through.
    float last_gain() const noexcept { return _last_gain; }

private:
    static constexpr std::size_t N = 256;     // FFT size
    static constexpr std::size_t BLOCK = 192; // samples analysed per frame
    static constexpr std::size_t TAPER = BLOCK - FRAME;
    static constexpr std::size_t BINS = N / 2 + 1;
    static constexpr std::size_t BANDS = 64;
    static constexpr std::size_t LAGS = 64;

    using Spectrum = std::array<std::complex<float>, N>;
    void _analyse(const float* block, Spectrum& out) const noexcept;
    void _update_coherence() noexcept;
    static void _band_powers(const Spectrum& x, std::array<float, BANDS>& out) noexcept;

    std::array<float, BLOCK> _far_block{}, _near_block{};    // the last BLOCK samples of each
    std::array<float, TAPER> _tail{};                        // output still owed to the next frame
    std::array<std::array<float, BANDS>, LAGS> _far_power{}; // newest at _at
    std::size_t _at = 0;
    std::array<std::array<float, LAGS>, BANDS> _weight{};
    std::array<unsigned, BANDS> _learnt{}; // frames each band's weights learnt from
    std::array<float, BANDS> _gain{};
    // Smoothed spectra for the coherence of the reference, at each lag, with the microphone.
    using Bins = std::array<float, BINS>;
    using ComplexBins = std::array<std::complex<float>, BINS>;
    std::array<ComplexBins, LAGS> _far_spectrum{}; // newest at _at
    std::array<Bins, LAGS> _far_psd{};             // smoothed as it was then, newest at _at
    std::array<ComplexBins, LAGS> _cross{};        // by lag
    Bins _near_psd{};
    std::array<float, BANDS> _band_coherence{};
    Bins _bin_coherence{};
    float _last_gain = 1.0f;
    Spectrum _spectrum{};
};
