/*
 * Makes a speech recording with command-line tools and measures how much of it survives a trip
 * through a codec or a call. speech_sample yields the reference signal; once the caller has sent
 * it through some path, best_lag finds how many samples late the result came back, and compare
 * needs that lag to pair the samples. compare scores the frames with speech in time and by
 * frequency band, then looks for clicks and periodic error over the whole signal. Only constant
 * tables are kept between calls.
 */
#include "voice_quality.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>

#include <QProcess>
#include <QStringList>

#include <sndfile.h>

#include "base/audio_format.h"
#include "media/opus_voice.h"

namespace glw::bench {

namespace {

constexpr const char* TEXT =
    "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, "
    "and the shells she sells are surely sea shells. Peter Piper picked a peck of pickled peppers. "
    "How much wood would a woodchuck chuck if a woodchuck could chuck wood?";

// The arguments reach the program without a shell, so spaces in TEXT or in a path need no quoting.
// Failing to start, running past 60 s, crashing and a nonzero exit code all count as failure.
bool run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

std::vector<float> read_wav(const QString& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!f) return {};
    // Sized by the file's own channel count, so the read fits even when the format check below
    // then refuses the file.
    std::vector<float> samples(std::size_t(info.frames) * std::size_t(info.channels));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    if (info.samplerate != SAMPLE_RATE || info.channels != 1) return {};
    return samples;
}

// Band energies of one 20 ms frame (Hann window), by a plain DFT on a table.
std::vector<double> band_energies(const float* x) {
    constexpr int N = OPUS_FRAME_SAMPLES;
    struct Tables {
        std::vector<double> edges, window;
        std::vector<std::complex<double>> twiddle; // e^(-2 pi i m / N)
    };
    static const Tables t = [] {
        Tables t;
        // Each edge is 1.28 times the last: 100, 128, 163.84 and so on up to about 6646 Hz, as the
        // next would be 8507. These 18 edges bound 17 bands.
        for (double f = 100; f < 7700; f *= 1.28)
            t.edges.push_back(f);
        for (int n = 0; n < N; ++n) {
            t.window.push_back(0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / (N - 1)));
            t.twiddle.push_back(std::polar(1.0, -2 * std::numbers::pi * n / N));
        }
        return t;
    }();
    // The small floor keeps the logarithm of a band ratio in compare finite when a frame is
    // silent.
    std::vector<double> bands(t.edges.size() - 1, 1e-10);
    // Bins lie 50 Hz apart for a 20 ms frame. Bin 0, the constant offset, is skipped, and bins
    // outside the edges add to no band.
    for (int k = 1; k < N / 2; ++k) {
        const double f = double(k) * SAMPLE_RATE / N;
        std::complex<double> sum = 0;
        // The factor repeats every N steps, so the remainder finds it in the table: with N = 320,
        // k = 3 and n = 200 give 600, which is entry 280.
        for (int n = 0; n < N; ++n)
            sum += t.window[std::size_t(n)] * double(x[n]) * t.twiddle[std::size_t((k * n) % N)];
        for (std::size_t b = 0; b + 1 < t.edges.size(); ++b)
            if (f >= t.edges[b] && f < t.edges[b + 1]) bands[b] += std::norm(sum);
    }
    return bands;
}

} // namespace

