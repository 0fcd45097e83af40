// The player with a peer's Opus voice, driven through its callback with a plain buffer: the
// chunks decode into the same queue as raw ones, a late block is concealed rather than silent,
// and a raw peer's late block stays silent.
#include <cmath>
#include <numbers>
#include <vector>

#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/opus_voice.h"
#include "net/packet.h"
#include "support/test_main.h"

using namespace glw;

namespace {

std::vector<float> voice_like(int samples) {
    std::vector<float> out(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const double t = double(i) / SAMPLE_RATE;
        double v = 0;
        for (int h = 1; h <= 10; ++h)
            v += std::sin(2 * std::numbers::pi * 150.0 * h * t) / h;
        out[std::size_t(i)] = float(0.1 * v);
    }
    return out;
}

std::vector<QByteArray> opus_chunks(const std::vector<float>& voice) {
    OpusVoiceEncoder encoder;
    std::vector<QByteArray> chunks;
    for (std::size_t at = 0; at + FRAMES_PER_CHUNK <= voice.size(); at += FRAMES_PER_CHUNK) {
        QByteArray payload;
        if (!encoder.append_block(payload, voice.data() + at)) return {};
        walk_media_payload(payload, [&](char, QByteArrayView data) { chunks.push_back(data.toByteArray()); });
    }
    return chunks;
}

double energy(const std::vector<float>& x) {
    double e = 0;
    for (float v : x)
        e += double(v) * v;
    return e;
}

} // namespace

class TestOpusPlayback : public QObject {
    Q_OBJECT

private slots:
    void opus_chunks_play_and_late_blocks_are_concealed() {
        const std::vector<float> voice = voice_like(12 * FRAMES_PER_CHUNK);
        const std::vector<QByteArray> chunks = opus_chunks(voice);
        QCOMPARE(int(chunks.size()), 12);
        AudioPlayback player(NO_SPEAKER);
        // The fixed queue's take-only-at-four rule makes the moment a block is late exact.
        player.playout = PlayoutMode::Fixed;
        for (int i = 0; i < 8; ++i)
            QVERIFY(player.add_opus(chunks[std::size_t(i)]));
        QCOMPARE(player.queued_blocks(), std::size_t(8));

        // What the peer's own decoder makes of the same chunks is what is played, bit for bit.
        OpusVoiceDecoder reference;
        std::vector<float> expected(OpusVoiceDecoder::MAX_CHUNK_SAMPLES);
        std::vector<float> out(FRAMES_PER_CHUNK);
        for (int i = 0; i < 5; ++i) {
            OpusChunk chunk;
            QCOMPARE(parse_opus_chunk(chunks[std::size_t(i)], chunk), OpusChunkCheck::Ok);
            QCOMPARE(reference.decode_chunk(chunk, expected.data()), FRAMES_PER_CHUNK);
            player.output_callback(out.data(), FRAMES_PER_CHUNK);
            QCOMPARE(std::vector<float>(expected.begin(), expected.begin() + FRAMES_PER_CHUNK), out);
        }
        QCOMPARE(player.blocks_played.load(), std::uint64_t(5));

        // Three left, fewer than a block is taken at: the next is late, and concealed.
        player.output_callback(out.data(), FRAMES_PER_CHUNK);
        QCOMPARE(player.blocks_concealed.load(), std::uint64_t(1));
        QVERIFY2(energy(out) > 0.05 * energy(voice) / 12, qPrintable(QString::number(energy(out))));
        QCOMPARE(player.blocks_played.load(), std::uint64_t(5));
        // Concealment stops after a few blocks; then silence until the queue fills again.
        for (int i = 0; i < 4; ++i)
            player.output_callback(out.data(), FRAMES_PER_CHUNK);
        QCOMPARE(player.blocks_concealed.load(), std::uint64_t(3));
        QCOMPARE(energy(out), 0.0);

        // The late chunks arrive and play on from the queue.
        for (int i = 8; i < 12; ++i)
            QVERIFY(player.add_opus(chunks[std::size_t(i)]));
        player.output_callback(out.data(), FRAMES_PER_CHUNK);
        QCOMPARE(player.blocks_played.load(), std::uint64_t(6));
        QVERIFY(energy(out) > 0.1 * energy(voice) / 12);
    }

