// The far-end ring and the processor without devices: a synthetic room built in memory.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/audio_format.h"
#include "media/audio_processing.h"
#include "support/echo_rig.h"

namespace {
// The engines are optional at build time (the Windows build has no webrtc): a row for one that
// is not built is skipped, not failed.
bool engine_built(AudioEngine engine) {
    switch (engine) {
    case AudioEngine::WebRtc:
#ifdef GLW_HAVE_WEBRTC_APM
        return true;
#else
        return false;
#endif
    case AudioEngine::Speex:
#ifdef GLW_HAVE_SPEEXDSP
        return true;
#else
        return false;
#endif
    case AudioEngine::Cascade:
        return engine_built(AudioEngine::WebRtc) && engine_built(AudioEngine::Speex);
    default:
        return true;
    }
}
} // namespace
#define GLW_SKIP_UNLESS_BUILT(engine)                                                                        \
    if (!engine_built(engine)) QSKIP("this engine is not in this build")
#include "support/test_main.h"

using namespace glw::test;

namespace {

// Near-end input: the far end heard `delay` samples later at `gain`, plus the near talker.
std::vector<float> room_input(const std::vector<float>& far, std::size_t delay, float gain,
                              const std::vector<float>& near) {
    std::vector<float> out = near;
    out.resize(std::max(out.size(), far.size()), 0.0f);
    for (std::size_t i = delay; i < out.size(); ++i)
        out[i] += gain * far[i - delay];
    return out;
}

// Processes `mic` block by block, the far end reaching the ring as the player would give it
// and `hold` samples kept back in the ring.
std::vector<float> process_all(AudioProcessor& processor, const std::vector<float>& far,
                               std::vector<float> mic, int delay_ms, std::size_t hold = 0) {
    SampleRing ring(16384);
    for (std::size_t at = 0; at + FRAMES_PER_CHUNK <= mic.size(); at += FRAMES_PER_CHUNK) {
        if (at + FRAMES_PER_CHUNK <= far.size()) ring.push(far.data() + at, FRAMES_PER_CHUNK);
        if (!processor.process(mic.data() + at, FRAMES_PER_CHUNK, &ring, delay_ms, hold)) return {};
    }
    return mic;
}

} // namespace

class TestAudioProcessing : public QObject {
    Q_OBJECT

private slots:
    // Wrap-around, a full ring dropping what does not fit, partial pops, discards.
    void ring_keeps_order_and_bounds() {
        SampleRing ring(6); // rounded up to 8
        QCOMPARE(ring.capacity(), std::size_t(8));
        const float a[] = {1, 2, 3, 4, 5};
        QCOMPARE(ring.push(a, 5), std::size_t(5));
        float out[8] = {};
        QCOMPARE(ring.pop(out, 3), std::size_t(3));
        QCOMPARE(std::vector<float>(out, out + 3), (std::vector<float>{1, 2, 3}));
        const float b[] = {6, 7, 8, 9, 10, 11, 12};
        QCOMPARE(ring.push(b, 7), std::size_t(6)); // 2 queued + 6 = full; 12 is dropped
        QCOMPARE(ring.available(), std::size_t(8));
        ring.discard(1);
        QCOMPARE(ring.pop(out, 8), std::size_t(7));
        QCOMPARE(std::vector<float>(out, out + 7), (std::vector<float>{5, 6, 7, 8, 9, 10, 11}));
        QCOMPARE(ring.pop(out, 1), std::size_t(0));
        ring.push(a, 4);
        ring.discard_all();
        QCOMPARE(ring.available(), std::size_t(0));
    }

    // One producer and one consumer at full speed: every sample arrives once, in order.
    void ring_between_two_threads() {
        SampleRing ring(1024);
        constexpr std::size_t TOTAL = 2'000'000;
        std::thread producer([&] {
            std::mt19937 rng(1);
            std::vector<float> chunk(960);
            std::size_t next = 0;
            while (next < TOTAL) {
                const std::size_t n = std::min<std::size_t>(1 + rng() % chunk.size(), TOTAL - next);
                for (std::size_t i = 0; i < n; ++i)
                    chunk[i] = float(next + i);
                next += ring.push(chunk.data(), n);
            }
        });
        std::mt19937 rng(2);
        std::vector<float> got(700);
        std::size_t expected = 0;
        bool in_order = true;
        while (expected < TOTAL && in_order) {
            const std::size_t n = ring.pop(got.data(), 1 + rng() % got.size());
            for (std::size_t i = 0; i < n; ++i)
                in_order = in_order && got[i] == float(expected + i);
            expected += n;
        }
        producer.join();
        QVERIFY2(in_order, "a sample came out of order, twice or not at all");
        QCOMPARE(expected, TOTAL);
    }

