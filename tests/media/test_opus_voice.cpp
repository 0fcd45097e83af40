// Opus voice between our own peers: the chunk format's bounds, what the codec keeps of a voice,
// how gaps and bad frames are filled, and the rule that trades bitrate for a slow link.
#include <cmath>
#include <numbers>
#include <vector>

#include "media/link_rate.h"
#include "media/opus_voice.h"
#include "net/packet.h"
#include "support/test_main.h"

using namespace glw;

namespace {

// A voiced sound: a 140 Hz buzz with falling harmonics, its loudness swinging at 3 Hz as
// syllables do. Opus is built for this, and a sine alone would miss its voice model.
std::vector<float> voice_like(int samples, double phase = 0) {
    std::vector<float> out(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const double t = double(i) / SAMPLE_RATE + phase;
        double v = 0;
        for (int h = 1; h <= 12; ++h)
            v += std::sin(2 * std::numbers::pi * 140.0 * h * t) / h;
        out[std::size_t(i)] = float(0.12 * v * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3.0 * t)));
    }
    return out;
}

double energy(const float* x, int n) {
    double e = 0;
    for (int i = 0; i < n; ++i)
        e += double(x[i]) * x[i];
    return e;
}

// The best normalised correlation of b against a within +-max_lag samples: the codec delays
// what it decodes by its look-ahead.
double best_correlation(const std::vector<float>& a, const std::vector<float>& b, int from, int length,
                        int max_lag) {
    double best = -1;
    for (int lag = 0; lag <= max_lag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (int i = from; i < from + length; ++i) {
            ab += double(a[std::size_t(i)]) * b[std::size_t(i + lag)];
            aa += double(a[std::size_t(i)]) * a[std::size_t(i)];
            bb += double(b[std::size_t(i + lag)]) * b[std::size_t(i + lag)];
        }
        best = std::max(best, ab / std::sqrt(aa * bb + 1e-12));
    }
    return best;
}

// The chunks of `blocks` blocks of voice, each as its chunk data.
std::vector<QByteArray> encode_blocks(OpusVoiceEncoder& encoder, const std::vector<float>& voice,
                                      int blocks) {
    std::vector<QByteArray> chunks;
    for (int b = 0; b < blocks; ++b) {
        QByteArray payload;
        if (!encoder.append_block(payload, voice.data() + b * FRAMES_PER_CHUNK)) return {};
        walk_media_payload(payload, [&](char tag, QByteArrayView data) {
            if (tag == OPUS_TAG) chunks.push_back(data.toByteArray());
        });
    }
    return chunks;
}

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

} // namespace

Q_DECLARE_METATYPE(OpusChunkCheck)
Q_DECLARE_METATYPE(std::vector<std::int64_t>)