    // The adaptive queue takes each 20 ms frame as a block of its own: what the device gets is
    // the peer's decoder output, frame by frame and in order, and the first frame that finds
    // nothing queued is concealed.
    void adaptive_queue_plays_frames_and_conceals_the_first_missing_one() {
        const std::vector<float> voice = voice_like(4 * FRAMES_PER_CHUNK);
        const std::vector<QByteArray> chunks = opus_chunks(voice);
        QCOMPARE(int(chunks.size()), 4);
        OpusVoiceDecoder reference;
        std::vector<float> expected;
        std::vector<float> decoded(OpusVoiceDecoder::MAX_CHUNK_SAMPLES);
        for (const QByteArray& chunk : chunks) {
            OpusChunk parsed;
            QCOMPARE(parse_opus_chunk(chunk, parsed), OpusChunkCheck::Ok);
            const int n = reference.decode_chunk(parsed, decoded.data());
            expected.insert(expected.end(), decoded.begin(), decoded.begin() + n);
        }
        AudioPlayback player(NO_SPEAKER);
        QCOMPARE(player.playout, PlayoutMode::Adaptive);
        for (const QByteArray& chunk : chunks)
            QVERIFY(player.add_opus(chunk));
        std::vector<float> played;
        std::vector<float> out(OPUS_FRAME_SAMPLES);
        for (int i = 0; i < 40 && player.blocks_played.load() < 12; ++i) {
            player.output_callback(out.data(), OPUS_FRAME_SAMPLES);
            if (player.blocks_played.load() > 0) played.insert(played.end(), out.begin(), out.end());
        }
        QCOMPARE(player.blocks_played.load(), std::uint64_t(4 * OPUS_FRAMES_PER_BLOCK));
        QCOMPARE(player.blocks_concealed.load(), std::uint64_t(0));
        QCOMPARE(played, expected);
        player.output_callback(out.data(), OPUS_FRAME_SAMPLES);
        QCOMPARE(player.blocks_concealed.load(), std::uint64_t(1));
        QVERIFY2(energy(out) > 0.05 * energy(voice) / 12, qPrintable(QString::number(energy(out))));
    }

    // The speaker volume scales every block the device gets, the concealed ones included, in
    // both queues; the played level is the voice before the volume. A player at full volume fed
    // the same chunks is the reference, since decoding and concealment are deterministic.
    void volume_applies_to_played_and_concealed_blocks_data() {
        QTest::addColumn<PlayoutMode>("mode");
        QTest::newRow("fixed") << PlayoutMode::Fixed;
        QTest::newRow("adaptive") << PlayoutMode::Adaptive;
    }
    void volume_applies_to_played_and_concealed_blocks() {
        QFETCH(PlayoutMode, mode);
        const std::vector<QByteArray> chunks = opus_chunks(voice_like(8 * FRAMES_PER_CHUNK));
        QCOMPARE(int(chunks.size()), 8);
        constexpr float GAIN = 0.25f;
        AudioPlayback full(NO_SPEAKER);
        AudioPlayback quiet(NO_SPEAKER);
        quiet.volume = GAIN;
        for (AudioPlayback* player : {&full, &quiet}) {
            player->playout = mode;
            for (const QByteArray& chunk : chunks)
                QVERIFY(player->add_opus(chunk));
        }
        std::vector<float> reference(FRAMES_PER_CHUNK);
        std::vector<float> out(FRAMES_PER_CHUNK);
        int loud_blocks = 0;
        for (int i = 0; i < 10; ++i) {
            full.output_callback(reference.data(), FRAMES_PER_CHUNK);
            quiet.output_callback(out.data(), FRAMES_PER_CHUNK);
            for (std::size_t k = 0; k < out.size(); ++k)
                QVERIFY2(out[k] == reference[k] * GAIN,
                         qPrintable(QStringLiteral("block %1 sample %2: %3 vs %4")
                                        .arg(i)
                                        .arg(k)
                                        .arg(out[k])
                                        .arg(reference[k])));
            QCOMPARE(quiet.played_level.load(), full.played_level.load());
            if (energy(reference) > 0) ++loud_blocks;
        }
        QVERIFY(full.blocks_played.load() >= 4);
        QVERIFY(quiet.blocks_concealed.load() >= 1);
        QCOMPARE(quiet.blocks_concealed.load(), full.blocks_concealed.load());
        // Concealment reaches the device too: more of it sounds than the received blocks fill.
        const int block_frames = mode == PlayoutMode::Fixed ? FRAMES_PER_CHUNK : OPUS_FRAME_SAMPLES;
        QVERIFY(loud_blocks * FRAMES_PER_CHUNK > int(full.blocks_played.load()) * block_frames);
    }

    // Malformed chunks are refused before they reach the queue; a raw peer's late block is
    // silence, as it always was.
    void refusals_and_raw_peers() {
        AudioPlayback player(NO_SPEAKER);
        player.playout = PlayoutMode::Fixed;
        QVERIFY(!player.add_opus(QByteArray()));
        QVERIFY(!player.add_opus(QByteArray("\x01\x00\x00\x01\x05", 5)));
        QCOMPARE(player.queued_blocks(), std::size_t(0));

        const std::vector<float> voice = voice_like(5 * FRAMES_PER_CHUNK);
        for (int i = 0; i < 5; ++i)
            QVERIFY(player.add_audio(QByteArrayView(
                reinterpret_cast<const char*>(voice.data() + i * FRAMES_PER_CHUNK), CHUNK_BYTES)));
        std::vector<float> out(FRAMES_PER_CHUNK);
        for (int i = 0; i < 3; ++i)
            player.output_callback(out.data(), FRAMES_PER_CHUNK);
        QCOMPARE(player.blocks_played.load(), std::uint64_t(2));
        QCOMPARE(player.blocks_concealed.load(), std::uint64_t(0));
        QCOMPARE(energy(out), 0.0);
    }
};

GLW_TEST_MAIN(TestOpusPlayback)
#include "test_opus_playback.moc"
