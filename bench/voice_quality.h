#pragma once

// Voice quality for the benchmarks: a synthesised speech sample (espeak-ng, two voices), and
// what a path through the codec or a call keeps of it.

#include <vector>

#include <QString>

namespace glw::bench {

// Two voices, male and female, at a talker's level (peak about -6 dBFS), whole blocks only, at
// 16 kHz; empty when espeak-ng or sox is missing. The files go into `dir`.
std::vector<float> speech_sample(const QString& dir);

// The lag (0..max) at which `out` best matches `in`: the codec's look-ahead.
int best_lag(const std::vector<float>& in, const std::vector<float>& out, int max_lag);

struct Quality {
    double seg_snr_db = 0;       // 20 ms frames with speech, each clamped to -10..35 dB
    double spectral_dist_db = 0; // mean |dB| difference over 18 bands, 100 Hz to 7.6 kHz
    double edge_click = 0;       // mean |step| at block and frame edges / elsewhere, out ÷ in
    double frame_line_db = 0;    // the error's power envelope at 50 Hz over its neighbourhood
    double chunk_line_db = 0;    // the same at the block rate, 16.7 Hz
};

// `out_delayed` against `in`, `lag` samples later.
Quality compare(const std::vector<float>& in, const std::vector<float>& out_delayed, int lag);

} // namespace glw::bench
