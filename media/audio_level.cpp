#include "media/audio_level.h"

#include <algorithm>
#include <cmath>

float block_rms(const float* samples, std::size_t n) noexcept {
    if (n == 0) return 0.0f;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += double(samples[i]) * samples[i];
    const double rms = std::sqrt(sum / double(n));
    // A peer's NaN or infinity must not reach a meter's arithmetic.
    return std::isfinite(rms) ? float(rms) : 0.0f;
}

float meter_fraction(float rms) noexcept {
    if (!(rms > 0.0f)) return 0.0f;
    const float db = 20.0f * std::log10(rms);
    return std::clamp((db - METER_FLOOR_DB) / -METER_FLOOR_DB, 0.0f, 1.0f);
}

float volume_gain(int percent) noexcept {
    const float v = float(std::clamp(percent, 0, 100)) / 100.0f;
    return v * v;
}

void apply_gain(float* samples, std::size_t n, float gain) noexcept {
    if (gain == 1.0f) return;
    for (std::size_t i = 0; i < n; ++i)
        samples[i] *= gain;
}