    void cancels_a_known_echo_data() {
        QTest::addColumn<int>("engine");
        QTest::newRow("webrtc") << int(AudioEngine::WebRtc);
        QTest::newRow("speex") << int(AudioEngine::Speex);
        QTest::newRow("cascade") << int(AudioEngine::Cascade);
    }
    // Far end only, an echo 40 ms late at half level over a faint noise floor.
    void cancels_a_known_echo() {
        QFETCH(int, engine);
        QString why;
        GLW_SKIP_UNLESS_BUILT(AudioEngine(engine));
        std::unique_ptr<AudioProcessor> processor = AudioProcessor::create(AudioEngine(engine), &why);
        QVERIFY2(processor, qPrintable(why));
        QCOMPARE(processor->description(), QStringLiteral("echo cancellation, noise suppression"));
        const std::vector<float> far = speech_like(8.0, 0.1, 1);
        const std::vector<float> mic = room_input(far, 40 * 16, 0.5f, white_noise(8.0, 0.001, 2));
        const std::vector<float> sent = process_all(*processor, far, mic, 40);
        QCOMPARE(sent.size(), mic.size());
        const std::size_t from = 3 * SAMPLE_RATE;
        const double erle = decibels(energy(mic, from, mic.size()) / energy(sent, from, sent.size()));
        QVERIFY2(erle >= 20.0, qPrintable(QStringLiteral("ERLE %1 dB").arg(erle)));
    }

    void suppresses_from_the_first_word_data() {
        QTest::addColumn<int>("echo_ms");
        QTest::addColumn<float>("gain");
        QTest::addColumn<bool>("near_talks");
        QTest::addColumn<double>("far_after_s");
        QTest::addColumn<bool>("words"); // espeak-ng's words for the far end, not shaped noise
        QTest::addColumn<double>("min_near_db");
        QTest::newRow("echo 200 ms late") << 200 << 1.0f << false << 1.0 << false << 0.0;
        QTest::newRow("echo 350 ms late") << 350 << 1.0f << false << 1.0 << false << 0.0;
        QTest::newRow("echo 10 dB louder") << 200 << 3.16f << false << 1.0 << false << 0.0;
        QTest::newRow("double talk") << 200 << 1.0f << true << 1.0 << false << -4.5;
        // The call joined while both talk: nothing in the first frames is known to be echo.
        QTest::newRow("double talk from the first frame") << 200 << 1.0f << true << 0.0 << false << -4.5;
        // A voice's steady harmonics beside the talker's: learnt as echo from the talker's band
        // until the weights only learnt what is coherent with the reference (-3.1 dB then, -1.9 since).
        QTest::newRow("double talk from the first frame, words")
            << 100 << 1.0f << true << 0.0 << true << -2.5;
    }
    // The far talker starts after `far_after_s` of silence (the near talker, if any, is already
    // talking) and its echo must go within a second of its first word, long before the linear
    // filter converges on speech; in double talk the near talker keeps its level.
    void suppresses_from_the_first_word() {
        QFETCH(int, echo_ms);
        QFETCH(float, gain);
        QFETCH(bool, near_talks);
        QFETCH(double, far_after_s);
        QFETCH(bool, words);
        QFETCH(double, min_near_db);
        GLW_SKIP_UNLESS_BUILT(AudioEngine::Cascade);
        constexpr double SECONDS = 8.0;
        std::vector<float> far(std::size_t(far_after_s * SAMPLE_RATE), 0.0f);
        const std::vector<float> said =
            words ? spoken("Good morning. I wanted to go over the plans for the new kitchen with you, before "
                           "the builders come on Monday. Can you hear me well?",
                           "en", 0.05)
                  : speech_like(SECONDS - far_after_s, 0.05, 1);
        QVERIFY2(!said.empty(), "espeak-ng and sox are needed");
        far.insert(far.end(), said.begin(), said.end());
        far.resize(std::size_t(SECONDS * SAMPLE_RATE));
        const std::vector<float> voice =
            near_talks ? syllables(tone(SECONDS, 440.0, 0.1), 3) : std::vector<float>(far.size());
        const std::vector<float> mic = room_input(far, std::size_t(echo_ms) * 16, 0.5f * gain,
                                                  mixed(voice, white_noise(SECONDS, 0.001, 2)));
        std::unique_ptr<AudioProcessor> processor = AudioProcessor::create(AudioEngine::Cascade, nullptr);
        QVERIFY(processor);
        const std::vector<float> sent = process_all(*processor, far, mic, 40);
        QCOMPARE(sent.size(), mic.size());
        // The echo beside the near talker's band.
        const std::vector<float> echo_in = near_talks ? notched(mic, 440.0, 100.0) : mic;
        const std::vector<float> echo_out = near_talks ? notched(sent, 440.0, 100.0) : sent;
        const std::size_t onset = first_sound(echo_in, 0.01);
        QVERIFY(onset < std::size_t(2 * SAMPLE_RATE));
        const std::size_t from = onset + SAMPLE_RATE;
        if (near_talks) {
            const double echo = erle(echo_in, echo_out, from, sent.size());
            const double change = 20.0 * std::log10(tone_amplitude(sent, onset, sent.size(), 440.0) /
                                                    tone_amplitude(mic, onset, mic.size(), 440.0));
            QVERIFY2(echo >= 15.0, qPrintable(QStringLiteral("ERLE %1 dB").arg(echo)));
            QVERIFY2(change >= min_near_db, qPrintable(QStringLiteral("near talker %1 dB").arg(change)));
            return;
        }
        const std::vector<double> halves = erle_windows(echo_in, echo_out, from, SAMPLE_RATE / 2);
        QVERIFY(halves.size() >= 8);
        for (std::size_t i = 0; i < halves.size(); ++i)
            if (!std::isnan(halves[i]))
                QVERIFY2(halves[i] >= 20.0, qPrintable(QStringLiteral("ERLE %1 dB %2 s after the first word")
                                                           .arg(halves[i])
                                                           .arg(1.0 + 0.5 * double(i))));
    }

