#pragma once

#include <cstddef>

// The loudness of a block of float samples, as its root mean square (full scale 1.0).
float block_rms(const float* samples, std::size_t n) noexcept;

// Where a meter shows a level: 0 at METER_FLOOR_DB and below (silence and hiss rest the
// meter), 1 at full scale and above, evenly in decibels between.
inline constexpr float METER_FLOOR_DB = -60.0f;
float meter_fraction(float rms) noexcept;

// The speaker volume as a gain: 0 to 100 percent, squared, so the slider's middle sounds like
// the middle (about -12 dB) rather than hardly quieter than full. Outside the range it is
// clamped.
inline constexpr int DEFAULT_VOLUME_PERCENT = 100;
float volume_gain(int percent) noexcept;

// Scales the samples in place; a gain of 1 leaves them exactly as they were.
void apply_gain(float* samples, std::size_t n, float gain) noexcept;
