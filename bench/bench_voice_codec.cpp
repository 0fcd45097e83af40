// Voice through the Opus path against the raw float chunks, without a call: a synthesised
// speech sample (espeak-ng) is cut into the sender's blocks, sent through each path's encoding
// and decoding exactly as a call does it, and what comes out is compared with what went in.
// Printed per path: bytes a second on the wire, segmental SNR, a band spectral distance, the
// clicks at block and frame edges, the frame-rate line in the error, and the cost per block.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <sndfile.h>

#include "base/audio_format.h"
#include "media/link_rate.h"
#include "media/opus_voice.h"
#include "net/packet.h"

using namespace glw;

namespace {

constexpr const char* TEXT =
    "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, "
    "and the shells she sells are surely sea shells. Peter Piper picked a peck of pickled peppers. "
    "How much wood would a woodchuck chuck if a woodchuck could chuck wood?";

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
    std::vector<float> samples(std::size_t(info.frames) * std::size_t(info.channels));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    if (info.samplerate != SAMPLE_RATE || info.channels != 1) return {};
    return samples;
}

// Two voices, male and female, at a talker's level (peak about -6 dBFS), whole blocks only.
std::vector<float> speech_sample(const QString& dir) {
    std::vector<float> all;
    for (const char* voice : {"en", "en+f3"}) {
        const QString wav = dir + "/" + voice + ".wav", wav16 = dir + "/" + voice + "16.wav";
        if (!run("espeak-ng", {"-v", voice, "-s", "150", "-w", wav, TEXT})) return {};
        if (!run("sox", {wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", wav16}))
            return {};
        const std::vector<float> s = read_wav(wav16);
        all.insert(all.end(), s.begin(), s.end());
    }
    float peak = 0;
    for (float v : all)
        peak = std::max(peak, std::abs(v));
    for (float& v : all)
        v *= 0.5f / std::max(peak, 1e-6f);
    all.resize(all.size() / FRAMES_PER_CHUNK * FRAMES_PER_CHUNK);
    return all;
}

// The lag (0..max) at which `out` best matches `in`: the codec's look-ahead.
int best_lag(const std::vector<float>& in, const std::vector<float>& out, int max_lag) {
    int best = 0;
    double best_r = -2;
    const std::size_t n = std::min(in.size(), out.size()) - std::size_t(max_lag);
    for (int lag = 0; lag <= max_lag; ++lag) {
        double ab = 0, bb = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ab += double(in[i]) * out[i + std::size_t(lag)];
            bb += double(out[i + std::size_t(lag)]) * out[i + std::size_t(lag)];
        }
        const double r = ab / std::sqrt(bb + 1e-12);
        if (r > best_r) best_r = r, best = lag;
    }
    return best;
}

struct Quality {
    double seg_snr_db = 0;       // 20 ms frames with speech, each clamped to -10..35 dB
    double spectral_dist_db = 0; // mean |dB| difference over 18 bands, 100 Hz to 7.6 kHz
    double edge_click = 0;       // mean |step| at block and frame edges / elsewhere, out ÷ in
    double frame_line_db = 0;    // the error's power envelope at 50 Hz over its neighbourhood
    double chunk_line_db = 0;    // the same at the block rate, 16.7 Hz
};

// Band energies of one 20 ms frame (Hann window), by a plain DFT on a table.
std::vector<double> band_energies(const float* x) {
    constexpr int N = OPUS_FRAME_SAMPLES;
    struct Tables {
        std::vector<double> edges, window;
        std::vector<std::complex<double>> twiddle; // e^(-2 pi i m / N)
    };
    static const Tables t = [] {
        Tables t;
        for (double f = 100; f < 7700; f *= 1.28)
            t.edges.push_back(f);
        for (int n = 0; n < N; ++n) {
            t.window.push_back(0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / (N - 1)));
            t.twiddle.push_back(std::polar(1.0, -2 * std::numbers::pi * n / N));
        }
        return t;
    }();
    std::vector<double> bands(t.edges.size() - 1, 1e-10);
    for (int k = 1; k < N / 2; ++k) {
        const double f = double(k) * SAMPLE_RATE / N;
        std::complex<double> sum = 0;
        for (int n = 0; n < N; ++n)
            sum += t.window[std::size_t(n)] * double(x[n]) * t.twiddle[std::size_t((k * n) % N)];
        for (std::size_t b = 0; b + 1 < t.edges.size(); ++b)
            if (f >= t.edges[b] && f < t.edges[b + 1]) bands[b] += std::norm(sum);
    }
    return bands;
}

Quality compare(const std::vector<float>& in, const std::vector<float>& out_delayed, int lag) {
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
    q.edge_click = edge_ratio(out_delayed) / edge_ratio(in);

    // A periodic artefact at the frame rate makes the error's power envelope swing at 50 Hz.
    const auto envelope_line = [&](double hz) {
        std::complex<double> sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double e = double(in[i]) - out[i];
            sum += e * e * std::polar(1.0, -2 * std::numbers::pi * hz * double(i) / SAMPLE_RATE);
        }
        return std::norm(sum);
    };
    const auto line_over_neighbours = [&](double hz) {
        double around = 0;
        for (double off : {-4.0, -3.0, -2.5, -2.0, 2.0, 2.5, 3.0, 4.0})
            around += envelope_line(hz + off) / 8;
        return 10 * std::log10(envelope_line(hz) / (around + 1e-30));
    };
    q.frame_line_db = line_over_neighbours(1000.0 / OPUS_FRAME_MS);
    q.chunk_line_db = line_over_neighbours(1000.0 / CHUNK_MS);
    return q;
}