    // Once it flows, each near frame takes one far frame: silence when the ring is short, then
    // as much skipped later; realign() waits for the hold again.
    void far_end_keeps_step_with_the_microphone() {
        GLW_SKIP_UNLESS_BUILT(AudioEngine::Speex);
        std::unique_ptr<AudioProcessor> processor = AudioProcessor::create(AudioEngine::Speex, nullptr);
        QVERIFY(processor);
        constexpr std::size_t F = AudioProcessor::FRAME;
        const std::vector<float> far(6 * F, 0.1f);
        std::vector<float> mic(3 * F, 0.0f);
        SampleRing ring(4096);
        ring.push(far.data(), 2 * F);
        QVERIFY(processor->process(mic.data(), F, &ring, 40, 2 * F));
        QCOMPARE(ring.available(), 2 * F); // not beyond the hold yet
        ring.push(far.data(), F);
        QVERIFY(processor->process(mic.data(), F, &ring, 40, 2 * F));
        QCOMPARE(ring.available(), 2 * F);
        QVERIFY(processor->process(mic.data(), 3 * F, &ring, 40, 2 * F));
        QCOMPARE(ring.available(), std::size_t(0));
        QCOMPARE(processor->far_shortfalls(), std::uint64_t(1));
        ring.push(far.data(), 3 * F);
        QVERIFY(processor->process(mic.data(), F, &ring, 40, 2 * F));
        QCOMPARE(ring.available(), F); // the frame lent as silence was skipped
        processor->realign();
        QVERIFY(processor->process(mic.data(), F, &ring, 40, 2 * F));
        QCOMPARE(ring.available(), F);
        QCOMPARE(processor->far_shortfalls(), std::uint64_t(1));
        // A ring that holds more than the hold when the far end starts: the older part was
        // played before the echo now heard, and kept it would feed the reference late for good.
        ring.push(far.data(), 4 * F);
        processor->realign();
        QVERIFY(processor->process(mic.data(), F, &ring, 40, 2 * F));
        QCOMPARE(ring.available(), 2 * F);
    }

