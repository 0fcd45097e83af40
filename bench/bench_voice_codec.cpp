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
#include <QTemporaryDir>

#include "base/audio_format.h"
#include "media/link_rate.h"
#include "media/opus_voice.h"
#include "net/packet.h"
#include "voice_quality.h"

using namespace glw;
using namespace glw::bench;

namespace {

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