// Two voices, male and female, at a talker's level (peak about -6 dBFS), whole blocks only.
std::vector<float> speech_sample(const QString& dir) {
    std::vector<float> all;
    for (const char* voice : {"en", "en+f3"}) {
        const QString wav = dir + "/" + voice + ".wav", wav16 = dir + "/" + voice + "16.wav";
        if (!run("espeak-ng", {"-v", voice, "-s", "150", "-w", wav, TEXT})) return {};
        // Converts to the rate and single channel that read_wav insists on.
        if (!run("sox", {wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", wav16}))
            return {};
        const std::vector<float> s = read_wav(wav16);
        all.insert(all.end(), s.begin(), s.end());
    }
    float peak = 0;
    for (float v : all)
        peak = std::max(peak, std::abs(v));
    // One gain for both voices keeps their relative loudness. A peak of 0.25 gives a gain of 2;
    // the floor avoids dividing by zero on silence.
    for (float& v : all)
        v *= 0.5f / std::max(peak, 1e-6f);
    // Integer division drops the unfinished last block: with 960 samples to a block, 10000 samples
    // become 9600.
    all.resize(all.size() / FRAMES_PER_CHUNK * FRAMES_PER_CHUNK);
    return all;
}

// The lag (0..max) at which `out` best matches `in`: the codec's look-ahead.
int best_lag(const std::vector<float>& in, const std::vector<float>& out, int max_lag) {
    int best = 0;
    double best_r = -2;
    // The same count serves every lag, so scores are comparable and i + lag stays inside `out`.
    // Both signals must be longer than max_lag, as this subtraction is unsigned.
    const std::size_t n = std::min(in.size(), out.size()) - std::size_t(max_lag);
    for (int lag = 0; lag <= max_lag; ++lag) {
        double ab = 0, bb = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ab += double(in[i]) * out[i + std::size_t(lag)];
            bb += double(out[i + std::size_t(lag)]) * out[i + std::size_t(lag)];
        }
        // Dividing by the energy of `out` stops a merely louder stretch from winning. The energy
        // of `in` is the same for each lag, so it is left out.
        const double r = ab / std::sqrt(bb + 1e-12);
        if (r > best_r) best_r = r, best = lag;
    }
    return best;
}

Quality compare(const std::vector<float>& in, const std::vector<float>& out_delayed, int lag) {
    // lag must not exceed the length of out_delayed. From here on out[i] is the counterpart of
    // in[i].
    const std::size_t n = std::min(in.size(), out_delayed.size() - std::size_t(lag));
    std::vector<float> out(out_delayed.begin() + lag, out_delayed.begin() + lag + std::ptrdiff_t(n));
    Quality q;
    double peak_energy = 0;
    const std::size_t frames = n / OPUS_FRAME_SAMPLES;
    std::vector<double> frame_energy(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        for (int i = 0; i < OPUS_FRAME_SAMPLES; ++i)
            frame_energy[f] += double(in[f * OPUS_FRAME_SAMPLES + std::size_t(i)]) *
                               in[f * OPUS_FRAME_SAMPLES + std::size_t(i)];
        peak_energy = std::max(peak_energy, frame_energy[f]);
    }
    int speech_frames = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        if (frame_energy[f] < peak_energy * 1e-4) continue; // below -40 dB of the loudest: a pause
        double err = 0;
        for (int i = 0; i < OPUS_FRAME_SAMPLES; ++i) {
            const std::size_t k = f * OPUS_FRAME_SAMPLES + std::size_t(i);
            err += (double(in[k]) - out[k]) * (double(in[k]) - out[k]);
        }
        // Error at a tenth of the frame's energy scores 10 dB. The clamp keeps one perfect or one
        // ruined frame from dominating the mean.
        q.seg_snr_db += std::clamp(10 * std::log10(frame_energy[f] / (err + 1e-12)), -10.0, 35.0);
        const std::vector<double> a = band_energies(in.data() + f * OPUS_FRAME_SAMPLES);
        const std::vector<double> b = band_energies(out.data() + f * OPUS_FRAME_SAMPLES);
        double d = 0;
        for (std::size_t k = 0; k < a.size(); ++k)
            d += std::abs(10 * std::log10(a[k] / b[k]));
        q.spectral_dist_db += d / double(a.size());
        ++speech_frames;
    }
    q.seg_snr_db /= std::max(speech_frames, 1);
    q.spectral_dist_db /= std::max(speech_frames, 1);

    // Steps between neighbouring samples: a click where one decoded frame meets the next shows
    // as larger steps at the output's frame edges than elsewhere, beyond what the input has there.
    const auto edge_ratio = [&](const std::vector<float>& x) {
        double at_edges = 0, elsewhere = 0;
        std::size_t n_edges = 0, n_else = 0;
        for (std::size_t i = 1; i < n; ++i) {
            const double step = std::abs(double(x[i]) - x[i - 1]);
            if (i % OPUS_FRAME_SAMPLES == 0)
                at_edges += step, ++n_edges;
            else
                elsewhere += step, ++n_else;
        }
        return (at_edges / double(n_edges)) / (elsewhere / double(n_else) + 1e-12);
    };
    // Uses out_delayed, not the shifted copy: the decoder's frames start at multiples of the frame
    // length only before the lag is removed.
    q.edge_click = edge_ratio(out_delayed) / edge_ratio(in);

    // A periodic artefact at the frame rate makes the error's power envelope swing at 50 Hz.
    const auto envelope_line = [&](double hz) {
        // Correlates the squared error with a single frequency, which need not be a whole bin. The
        // sum is not scaled by n because only ratios of it are used.
        std::complex<double> sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double e = double(in[i]) - out[i];
            sum += e * e * std::polar(1.0, -2 * std::numbers::pi * hz * double(i) / SAMPLE_RATE);
        }
        return std::norm(sum);
    };
    const auto line_over_neighbours = [&](double hz) {
        double around = 0;
        // Neighbours start 2 Hz away, so the line's own spread stays out of the average it is
        // compared with.
        for (double off : {-4.0, -3.0, -2.5, -2.0, 2.0, 2.5, 3.0, 4.0})
            around += envelope_line(hz + off) / 8;
        return 10 * std::log10(envelope_line(hz) / (around + 1e-30));
    };
    // For 20 ms frames this is 50 Hz. Blocks of 60 ms repeat at 16.7 Hz, whose third harmonic is
    // also 50 Hz, so a block artefact can raise both figures.
    q.frame_line_db = line_over_neighbours(1000.0 / OPUS_FRAME_MS);
    q.chunk_line_db = line_over_neighbours(1000.0 / CHUNK_MS);
    return q;
}

} // namespace glw::bench