    void echo_lag_data() {
        QTest::addColumn<bool>("far_talks");
        QTest::addColumn<int>("echo_ms"); // -1000: no echo at all
        QTest::addColumn<bool>("near_talks");
        QTest::addColumn<int>("expected_ms"); // -1000: no lag may be given
        QTest::newRow("echo 325 ms late") << true << 325 << false << 325;
        QTest::newRow("echo 1.1 s late") << true << 1100 << false << 1100;
        QTest::newRow("echo 100 ms before its reference") << true << -100 << false << -100;
        QTest::newRow("echo 600 ms late under a near talker") << true << 600 << true << 600;
        QTest::newRow("silence") << false << 325 << false << -1000;
        QTest::newRow("far and near talk, no echo") << true << -1000 << true << -1000;
    }
    // From the signals alone; what is not clear gives nothing rather than a guess.
    void echo_lag() {
        QFETCH(bool, far_talks);
        QFETCH(int, echo_ms);
        QFETCH(bool, near_talks);
        QFETCH(int, expected_ms);
        constexpr double SECONDS = 8.0;
        const std::vector<float> far =
            far_talks ? speech_like(SECONDS, 0.1, 1) : std::vector<float>(std::size_t(SECONDS * SAMPLE_RATE));
        const std::vector<float> near =
            mixed(near_talks ? syllables(tone(SECONDS, 440.0, 0.1), 3) : std::vector<float>{},
                  white_noise(SECONDS, 0.001, 2));
        std::vector<float> mic = near;
        if (echo_ms != -1000) {
            const std::ptrdiff_t lag = std::ptrdiff_t(echo_ms) * SAMPLE_RATE / 1000;
            for (std::ptrdiff_t i = 0; i < std::ptrdiff_t(mic.size()); ++i)
                if (i - lag >= 0 && i - lag < std::ptrdiff_t(far.size()))
                    mic[std::size_t(i)] += 0.3f * far[std::size_t(i - lag)];
        }
        EchoLagEstimator estimator;
        std::vector<int> found_ms;
        for (std::size_t at = 0; at + AudioProcessor::FRAME <= mic.size(); at += AudioProcessor::FRAME) {
            estimator.add(far.data() + at, mic.data() + at, AudioProcessor::FRAME);
            if (const std::optional<int> lag = estimator.take())
                found_ms.push_back(*lag * 1000 / SAMPLE_RATE);
        }
        if (expected_ms == -1000) {
            QVERIFY2(
                found_ms.empty(),
                qPrintable(QStringLiteral("found a lag of %1 ms").arg(found_ms.empty() ? 0 : found_ms[0])));
            return;
        }
        QVERIFY2(!found_ms.empty(), "no lag found");
        for (int ms : found_ms)
            QVERIFY2(std::abs(ms - expected_ms) <= 10, qPrintable(QStringLiteral("found %1 ms").arg(ms)));
    }

    void cancels_an_echo_out_of_reach_data() {
        QTest::addColumn<int>("engine");
        QTest::addColumn<int>("echo_ms");    // after the far end reaches the ring
        QTest::addColumn<int>("hold_ms");    // as the devices' latencies would set it
        QTest::addColumn<int>("delay_ms");   // the processor's own hold, expected
        QTest::addColumn<int>("skipped_ms"); // what it skips of the ring, expected
        QTest::newRow("speex: 600 ms, twice the tail") << int(AudioEngine::Speex) << 600 << 0 << 500 << 0;
        QTest::newRow("cascade: 600 ms, twice the tail") << int(AudioEngine::Cascade) << 600 << 0 << 500 << 0;
        QTest::newRow("webrtc: 600 ms") << int(AudioEngine::WebRtc) << 600 << 0 << 500 << 0;
        // Within the lags left as they are, but far from the 40 ms told: webrtc looks for the
        // echo only near the delay it was told when it started.
        QTest::newRow("webrtc: 200 ms, 160 ms more than told")
            << int(AudioEngine::WebRtc) << 200 << 0 << 0 << 0;
        // Latencies reported too long: the reference, held back by them, starts 180 ms late
        // (three whole blocks reach the ring first) and meets its echo 30 ms after it.
        QTest::newRow("cascade: 30 ms before its reference")
            << int(AudioEngine::Cascade) << 150 << 200 << 0 << 130;
    }
    // The devices said nothing of the echo's lag, and it lies beyond the canceller's reach: the
    // processor finds it and moves the reference to meet it, or the canceller to the echo.
    void cancels_an_echo_out_of_reach() {
        QFETCH(int, engine);
        QFETCH(int, echo_ms);
        QFETCH(int, hold_ms);
        QFETCH(int, delay_ms);
        QFETCH(int, skipped_ms);
        GLW_SKIP_UNLESS_BUILT(AudioEngine(engine));
        std::unique_ptr<AudioProcessor> processor = AudioProcessor::create(AudioEngine(engine), nullptr);
        QVERIFY(processor);
        const std::vector<float> far = speech_like(12.0, 0.1, 1);
        const std::vector<float> mic =
            room_input(far, std::size_t(echo_ms) * 16, 0.5f, white_noise(12.0, 0.001, 2));
        const std::vector<float> sent = process_all(*processor, far, mic, 40, std::size_t(hold_ms) * 16);
        QCOMPARE(sent.size(), mic.size());
        QVERIFY(processor->echo_lag_ms());
        QVERIFY2(std::abs(long(processor->far_delay()) - delay_ms * 16L) <= 160,
                 qPrintable(QStringLiteral("held back %1 samples").arg(processor->far_delay())));
        QVERIFY2(std::abs(long(processor->far_skipped()) - skipped_ms * 16L) <= 160,
                 qPrintable(QStringLiteral("skipped %1 samples").arg(processor->far_skipped())));
        const std::size_t from = 6 * SAMPLE_RATE;
        const double erle = decibels(energy(mic, from, mic.size()) / energy(sent, from, sent.size()));
        QVERIFY2(erle >= 20.0, qPrintable(QStringLiteral("ERLE %1 dB").arg(erle)));
    }

