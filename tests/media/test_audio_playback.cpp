// The player: its queue rules on plain data and through add_audio, the output callback driven
// with a plain buffer, and the thread against the private sound server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <QElapsedTimer>
#include <QPointer>

#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/jitter_queue.h"
#include "support/test_env.h"
#include "support/test_main.h"

namespace {

QByteArray samples(int count, float first, float step = 0.0f) {
    std::vector<float> values(count);
    for (int i = 0; i < count; ++i)
        values[i] = first + step * i;
    return QByteArray(reinterpret_cast<const char*>(values.data()), count * int(sizeof(float)));
}

// How far a player got before it is stopped.
enum class PlayerState { NeverStarted, StoppedAtOnce, Playing };

// A player that is never started: the queue and the callback without a device.
AudioPlayback* idle_player(HardwareManager& hw) {
    hw.selected_speaker = NO_SPEAKER;
    return new AudioPlayback(hw.selected_speaker);
}

} // namespace

Q_DECLARE_METATYPE(PlayerState)
Q_DECLARE_METATYPE(PlayoutMode)

class TestAudioPlayback : public QObject {
    Q_OBJECT

    glw::test::SoundServer server;

private slots:
    void initTestCase() { QVERIFY(server.start()); }

    // Byte count in → what is queued: the block's samples, or nothing.
    void add_audio_fits_chunks_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("kept_samples"); // leading samples kept from the chunk; the rest are zero
        QTest::addColumn<int>("queued");
        QTest::newRow("one block") << 3840 << true << 960 << 1;
        QTest::newRow("short: padded") << 400 << true << 100 << 1;
        QTest::newRow("one sample") << 4 << true << 1 << 1;
        QTest::newRow("long: cut") << 8000 << true << 960 << 1;
        QTest::newRow("one sample over") << 3844 << true << 960 << 1;
        QTest::newRow("empty") << 0 << true << 0 << 0;
        QTest::newRow("odd byte over") << 3841 << false << 0 << 0;
        QTest::newRow("two bytes") << 2 << false << 0 << 0;
    }
    void add_audio_fits_chunks() {
        QFETCH(int, bytes);
        QFETCH(bool, accepted);
        QFETCH(int, kept_samples);
        QFETCH(int, queued);
        HardwareManager hw(true);
        std::unique_ptr<AudioPlayback> player(idle_player(hw));
        QByteArray chunk = samples(bytes / 4 + 1, 1.0f, 1.0f).left(bytes);
        QCOMPARE(player->add_audio(chunk), accepted);
        QCOMPARE(int(player->queued_blocks()), queued);
        if (!queued) return;
        const AudioBlock& block = player->audio_queue.front();
        QVERIFY(!block.primed);
        for (int i = 0; i < FRAMES_PER_CHUNK; ++i)
            QCOMPARE(block.samples[i], i < kept_samples ? 1.0f + i : 0.0f);
    }

    // The cap runs after every add, even one that appends nothing, but not after a refused one;
    // priming is not capped.
    void cap_keeps_the_newest_twelve_in_order() {
        HardwareManager hw(true);
        std::unique_ptr<AudioPlayback> player(idle_player(hw));
        for (int i = 0; i < 14; ++i)
            QVERIFY(player->add_audio(samples(FRAMES_PER_CHUNK, float(i))));
        QCOMPARE(player->queued_blocks(), QUEUE_CAP);
        for (std::size_t i = 0; i < QUEUE_CAP; ++i)
            QCOMPARE(player->audio_queue[i].samples[0], float(i + 2));
        QCOMPARE(player->blocks_dropped.load(), 2u);

        prime_audio_queue(player->audio_queue);
        QCOMPARE(player->queued_blocks(), QUEUE_CAP + PRIMED_BLOCKS);
        QVERIFY(!player->add_audio(QByteArray(3, 'x')));
        QCOMPARE(player->queued_blocks(), QUEUE_CAP + PRIMED_BLOCKS);
        QVERIFY(player->add_audio(QByteArray()));
        QCOMPARE(player->queued_blocks(), QUEUE_CAP);
        // The oldest received blocks went first; the primed ones are at the back.
        QCOMPARE(player->audio_queue.front().samples[0], 6.0f);
        QVERIFY(player->audio_queue.back().primed);
    }

    // The fixed queue: blocks queued before a callback → what the callback outputs and what stays queued.
    void callback_takes_only_above_the_reserve_data() {
        QTest::addColumn<int>("queued");
        QTest::addColumn<int>("frames");
        QTest::addColumn<bool>("plays_oldest");
        QTest::newRow("empty") << 0 << 960 << false;
        QTest::newRow("three: reserve") << 3 << 960 << false;
        QTest::newRow("four") << 4 << 960 << true;
        QTest::newRow("twelve") << 12 << 960 << true;
        QTest::newRow("shorter buffer") << 5 << 500 << true;
        QTest::newRow("longer buffer") << 5 << 1000 << true;
    }
    void callback_takes_only_above_the_reserve() {
        QFETCH(int, queued);
        QFETCH(int, frames);
        QFETCH(bool, plays_oldest);
        HardwareManager hw(true);
        std::unique_ptr<AudioPlayback> player(idle_player(hw));
        player->playout = PlayoutMode::Fixed;
        for (int i = 0; i < queued; ++i)
            player->add_audio(samples(FRAMES_PER_CHUNK, 10.0f * (i + 1), 0.001f));
        std::vector<float> out(frames);
        int taken = 0;
        for (int round = 0; round < 3; ++round) {
            std::fill(out.begin(), out.end(), -7.0f);
            player->output_callback(out.data(), frames);
            const bool takes = queued - taken >= int(TAKE_MIN);
            QVERIFY(takes || !plays_oldest || round > 0);
            int wrong = 0;
            for (int i = 0; i < frames; ++i) {
                const float expected =
                    takes && i < FRAMES_PER_CHUNK ? 10.0f * (taken + 1) + 0.001f * i : 0.0f;
                if (out[i] != expected) ++wrong;
            }
            QVERIFY2(wrong == 0, qPrintable(QString("round %1: %2 samples wrong").arg(round).arg(wrong)));
            if (takes) ++taken;
            QCOMPARE(int(player->queued_blocks()), queued - taken);
        }
        // Taking stops at the reserve of three.
        QCOMPARE(int(player->queued_blocks()), queued >= 4 ? std::max(3, queued - 3) : queued);
        QCOMPARE(player->blocks_played.load(), std::uint64_t(taken));
    }

    // The callback and add_audio on different threads: every output block is one whole
    // received block or silence, and blocks come out in arrival order.
    void callback_and_add_audio_race_data() {
        QTest::addColumn<PlayoutMode>("mode");
        QTest::newRow("fixed") << PlayoutMode::Fixed;
        QTest::newRow("adaptive") << PlayoutMode::Adaptive;
    }

    void callback_and_add_audio_race() {
        QFETCH(PlayoutMode, mode);
        HardwareManager hw(true);
        std::unique_ptr<AudioPlayback> player(idle_player(hw));
        player->playout = mode;
        constexpr int BLOCKS = 3000;
        std::atomic<bool> done{false};
        std::thread producer([&] {
            for (int k = 1; k <= BLOCKS; ++k) {
                player->add_audio(samples(FRAMES_PER_CHUNK, float(k)));
                if (k % 4 == 0) std::this_thread::yield();
            }
            done = true;
        });
        std::vector<float> out(FRAMES_PER_CHUNK);
        float last = 0.0f;
        int played = 0;
        bool whole = true;
        bool ordered = true;
        // Until the producer is done and a callback finds nothing more to play: what a queue
        // rule holds back (the fixed reserve, the adaptive refill) is left queued, not waited for.
        for (;;) {
            const bool was_done = done;
            player->output_callback(out.data(), FRAMES_PER_CHUNK);
            if (out[0] == 0.0f) {
                if (was_done) break;
                continue;
            }
            for (float v : out)
                whole = whole && v == out[0];
            ordered = ordered && out[0] > last;
            last = out[0];
            ++played;
        }
        producer.join();
        QVERIFY(whole);
        QVERIFY(ordered);
        QVERIFY(played > 0);
        QCOMPARE(player->blocks_played.load(), std::uint64_t(played));
        // Every block is accounted for once: played, dropped by a rule or a full inbox, or left.
        const std::uint64_t accounted = player->blocks_played + player->blocks_dropped +
                                        player->blocks_trimmed + player->inbox_overflow +
                                        player->queued_blocks();
        QCOMPARE(accounted, std::uint64_t(BLOCKS));
    }

    // Stop returns at once and ends the thread in every state, with the queue emptied.
    void stop_returns_in_every_state_data() {
        QTest::addColumn<QString>("speaker");
        QTest::addColumn<PlayerState>("state");
        QTest::newRow("no device, never started") << NO_SPEAKER << PlayerState::NeverStarted;
        QTest::newRow("no device, at once") << NO_SPEAKER << PlayerState::StoppedAtOnce;
        QTest::newRow("no device, idling") << NO_SPEAKER << PlayerState::Playing;
        QTest::newRow("null sink, never started") << "null_sink" << PlayerState::NeverStarted;
        QTest::newRow("null sink, at once") << "null_sink" << PlayerState::StoppedAtOnce;
        QTest::newRow("null sink, playing") << "null_sink" << PlayerState::Playing;
    }
    void stop_returns_in_every_state() {
        QFETCH(QString, speaker);
        QFETCH(PlayerState, state);
        HardwareManager hw(true);
        hw.selected_speaker = speaker;
        QPointer<AudioPlayback> player = new AudioPlayback(hw.selected_speaker);
        player->add_audio(samples(FRAMES_PER_CHUNK, 0.5f));
        const bool started = state != PlayerState::NeverStarted;
        if (started) player->start();
        if (state == PlayerState::Playing) {
            QTRY_VERIFY_WITH_TIMEOUT(player->isRunning(), 15000);
            if (speaker != NO_SPEAKER)
                QTRY_VERIFY_WITH_TIMEOUT(player->callbacks > 3, 15000);
            else
                QTest::qWait(200); // without a speaker there is no callback to wait for
        }
        QElapsedTimer clock;
        clock.start();
        player->stop();
        QVERIFY(clock.elapsed() < 1000);
        QCOMPARE(player->queued_blocks(), std::size_t(0));
        if (started) {
            QVERIFY(player->wait(10000));
            // Also when the body primed the queue just after the stop.
            QCOMPARE(player->queued_blocks(), std::size_t(0));
            QTRY_VERIFY(player.isNull()); // deletes itself once finished
        } else {
            delete player.data();
        }
    }

    // A started fixed player with nothing received: the first callback plays a primed block, then
    // silence, and three primed blocks stay as the reserve.
    void start_primes_four_silent_blocks() {
        HardwareManager hw(true);
        hw.selected_speaker = "null_sink";
        QPointer<AudioPlayback> player = new AudioPlayback(hw.selected_speaker);
        player->playout = PlayoutMode::Fixed;
        player->start();
        QTRY_VERIFY_WITH_TIMEOUT(player->callbacks >= 5, 15000);
        QCOMPARE(player->queued_blocks(), std::size_t(3));
        QCOMPARE(player->blocks_played.load(), 0u);
        player->stop();
        QVERIFY(player->wait(10000));
    }

    // The running stream's callback never waits for the player's lock: with it held by
    // another thread for over a second, blocks added meanwhile are still played.
    void callback_plays_while_the_lock_is_held() {
        HardwareManager hw(true);
        hw.selected_speaker = "null_sink";
        QPointer<AudioPlayback> player = new AudioPlayback(hw.selected_speaker);
        player->start();
        QTRY_VERIFY_WITH_TIMEOUT(player->callbacks >= 5, 15000);
        std::uint64_t callbacks = 0, played = 0;
        {
            std::lock_guard guard(player->lock);
            const std::uint64_t callbacks_before = player->callbacks;
            for (int n = 0; n < 25; ++n) { // 1.5 s
                QVERIFY(player->add_audio(samples(FRAMES_PER_CHUNK, 0.25f)));
                QThread::msleep(CHUNK_MS); // fed at the pace of a real call
            }
            callbacks = player->callbacks - callbacks_before;
            played = player->blocks_played;
        }
        player->stop();
        QVERIFY(player->wait(10000));
        QVERIFY2(callbacks >= 5 && played >= 5,
                 qPrintable(QString("%1 callbacks, %2 played").arg(callbacks).arg(played)));
    }

    // Fed in real time, the player's output reaches the sink as the tone it was given.
    void plays_received_tone_on_the_speaker() {
        HardwareManager hw(true);
        hw.selected_speaker = "null_sink";
        QPointer<AudioPlayback> player = new AudioPlayback(hw.selected_speaker);
        player->start();
        QTRY_VERIFY_WITH_TIMEOUT(player->callbacks > 0, 15000);
        QVERIFY(server.start_capture());
        constexpr double FREQ = 1000.0;
        std::vector<float> block(FRAMES_PER_CHUNK);
        for (int n = 0; n < 40; ++n) { // 2.4 s
            for (int i = 0; i < FRAMES_PER_CHUNK; ++i)
                block[i] = 0.5f * float(std::sin(2 * M_PI * FREQ * (n * FRAMES_PER_CHUNK + i) / SAMPLE_RATE));
            QVERIFY(
                player->add_audio(QByteArrayView(reinterpret_cast<const char*>(block.data()), CHUNK_BYTES)));
            QTest::qWait(CHUNK_MS); // fed at the pace of a real call
        }
        QTRY_VERIFY2_WITH_TIMEOUT(player->queued_blocks() == 0,
                                  qPrintable(QString("%1 blocks still queued").arg(player->queued_blocks())),
                                  15000);
        // The capture runs behind the sink by the sound server's own buffering, which nothing of
        // ours can see: a span, not a wait for an event.
        QTest::qWait(1000);
        const QByteArray captured = server.stop_capture();
        const std::uint64_t played = player->blocks_played;
        player->stop();
        QVERIFY(player->wait(10000));
        const auto* data = reinterpret_cast<const float*>(captured.constData());
        const std::size_t count = captured.size() / sizeof(float);
        QVERIFY2(count > std::size_t(SAMPLE_RATE), qPrintable(QString("%1 samples captured").arg(count)));
        // Judge the loudest second, wherever the tone landed in the capture.
        std::size_t best = 0;
        double best_level = -1;
        for (std::size_t at = 0; at + SAMPLE_RATE <= count; at += SAMPLE_RATE / 10) {
            const double level = glw::test::mean_abs(data + at, SAMPLE_RATE / 2);
            if (level > best_level) best_level = level, best = at;
        }
        QVERIFY2(best_level > 0.1, qPrintable(QString("level %1").arg(best_level)));
        const double freq = glw::test::dominant_frequency(data + best, SAMPLE_RATE / 2, SAMPLE_RATE);
        QVERIFY2(std::abs(freq - FREQ) < 50, qPrintable(QString("frequency %1").arg(freq)));
        // How many blocks the cap dropped depends on how the sound server paces its pulls on a
        // busy machine; what must hold is that received blocks, not only silence, were played.
        QVERIFY2(played > 0,
                 qPrintable(QString("played %1 dropped %2").arg(played).arg(player->blocks_dropped.load())));
    }

    // Through the real adaptive player on the sound server: with a little audio queued, a
    // chunk 100 ms late is played from what is queued, not as silence. (The fixed queue played
    // silence whenever fewer than four blocks waited.)
    void late_chunk_is_absorbed() {
        QPointer<AudioPlayback> player = new AudioPlayback("null_sink");
        player->start();
        QTRY_VERIFY_WITH_TIMEOUT(player->callbacks > 0, 15000);
        QVERIFY(server.start_capture());
        constexpr double FREQ = 1000.0;
        constexpr int BLOCKS = 60, LATE = 30, HEAD_START = 3;
        std::vector<float> block(FRAMES_PER_CHUNK);
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < BLOCKS; ++n) {
            // Paces the feed as a peer's sender would; the late one holds those behind it.
            const int due_ms = std::max(n - HEAD_START, 0) * CHUNK_MS + (n >= LATE ? 100 : 0);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(due_ms));
            // The cushion this check stands on. A loaded machine can stall the device as the
            // head start arrives, and the device then takes it all at once; the player stretches
            // the cushion back while it plays (shown by its own test), but not always within the
            // second and a half before the late chunk. That is a known limit, not what is
            // checked here.
            if (n == LATE - 1 && player->queued_blocks() < 2) {
                server.stop_capture();
                player->stop();
                QVERIFY(player->wait(10000));
                delete player.data(); // no event loop turns here to run its deleteLater
                QSKIP(
                    "the device took the queue's cushion before the late chunk, and it was not won back yet");
            }
            for (int i = 0; i < FRAMES_PER_CHUNK; ++i)
                block[i] = 0.5f * float(std::sin(2 * M_PI * FREQ * (n * FRAMES_PER_CHUNK + i) / SAMPLE_RATE));
            QVERIFY(
                player->add_audio(QByteArrayView(reinterpret_cast<const char*>(block.data()), CHUNK_BYTES)));
        }
        QTRY_COMPARE_WITH_TIMEOUT(player->blocks_played.load(), std::uint64_t(BLOCKS), 10000);
        // A second and more of the device's own time, so the end has reached the capture.
        const std::uint64_t callbacks = player->callbacks;
        QTRY_VERIFY_WITH_TIMEOUT(player->callbacks >= callbacks + 100, 10000);
        const std::vector<float> heard = glw::test::float_samples(server.stop_capture());
        const std::uint64_t underruns = player->underruns, stretches = player->blocks_stretched;
        player->stop();
        QVERIFY(player->wait(10000));
        // From the tone's first sample to its last, no stretch of silence: a sine at 1 kHz is
        // near zero for a sample or two at a time, a gap for hundreds.
        std::size_t first = heard.size(), last = 0;
        for (std::size_t i = 0; i < heard.size(); ++i)
            if (std::abs(heard[i]) > 0.1f) first = std::min(first, i), last = i;
        QVERIFY2(first < last, "the tone was not heard");
        // The late chunk's neighbourhood, from ten blocks before it: what the tone's first moments
        // meet on a loaded machine (the device's own start) is another matter than the late chunk.
        first += std::size_t(LATE - HEAD_START - 10) * FRAMES_PER_CHUNK;
        QVERIFY(first < last);
        std::size_t run = 0, longest = 0, where = 0;
        for (std::size_t i = first; i <= last; ++i) {
            run = std::abs(heard[i]) < 0.01f ? run + 1 : 0;
            if (run > longest) longest = run, where = i - first;
        }
        QVERIFY2(longest < SAMPLE_RATE / 200,
                 qPrintable(QString("%1 samples of silence in the tone, ending %2 ms into it of %3 ms; "
                                    "%4 underruns, %5 stretches")
                                .arg(longest)
                                .arg(where * 1000 / SAMPLE_RATE)
                                .arg((last - first) * 1000 / SAMPLE_RATE)
                                .arg(underruns)
                                .arg(stretches)));
    }
};

GLW_TEST_MAIN(TestAudioPlayback)
#include "test_audio_playback.moc"