void print(const char* name, double bytes_per_s, double raw_bytes_per_s, const Quality& q, double cost_ms) {
    std::printf(
        "%-26s %7.0f B/s (%5.1f kbit/s, %.3f x raw)  segSNR %5.1f dB  spectral distance %5.2f dB  "
        "edge steps %.2f x input's  error lines 50 Hz %+5.1f dB, 16.7 Hz %+5.1f dB  %.3f ms a block\n",
        name, bytes_per_s, bytes_per_s * 8 / 1000, bytes_per_s / raw_bytes_per_s, q.seg_snr_db,
        q.spectral_dist_db, q.edge_click, q.frame_line_db, q.chunk_line_db, cost_ms);
}

void table(const char* label, double value, double baseline, const char* target) {
    std::printf("TABLE\tbench_voice_codec\t%s\t%.4g\t%.4g\t-\t%s\n", label, value, baseline, target);
}

struct OpusRun {
    std::vector<float> decoded;
    double bytes_per_s = 0;
    double cost_ms = 0;
};

// Every `late_every`-th block arrives too late to play: concealed, or silence, in its place.
// The late block is still decoded once it comes, so the decoder stays in step, but it is not
// played: the player's trim would take the delay it added back out.
OpusRun through_opus(const std::vector<float>& speech, int bps, int late_every = 0, bool conceal = true) {
    OpusVoiceEncoder encoder(bps);
    OpusVoiceDecoder decoder;
    OpusRun r;
    qsizetype bytes = 0;
    const std::size_t blocks = speech.size() / FRAMES_PER_CHUNK;
    std::vector<float> out(OpusVoiceDecoder::MAX_CHUNK_SAMPLES);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < blocks; ++b) {
        QByteArray payload;
        encoder.append_block(payload, speech.data() + b * FRAMES_PER_CHUNK);
        bytes += payload.size();
        if (late_every && b % std::size_t(late_every) == std::size_t(late_every - 1)) {
            if (!conceal || !decoder.conceal(out.data(), FRAMES_PER_CHUNK))
                std::fill(out.begin(), out.begin() + FRAMES_PER_CHUNK, 0.0f);
            r.decoded.insert(r.decoded.end(), out.begin(), out.begin() + FRAMES_PER_CHUNK);
            walk_media_payload(payload, [&](char, QByteArrayView data) {
                OpusChunk chunk;
                if (parse_opus_chunk(data, chunk) == OpusChunkCheck::Ok)
                    decoder.decode_chunk(chunk, out.data());
            });
            continue;
        }
        walk_media_payload(payload, [&](char, QByteArrayView data) {
            OpusChunk chunk;
            if (parse_opus_chunk(data, chunk) != OpusChunkCheck::Ok) return;
            const int n = decoder.decode_chunk(chunk, out.data());
            r.decoded.insert(r.decoded.end(), out.begin(), out.begin() + n);
        });
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cost_ms = s * 1000 / double(blocks);
    r.bytes_per_s = double(bytes) / (double(speech.size()) / SAMPLE_RATE);
    r.decoded.resize(r.decoded.size() + 400, 0.0f); // room for the look-ahead's shift
    return r;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const std::vector<float> speech = speech_sample(dir.path());
    if (speech.size() < std::size_t(SAMPLE_RATE)) {
        std::fprintf(stderr, "no speech sample (espeak-ng and sox are needed)\n");
        return 1;
    }
    const double seconds = double(speech.size()) / SAMPLE_RATE;
    std::printf("Speech: espeak-ng, two voices, %.1f s at 16 kHz, peak -6 dBFS\n", seconds);

    // The raw path as a call sends it: each block its own chunk of float samples, bit for bit.
    qsizetype raw_bytes = 0;
    std::vector<float> raw_out;
    const auto raw_start = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < speech.size() / FRAMES_PER_CHUNK; ++b) {
        QByteArray payload;
        append_media_chunk(
            payload, AUDIO_TAG,
            QByteArrayView(reinterpret_cast<const char*>(speech.data() + b * FRAMES_PER_CHUNK), CHUNK_BYTES));
        raw_bytes += payload.size();
        walk_media_payload(payload, [&](char, QByteArrayView data) {
            const auto* f = reinterpret_cast<const float*>(data.data());
            raw_out.insert(raw_out.end(), f, f + data.size() / 4);
        });
    }
    const double raw_cost =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - raw_start).count() * 1000 /
        double(speech.size() / FRAMES_PER_CHUNK);
    const double raw_bps = double(raw_bytes) / seconds;
    raw_out.resize(raw_out.size() + 400, 0.0f);
    const Quality raw_q = compare(speech, raw_out, 0);
    print("raw float chunks", raw_bps, raw_bps, raw_q, raw_cost);

    Quality top;
    double top_bps = 0;
    for (const LinkRung& rung : LINK_LADDER) {
        const OpusRun r = through_opus(speech, rung.opus_bps);
        const Quality q = compare(speech, r.decoded, best_lag(speech, r.decoded, 400));
        char name[64];
        std::snprintf(name, sizeof name, "Opus %d kbit/s", rung.opus_bps / 1000);
        print(name, r.bytes_per_s, raw_bps, q, r.cost_ms);
        if (rung.opus_bps == DEFAULT_OPUS_BPS) top = q, top_bps = r.bytes_per_s;
    }

    // One block in 25 (4 %) too late to play, at the top rate: what the listener gets instead.
    const OpusRun concealed = through_opus(speech, DEFAULT_OPUS_BPS, 25, true);
    const OpusRun silenced = through_opus(speech, DEFAULT_OPUS_BPS, 25, false);
    const int lag = best_lag(speech, through_opus(speech, DEFAULT_OPUS_BPS).decoded, 400);
    // Measured over the late blocks alone, each taken with the codec's delay.
    const auto late_only = [&](const std::vector<float>& x, int shift) {
        std::vector<float> out;
        for (std::size_t b = 24; (b + 1) * FRAMES_PER_CHUNK + std::size_t(shift) <= x.size(); b += 25)
            out.insert(out.end(), x.begin() + std::ptrdiff_t(b * FRAMES_PER_CHUNK) + shift,
                       x.begin() + std::ptrdiff_t((b + 1) * FRAMES_PER_CHUNK) + shift);
        return out;
    };
    const std::vector<float> late_in = late_only(speech, 0);
    std::vector<float> late_plc = late_only(concealed.decoded, lag),
                       late_silence = late_only(silenced.decoded, lag);
    late_plc.resize(late_plc.size() + 400, 0.0f);
    late_silence.resize(late_silence.size() + 400, 0.0f);
    const Quality cq = compare(late_in, late_plc, 0);
    const Quality sq = compare(late_in, late_silence, 0);
    std::printf("Late blocks alone (one in 25, Opus 32 kbit/s), what plays in their place:\n");
    print("  concealment", concealed.bytes_per_s, raw_bps, cq, concealed.cost_ms);
    print("  silence", silenced.bytes_per_s, raw_bps, sq, silenced.cost_ms);
    std::printf("Codec delay (look-ahead) found by correlation: %d samples (%.1f ms)\n", lag,
                lag * 1000.0 / SAMPLE_RATE);
    std::printf("The raw path is bit for bit: its distances are 0 and its SNR the clamp; the 16 kHz "
                "component of the issue exists only after a device's 48 kHz resampling and is not "
                "measured here.\n");

    table("audio bytes/s, Opus 32 kbit/s vs raw", top_bps, raw_bps, "<= 0.08 x");
    table("spectral distance dB, Opus 32 kbit/s (raw 0)", top.spectral_dist_db, raw_q.spectral_dist_db,
          "low");
    table("edge steps vs input's, Opus 32 kbit/s", top.edge_click, raw_q.edge_click, "~1");
    table("spectral distance dB with 4 % late blocks: PLC vs silence", cq.spectral_dist_db,
          sq.spectral_dist_db, "lower");
    return 0;
}