    void keeps_the_echo_when_the_far_end_comes_late_data() {
        QTest::addColumn<int>("engine");
        QTest::newRow("speex") << int(AudioEngine::Speex);
        QTest::newRow("cascade") << int(AudioEngine::Cascade);
    }
    // Now and then a far-end block reaches the ring only after its microphone block was
    // processed, as a late callback gives it. Had the reference slipped a block each time, the
    // echo would soon come before it, where no canceller reaches.
    void keeps_the_echo_when_the_far_end_comes_late() {
        QFETCH(int, engine);
        GLW_SKIP_UNLESS_BUILT(AudioEngine(engine));
        std::unique_ptr<AudioProcessor> processor = AudioProcessor::create(AudioEngine(engine), nullptr);
        QVERIFY(processor);
        std::vector<float> far = speech_like(8.0, 0.1, 1);
        const std::size_t blocks = far.size() / FRAMES_PER_CHUNK;
        const auto late = [](std::size_t k) { return k % 10 == 5; };
        // Those blocks are silent, so what the canceller misses of them is nothing.
        for (std::size_t k = 0; k < blocks; ++k)
            if (late(k))
                std::fill_n(far.begin() + std::ptrdiff_t(k * FRAMES_PER_CHUNK), FRAMES_PER_CHUNK, 0.0f);
        const std::vector<float> mic = room_input(far, 40 * 16, 0.5f, white_noise(8.0, 0.001, 2));
        std::vector<float> sent = mic;
        SampleRing ring(4096);
        for (std::size_t k = 0; k < blocks; ++k) {
            const float* far_block = far.data() + k * FRAMES_PER_CHUNK;
            if (!late(k)) ring.push(far_block, FRAMES_PER_CHUNK);
            QVERIFY(processor->process(sent.data() + k * FRAMES_PER_CHUNK, FRAMES_PER_CHUNK, &ring, 40));
            if (late(k)) ring.push(far_block, FRAMES_PER_CHUNK);
        }
        QVERIFY(processor->far_shortfalls() > 0);
        const std::size_t from = 3 * SAMPLE_RATE, to = blocks * FRAMES_PER_CHUNK;
        const double erle = decibels(energy(mic, from, to) / energy(sent, from, to));
        QVERIFY2(erle >= 20.0, qPrintable(QStringLiteral("ERLE %1 dB").arg(erle)));
    }

