// The peer's audio chunks on their way into the player's queue: what each byte count becomes,
// and that a flood of refused chunks costs no more than the checks.
#include <cmath>
#include <memory>
#include <vector>

#include <QElapsedTimer>

#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/jitter_queue.h"
#include "support/test_env.h"
#include "support/test_main.h"

namespace {

AudioBlock block_at(float level) {
    AudioBlock block;
    for (int i = 0; i < FRAMES_PER_CHUNK; ++i)
        block.samples[i] = (i % 2 ? level : -level);
    block.energy = double(level) * level * FRAMES_PER_CHUNK;
    return block;
}

float level_of(const AudioBlock& block) {
    return std::abs(block.samples[0]);
}

void push(BlockQueue& queue, const AudioBlock& block) {
    queue.push_back() = block;
}

} // namespace

Q_DECLARE_METATYPE(AudioFit)

class TestJitterQueue : public QObject {
    Q_OBJECT

private slots:
    // Byte count → the verdict, and for a block how many leading samples of the chunk it keeps
    // (the rest of its 960 are zero).
    void fit_audio_block_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<AudioFit>("fit");
        QTest::addColumn<int>("kept");
        QTest::newRow("empty") << 0 << AudioFit::Empty << 0;
        QTest::newRow("3 bytes: refused") << 3 << AudioFit::Refused << 0;
        QTest::newRow("3841 bytes: refused") << 3841 << AudioFit::Refused << 0;
        QTest::newRow("4 bytes: padded") << 4 << AudioFit::Block << 1;
        QTest::newRow("3840 bytes: exact") << 3840 << AudioFit::Block << 960;
        QTest::newRow("5000 bytes: cut") << 5000 << AudioFit::Block << 960;
    }
    void fit_audio_block() {
        QFETCH(int, bytes);
        QFETCH(AudioFit, fit);
        QFETCH(int, kept);
        std::vector<float> values(bytes / 4 + 1);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = 1.0f + float(i);
        const QByteArrayView chunk(reinterpret_cast<const char*>(values.data()), bytes);
        AudioBlock block = block_at(-9.0f);
        block.primed = true;
        QCOMPARE(::fit_audio_block(chunk, block), fit);
        if (fit != AudioFit::Block) {
            QCOMPARE(block.samples[0], 9.0f); // left alone
            return;
        }
        QVERIFY(!block.primed);
        double energy = 0;
        for (int i = 0; i < FRAMES_PER_CHUNK; ++i) {
            QCOMPARE(block.samples[i], i < kept ? 1.0f + float(i) : 0.0f);
            energy += double(block.samples[i]) * block.samples[i];
        }
        QCOMPARE(block.energy, energy);
    }

    // A playing queue, one block taken every 60 ms as the device does (from `late` ms on),
    // fed by a pattern of arrivals per 60 ms repeated for 10 s: how many blocks the delay rule
    // drops, how many are queued at the end, and by when the last drop came.
    void delay_trim_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("arrivals");
        QTest::addColumn<int>("late");
        QTest::addColumn<int>("dropped");
        QTest::addColumn<int>("final");
        QTest::addColumn<int>("settled_by");
        QTest::newRow("at the floor: nothing dropped") << 4 << "1" << 0 << 0 << 4 << 0;
        QTest::newRow("a burst of 4 left after a stall: all 4 dropped") << 8 << "1" << 0 << 4 << 4 << 2300;
        QTest::newRow("one block above the floor: dropped") << 5 << "1" << 0 << 1 << 4 << 2100;
        QTest::newRow("pairs with gaps touch the floor: kept for the jitter")
            << 4 << "02" << 0 << 0 << 4 << 0;
        // The first pair above comes before any take can be made; here a take precedes it.
        QTest::newRow("a burst on top of jitter: the excess only") << 7 << "02" << 0 << 2 << 4 << 2200;
        QTest::newRow("at the cap: back to the floor") << 12 << "1" << 0 << 8 << 4 << 2500;
        // The queue rose to the cap while nothing was taken; its rise is not jitter.
        QTest::newRow("device late by 1.5 s: the pile-up goes in one look")
            << 4 << "1" << 1500 << 8 << 4 << 2500;
    }
    void delay_trim() {
        QFETCH(int, start);
        QFETCH(QString, arrivals);
        QFETCH(int, late);
        QFETCH(int, dropped);
        QFETCH(int, final);
        QFETCH(int, settled_by);
        BlockQueue queue;
        for (int i = 0; i < start; ++i)
            push(queue, block_at(0.5f));
        DelayWatch watch;
        int total = 0;
        std::int64_t first_drop = -1, last_drop = 0;
        for (std::int64_t now = 0, step = 0; now < 10000; now += 60, ++step) {
            if (now >= late) take_audio_block(queue);
            for (int n = arrivals[int(step % arrivals.size())].digitValue(); n > 0; --n) {
                const AudioBlock block = block_at(0.5f);
                const std::size_t d = queue_arrival(queue, watch, &block, now).trimmed;
                QVERIFY(d <= 1);
                if (d && first_drop < 0) first_drop = now;
                if (d) last_drop = now;
                total += int(d);
            }
        }
        QCOMPARE(total, dropped);
        QCOMPARE(int(queue.size()), final);
        // Nothing goes before the queue has been above its floor for the whole look.
        if (dropped) QVERIFY2(first_drop >= TRIM_AFTER_MS, qPrintable(QString::number(first_drop)));
        QVERIFY2(last_drop <= settled_by, qPrintable(QString::number(last_drop)));
    }

    // The block dropped is the quietest waiting, wherever it is; the others keep their order.
    void delay_trim_drops_the_quietest() {
        BlockQueue queue;
        // Wrapped round the ring's end, so the drops shift blocks across it.
        for (std::size_t i = 0; i < BlockQueue::CAPACITY - 3; ++i) {
            push(queue, block_at(1.0f));
            queue.pop_front();
        }
        for (float level : {0.5f, 0.1f, 0.9f, 0.05f, 0.7f, 0.3f})
            push(queue, block_at(level));
        DelayWatch watch;
        QCOMPARE(trim_audio_queue(queue, watch, 0), std::size_t(0));
        QCOMPARE(trim_audio_queue(queue, watch, TRIM_AFTER_MS), std::size_t(1));
        QCOMPARE(trim_audio_queue(queue, watch, TRIM_AFTER_MS + 60), std::size_t(1));
        // Back at the floor: nothing more, however long it stays.
        QCOMPARE(trim_audio_queue(queue, watch, TRIM_AFTER_MS + 120), std::size_t(0));
        std::vector<float> left;
        for (std::size_t i = 0; i < queue.size(); ++i)
            left.push_back(level_of(queue[i]));
        QCOMPARE(left, (std::vector<float>{0.5f, 0.9f, 0.7f, 0.3f}));
    }

    // The start of a call: blocks received before the start-up fill is queued and while the
    // stream opens → what the first callback finds, front to back (R received, P silence),
    // and how many received blocks the cap lost. Received blocks keep their order and the
    // newest are kept.
    void start_up_fill_data() {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("during");
        QTest::addColumn<QString>("queued");
        QTest::addColumn<int>("capped");
        QTest::newRow("nothing received: the fill stays") << 0 << 0 << "PPPP" << 0;
        QTest::newRow("two arrive: they replace two silent blocks") << 0 << 2 << "PPRR" << 0;
        QTest::newRow("six arrive: all silence goes, no audio lost") << 0 << 6 << "RRRRRR" << 0;
        QTest::newRow("waiting at the prime, none after: fill behind it") << 3 << 0 << "RRRPPPP" << 0;
        QTest::newRow("waiting at the prime, more after") << 3 << 2 << "RRRRR" << 0;
        QTest::newRow("at the cap: silence goes before audio") << 12 << 1 << QString(12, 'R') << 1;
    }
    void start_up_fill() {
        QFETCH(int, before);
        QFETCH(int, during);
        QFETCH(QString, queued);
        QFETCH(int, capped);
        BlockQueue queue;
        DelayWatch watch;
        ArrivalDrops drops;
        int k = 0;
        const auto arrive = [&] {
            const AudioBlock block = block_at(float(++k));
            const ArrivalDrops d = queue_arrival(queue, watch, &block, k * CHUNK_MS);
            drops.capped += d.capped;
            drops.primed += d.primed;
        };
        while (k < before)
            arrive();
        prime_audio_queue(queue);
        while (k < before + during)
            arrive();
        QString got;
        std::vector<float> received;
        for (std::size_t i = 0; i < queue.size(); ++i) {
            got += queue[i].primed ? 'P' : 'R';
            if (!queue[i].primed) received.push_back(level_of(queue[i]));
        }
        QCOMPARE(got, queued);
        QCOMPARE(int(drops.capped), capped);
        QCOMPARE(int(drops.primed), int(PRIMED_BLOCKS) - int(queued.count('P')));
        for (std::size_t i = 0; i < received.size(); ++i)
            QCOMPARE(received[i], float(k - int(received.size()) + 1 + int(i)));
    }

    // One packet can carry 200,000 one-byte chunks; refusing them all must not stall the GUI
    // thread, so a refusal must cost no more than a count (a stack trace each would).
    void refused_flood_is_cheap() {
        HardwareManager hw(true);
        hw.selected_speaker = NO_SPEAKER;
        const std::unique_ptr<AudioPlayback> player(new AudioPlayback(hw.selected_speaker)); // never started
        const char byte = 'x';
        int accepted = 0;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 200000; ++i)
            accepted += player->add_audio(QByteArrayView(&byte, 1));
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(accepted, 0);
        QCOMPARE(player->queued_blocks(), std::size_t(0));
        QVERIFY2(elapsed < 1000, qPrintable(QString("took %1 ms").arg(elapsed)));
    }
};

GLW_TEST_MAIN(TestJitterQueue)
#include "test_jitter_queue.moc"