class TestOpusVoice : public QObject {
    Q_OBJECT

private slots:
    // Every way chunk data from a peer can be malformed is refused whole, and `into` is left alone.
    void parse_chunk_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<OpusChunkCheck>("check");
        QTest::addColumn<int>("count");
        QTest::newRow("two frames") << bytes({1, 0x12, 0x34, 2, 3, 7, 7, 7, 1, 9}) << OpusChunkCheck::Ok << 2;
        QTest::newRow("empty") << QByteArray() << OpusChunkCheck::TooShort << 0;
        QTest::newRow("header cut") << bytes({1, 0, 0}) << OpusChunkCheck::TooShort << 0;
        QTest::newRow("version 2") << bytes({2, 0, 0, 1, 1, 5}) << OpusChunkCheck::BadVersion << 0;
        QTest::newRow("no frames") << bytes({1, 0, 0, 0}) << OpusChunkCheck::BadCount << 0;
        QTest::newRow("seven frames")
            << bytes({1, 0, 0, 7, 1, 5, 1, 5, 1, 5, 1, 5, 1, 5, 1, 5, 1, 5}) << OpusChunkCheck::BadCount << 0;
        QTest::newRow("frame of 0 bytes") << bytes({1, 0, 0, 2, 1, 5, 0}) << OpusChunkCheck::BadFrame << 0;
        QTest::newRow("length byte missing") << bytes({1, 0, 0, 2, 1, 5}) << OpusChunkCheck::Truncated << 0;
        QTest::newRow("frame runs past the end")
            << bytes({1, 0, 0, 1, 4, 5, 5}) << OpusChunkCheck::Truncated << 0;
        QTest::newRow("trailing byte") << bytes({1, 0, 0, 1, 1, 5, 9}) << OpusChunkCheck::Trailing << 0;
    }
    void parse_chunk() {
        QFETCH(QByteArray, data);
        QFETCH(OpusChunkCheck, check);
        QFETCH(int, count);
        OpusChunk chunk;
        chunk.first_seq = 77;
        QCOMPARE(parse_opus_chunk(data, chunk), check);
        if (check != OpusChunkCheck::Ok) {
            QCOMPARE(chunk.first_seq, std::uint16_t(77));
            QCOMPARE(chunk.count, 0);
            return;
        }
        QCOMPARE(chunk.first_seq, std::uint16_t(0x1234));
        QCOMPARE(chunk.count, count);
        QCOMPARE(chunk.frames[0].toByteArray(), QByteArray("\x07\x07\x07"));
        QCOMPARE(chunk.frames[1].toByteArray(), QByteArray("\x09"));
    }

    // The writer refuses what the reader would, and what it writes reads back; its largest
    // chunk is the bound.
    void build_chunk() {
        const QByteArray big(MAX_OPUS_FRAME_BYTES, 'x');
        std::vector<QByteArrayView> frames(MAX_OPUS_CHUNK_FRAMES + 1, QByteArrayView(big));
        QByteArray out;
        QVERIFY(!append_opus_chunk_data(out, 1, frames.data(), 0));
        QVERIFY(!append_opus_chunk_data(out, 1, frames.data(), MAX_OPUS_CHUNK_FRAMES + 1));
        const QByteArray too_big(MAX_OPUS_FRAME_BYTES + 1, 'x');
        const QByteArrayView with_too_big[] = {big, too_big};
        QVERIFY(!append_opus_chunk_data(out, 1, with_too_big, 2));
        const QByteArrayView with_empty[] = {big, QByteArrayView()};
        QVERIFY(!append_opus_chunk_data(out, 1, with_empty, 2));
        QVERIFY(out.isEmpty());

        QVERIFY(append_opus_chunk_data(out, 0xFFFF, frames.data(), MAX_OPUS_CHUNK_FRAMES));
        QCOMPARE(out.size(), MAX_OPUS_CHUNK_BYTES);
        OpusChunk chunk;
        QCOMPARE(parse_opus_chunk(out, chunk), OpusChunkCheck::Ok);
        QCOMPARE(chunk.first_seq, std::uint16_t(0xFFFF));
        QCOMPARE(chunk.count, MAX_OPUS_CHUNK_FRAMES);
        for (int i = 0; i < chunk.count; ++i)
            QCOMPARE(chunk.frames[std::size_t(i)].toByteArray(), big);
    }

    // A voice through the codec at each rung's bitrate: the bytes stay near the bitrate asked
    // (chunk headers included), and what is decoded is the same voice, delayed by the codec.
    void round_trip_data() {
        QTest::addColumn<int>("bps");
        QTest::addColumn<double>("min_correlation");
        QTest::newRow("32 kbit/s") << 32000 << 0.75;
        QTest::newRow("24 kbit/s") << 24000 << 0.75;
        QTest::newRow("12 kbit/s") << 12000 << 0.6;
    }
    void round_trip() {
        QFETCH(int, bps);
        QFETCH(double, min_correlation);
        constexpr int BLOCKS = 50; // 3 s
        const std::vector<float> voice = voice_like(BLOCKS * FRAMES_PER_CHUNK);
        OpusVoiceEncoder encoder(bps);
        QVERIFY2(encoder.ok(), qPrintable(encoder.error()));
        QCOMPARE(encoder.bitrate(), bps);
        const std::vector<QByteArray> chunks = encode_blocks(encoder, voice, BLOCKS);
        QCOMPARE(int(chunks.size()), BLOCKS);
        QCOMPARE(encoder.next_seq(), std::uint16_t(BLOCKS * OPUS_FRAMES_PER_BLOCK));

        qsizetype wire = 0;
        OpusVoiceDecoder decoder;
        QVERIFY(decoder.ok());
        std::vector<float> decoded;
        std::vector<float> out(OpusVoiceDecoder::MAX_CHUNK_SAMPLES);
        for (const QByteArray& data : chunks) {
            wire += 5 + data.size();
            OpusChunk chunk;
            QCOMPARE(parse_opus_chunk(data, chunk), OpusChunkCheck::Ok);
            QCOMPARE(chunk.count, OPUS_FRAMES_PER_BLOCK);
            QCOMPARE(decoder.decode_chunk(chunk, out.data()), FRAMES_PER_CHUNK);
            decoded.insert(decoded.end(), out.begin(), out.begin() + FRAMES_PER_CHUNK);
        }
        const double seconds = double(BLOCKS) * CHUNK_MS / 1000.0;
        const double wire_bps = double(wire) * 8 / seconds;
        QVERIFY2(wire_bps < bps * 1.15, qPrintable(QString::number(wire_bps)));
        QVERIFY2(wire_bps > bps * 0.5, qPrintable(QString::number(wire_bps)));
        QCOMPARE(decoder.frames_decoded, std::uint64_t(BLOCKS * OPUS_FRAMES_PER_BLOCK));
        QCOMPARE(decoder.frames_concealed, std::uint64_t(0));

        // Past the first half second, where the codec settles.
        const int from = SAMPLE_RATE / 2, length = SAMPLE_RATE * 2;
        const double r = best_correlation(voice, decoded, from, length, 400);
        QVERIFY2(r >= min_correlation, qPrintable(QString::number(r)));
        const double level_db =
            10 * std::log10(energy(decoded.data() + from, length) / energy(voice.data() + from, length));
        QVERIFY2(std::abs(level_db) < 2.0, qPrintable(QString::number(level_db)));
    }

    // Frames missing between two chunks are filled so that time keeps: the last one from the
    // next frame's in-band FEC, the others by concealment; a jump beyond the bound is a new
    // start, and frames that do not decode (garbage, a 40 ms frame) are concealed in place.
    void gaps_and_bad_frames_data() {
        QTest::addColumn<int>("skipped_blocks");
        QTest::addColumn<bool>("garbage");
        QTest::addColumn<int>("expected_samples");
        QTest::addColumn<int>("recovered");
        QTest::addColumn<int>("concealed");
        QTest::newRow("no gap") << 0 << false << FRAMES_PER_CHUNK << 0 << 0;
        // One block skipped is three frames: two concealed, one from FEC.
        QTest::newRow("one block gap") << 1 << false << FRAMES_PER_CHUNK + 3 * OPUS_FRAME_SAMPLES << 1 << 2;
        QTest::newRow("two blocks: a new start") << 2 << false << FRAMES_PER_CHUNK << 0 << 0;
        QTest::newRow("garbage frames") << 0 << true << FRAMES_PER_CHUNK << 0 << 3;
    }
    void gaps_and_bad_frames() {
        QFETCH(int, skipped_blocks);
        QFETCH(bool, garbage);
        QFETCH(int, expected_samples);
        QFETCH(int, recovered);
        QFETCH(int, concealed);
        const std::vector<float> voice = voice_like(12 * FRAMES_PER_CHUNK);
        OpusVoiceEncoder encoder;
        const std::vector<QByteArray> chunks = encode_blocks(encoder, voice, 12);
        OpusVoiceDecoder decoder;
        std::vector<float> out(OpusVoiceDecoder::MAX_CHUNK_SAMPLES);
        OpusChunk chunk;
        for (int b = 0; b < 8; ++b) {
            QCOMPARE(parse_opus_chunk(chunks[std::size_t(b)], chunk), OpusChunkCheck::Ok);
            QCOMPARE(decoder.decode_chunk(chunk, out.data()), FRAMES_PER_CHUNK);
        }
        const std::uint64_t decoded_before = decoder.frames_decoded;
        QByteArray next = chunks[std::size_t(8 + skipped_blocks)];
        if (garbage) {
            // A 40 ms SILK frame's TOC byte, then noise; a frame count of 63 with nothing behind it.
            const QByteArray forty_ms = bytes({0x50, 1, 2, 3, 4, 5});
            const QByteArrayView frames[] = {forty_ms, QByteArrayView("\xFF\xFF\xFF\xFF"), forty_ms};
            next.clear();
            QVERIFY(append_opus_chunk_data(next, std::uint16_t(8 * OPUS_FRAMES_PER_BLOCK), frames, 3));
        }
        QCOMPARE(parse_opus_chunk(next, chunk), OpusChunkCheck::Ok);
        std::fill(out.begin(), out.end(), 9.0f);
        QCOMPARE(decoder.decode_chunk(chunk, out.data()), expected_samples);
        for (int i = 0; i < expected_samples; ++i)
            QVERIFY(std::abs(out[std::size_t(i)]) <= 1.5f);
        QCOMPARE(out[std::size_t(expected_samples)], 9.0f); // nothing beyond what it counts
        QCOMPARE(decoder.frames_recovered, std::uint64_t(recovered));
        QCOMPARE(decoder.frames_concealed, std::uint64_t(concealed));
        QCOMPARE(decoder.frames_decoded - decoded_before, std::uint64_t(garbage ? 0 : 3));
        // The voice goes on: the block after decodes whole.
        QCOMPARE(parse_opus_chunk(chunks[std::size_t(9 + skipped_blocks)], chunk), OpusChunkCheck::Ok);
        QCOMPARE(decoder.decode_chunk(chunk, out.data()), FRAMES_PER_CHUNK);
        const float* sent = voice.data() + (9 + skipped_blocks) * FRAMES_PER_CHUNK;
        QVERIFY(energy(out.data(), FRAMES_PER_CHUNK) > 0.3 * energy(sent, FRAMES_PER_CHUNK));
    }

    // Concealment continues the voice for a late block and fades as it goes on; before any
    // frame there is nothing to continue.
    void concealment() {
        OpusVoiceDecoder decoder;
        std::vector<float> out(FRAMES_PER_CHUNK, 9.0f);
        QVERIFY(!decoder.conceal(out.data(), FRAMES_PER_CHUNK));
        QCOMPARE(out[0], 9.0f);
        const std::vector<float> voice = voice_like(10 * FRAMES_PER_CHUNK);
        OpusVoiceEncoder encoder;
        std::vector<float> decoded(OpusVoiceDecoder::MAX_CHUNK_SAMPLES);
        for (const QByteArray& data : encode_blocks(encoder, voice, 10)) {
            OpusChunk chunk;
            QCOMPARE(parse_opus_chunk(data, chunk), OpusChunkCheck::Ok);
            decoder.decode_chunk(chunk, decoded.data());
        }
        // The first 20 ms of a late block against the last 20 ms that arrived.
        const double last =
            energy(decoded.data() + FRAMES_PER_CHUNK - OPUS_FRAME_SAMPLES, OPUS_FRAME_SAMPLES);
        QVERIFY(decoder.conceal(out.data(), FRAMES_PER_CHUNK));
        const double first_late = energy(out.data(), OPUS_FRAME_SAMPLES);
        QVERIFY2(first_late > 0.3 * last, qPrintable(QString("%1 vs %2").arg(first_late).arg(last)));
        double later = 0;
        for (int i = 0; i < 3; ++i) {
            QVERIFY(decoder.conceal(out.data(), FRAMES_PER_CHUNK));
            later = energy(out.data(), OPUS_FRAME_SAMPLES);
        }
        QVERIFY2(later < 0.5 * first_late, qPrintable(QString("%1 vs %2").arg(later).arg(first_late)));
        QCOMPARE(decoder.frames_concealed, std::uint64_t(4 * OPUS_FRAMES_PER_BLOCK));
        decoder.reset();
        QVERIFY(!decoder.conceal(out.data(), FRAMES_PER_CHUNK));
    }

    // The link rule over a run of send-queue readings: the rung it ends on, whether the last
    // pass may send a frame, and after how many passes it first stepped down (-1: never).
    void link_rate_data() {
        QTest::addColumn<std::vector<std::int64_t>>("queued");
        QTest::addColumn<int>("rung");
        QTest::addColumn<bool>("send_frame");
        QTest::addColumn<int>("first_down");
        const auto repeat = [](std::int64_t v, int n) {
            return std::vector<std::int64_t>(std::size_t(n), v);
        };
        const auto rising = [](std::int64_t from, std::int64_t step, int n) {
            std::vector<std::int64_t> out;
            for (int i = 0; i < n; ++i)
                out.push_back(from + step * i);
            return out;
        };
        const auto join = [](std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        constexpr std::int64_t HELD = LinkRateState::FRAME_GATE_BYTES + 1;
        QTest::newRow("idle link") << repeat(0, 200) << 0 << true << -1;
        QTest::newRow("unreadable queue") << repeat(-1, 50) << 0 << true << -1;
        QTest::newRow("queue up to the gate") << rising(0, 40, 103) << 0 << true << -1;
        // A large frame on a fast link: above the gate for a moment only.
        QTest::newRow("held back twice, then clear")
            << join(repeat(HELD, 2), repeat(0, 10)) << 0 << true << -1;
        QTest::newRow("held back three passes: a rung down") << repeat(HELD, 3) << 1 << false << 2;
        QTest::newRow("held back while it lasts, a rung every three passes")
            << repeat(50000, 7) << 2 << false << 2;
        QTest::newRow("long backlog stops at the last rung") << repeat(50000, 200) << 5 << false << 2;
        QTest::newRow("held back, then clear 2 s: stays down")
            << join(repeat(HELD, 6), repeat(0, 30)) << 2 << true << 2;
        QTest::newRow("held back, then clear 3 s: one up")
            << join(repeat(HELD, 6), repeat(0, 45)) << 1 << true << 2;
        QTest::newRow("a frame held back restarts the count")
            << join(join(repeat(HELD, 6), repeat(0, 40)), join({HELD}, repeat(0, 40))) << 2 << true << 2;
        QTest::newRow("clear long: back at the top")
            << join(repeat(HELD, 6), repeat(0, 200)) << 0 << true << 2;
    }
    void link_rate() {
        QFETCH(std::vector<std::int64_t>, queued);
        QFETCH(int, rung);
        QFETCH(bool, send_frame);
        QFETCH(int, first_down);
        LinkRateState state;
        int down_at = -1;
        for (std::size_t i = 0; i < queued.size(); ++i) {
            const int before = state.rung;
            state = adapt_link_rate(state, queued[i]);
            QVERIFY(std::abs(state.rung - before) <= 1);
            if (down_at < 0 && state.rung > before) down_at = int(i);
        }
        QCOMPARE(state.rung, rung);
        QCOMPARE(state.send_frame, send_frame);
        QCOMPARE(down_at, first_down);
        QCOMPARE(state.current().opus_bps, LINK_LADDER[std::size_t(rung)].opus_bps);
    }
};

GLW_TEST_MAIN(TestOpusVoice)
#include "test_opus_voice.moc"