    void keeps_the_near_end_in_double_talk_data() {
        QTest::addColumn<int>("engine");
        QTest::addColumn<double>("min_tone_db");
        // webrtc alone, at moderate suppression, keeps about -17 dB here: no bound worth stating.
        QTest::newRow("speex") << int(AudioEngine::Speex) << -3.0;
        QTest::newRow("cascade") << int(AudioEngine::Cascade) << -3.0;
    }
    // Both talk at once over the echo of the known room: the near talker still gets through.
    void keeps_the_near_end_in_double_talk() {
        QFETCH(int, engine);
        QFETCH(double, min_tone_db);
        GLW_SKIP_UNLESS_BUILT(AudioEngine(engine));
        std::unique_ptr<AudioProcessor> processor = AudioProcessor::create(AudioEngine(engine), nullptr);
        QVERIFY(processor);
        const std::vector<float> far = speech_like(10.0, 0.1, 1);
        const std::vector<float> voice = syllables(tone(10.0, 440.0, 0.2), 3);
        const std::vector<float> mic =
            room_input(far, 40 * 16, 0.5f, mixed(voice, white_noise(10.0, 0.001, 2)));
        const std::vector<float> sent = process_all(*processor, far, mic, 40);
        QCOMPARE(sent.size(), mic.size());
        const std::size_t from = 3 * SAMPLE_RATE;
        const double change = 20.0 * std::log10(tone_amplitude(sent, from, sent.size(), 440.0) /
                                                tone_amplitude(voice, from, voice.size(), 440.0));
        QVERIFY2(change >= min_tone_db, qPrintable(QStringLiteral("tone %1 dB").arg(change)));
    }

    // A talker alone passes; steady noise alone is taken down; a talker over it passes.
    void near_end_and_noise_data() {
        QTest::addColumn<int>("engine");
        QTest::addColumn<bool>("talker");
        QTest::addColumn<double>("noise_rms");
        QTest::addColumn<double>("min_tone_db");  // tone level sent against read
        QTest::addColumn<double>("min_noise_db"); // noise removed, when there is no talker
        for (const auto& [engine, name] :
             {std::pair{AudioEngine::WebRtc, "webrtc"}, std::pair{AudioEngine::Speex, "speex"},
              std::pair{AudioEngine::Cascade, "cascade"}}) {
            const int e = int(engine);
            QTest::addRow("%s: talker alone", name) << e << true << 0.001 << -2.0 << 0.0;
            QTest::addRow("%s: steady noise", name) << e << false << 0.03 << 0.0 << 10.0;
            QTest::addRow("%s: talker over noise", name) << e << true << 0.03 << -3.0 << 0.0;
        }
    }
    void near_end_and_noise() {
        QFETCH(int, engine);
        QFETCH(bool, talker);
        QFETCH(double, noise_rms);
        QFETCH(double, min_tone_db);
        QFETCH(double, min_noise_db);
        GLW_SKIP_UNLESS_BUILT(AudioEngine(engine));
        std::unique_ptr<AudioProcessor> processor = AudioProcessor::create(AudioEngine(engine), nullptr);
        QVERIFY(processor);
        const std::vector<float> voice =
            talker ? syllables(tone(8.0, 440.0, 0.2), 3) : std::vector<float>(8 * 16000);
        const std::vector<float> mic = mixed(voice, white_noise(8.0, noise_rms, 4));
        const std::vector<float> silent_far(mic.size(), 0.0f);
        const std::vector<float> sent = process_all(*processor, silent_far, mic, 40);
        const std::size_t from = 3 * SAMPLE_RATE;
        if (talker) {
            const double change = 20.0 * std::log10(tone_amplitude(sent, from, sent.size(), 440.0) /
                                                    tone_amplitude(mic, from, mic.size(), 440.0));
            QVERIFY2(change >= min_tone_db, qPrintable(QStringLiteral("tone %1 dB").arg(change)));
        } else {
            const double removed = decibels(energy(mic, from, mic.size()) / energy(sent, from, sent.size()));
            QVERIFY2(removed >= min_noise_db, qPrintable(QStringLiteral("noise removed %1 dB").arg(removed)));
        }
    }

    // A digital echo path with no noise at all sends webrtc's output to NaN; what goes out must
    // stay finite all the same.
    void output_stays_finite() {
        GLW_SKIP_UNLESS_BUILT(AudioEngine::WebRtc);
        std::unique_ptr<AudioProcessor> processor = AudioProcessor::create(AudioEngine::WebRtc, nullptr);
        QVERIFY(processor);
        const std::vector<float> far = speech_like(6.0, 0.1, 1);
        const std::vector<float> mic = room_input(far, 120 * 16, 1.0f, syllables(tone(6.0, 440.0, 0.2), 3));
        const std::vector<float> sent = process_all(*processor, far, mic, 40);
        QCOMPARE(sent.size(), mic.size());
        QVERIFY(std::all_of(sent.begin(), sent.end(), [](float v) { return std::isfinite(v); }));
        QVERIFY2(processor->resets() > 0, "the scene no longer drives the library to NaN; it shows nothing");
    }
};

GLW_TEST_MAIN(TestAudioProcessing)
#include "test_audio_processing.moc"
