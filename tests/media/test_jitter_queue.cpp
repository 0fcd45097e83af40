// The peer's audio chunks on their way into the player's queue: what each byte count becomes,
// and that a flood of refused chunks costs no more than the checks.
#include <algorithm>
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

    // Arrival times (one block per 60 ms, plus a pattern of lateness) → the jitter measured
    // and the blocks queued before playing. A sender's clock a little off ours is no jitter;
    // a pause starts the record anew.
    void jitter_target_data() {
        QTest::addColumn<QString>("pattern"); // ms late, per arrival, repeated
        QTest::addColumn<double>("period");   // ms between the sender's blocks
        QTest::addColumn<int>("pause_at");    // arrival after which the peer falls silent 2 s, -1 never
        QTest::addColumn<int>("low");
        QTest::addColumn<int>("high");
        QTest::addColumn<int>("target");
        QTest::newRow("steady") << "0" << 60.0 << -1 << 0 << 0 << 1;
        QTest::newRow("a few ms of loopback") << "0,3,1,4,2" << 60.0 << -1 << 2 << 4 << 1;
        QTest::newRow("one in ten late by 100 ms") << "0,0,0,0,0,0,0,0,0,100" << 60.0 << -1 << 95 << 105 << 3;
        // Rarer than the percentile: left to the underrun rule.
        QTest::newRow("one in forty late by 100 ms")
            << "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,100" << 60.0
            << -1 << 0 << 10 << 1;
        QTest::newRow("40 ms spread") << "0,40,20,35,5,30,10,25,15" << 60.0 << -1 << 30 << 45 << 2;
        // Four blocks let go every 240 ms: the first of each waited 180 ms for the last.
        QTest::newRow("bursts of four") << "180,120,60,0" << 60.0 << -1 << 150 << 190 << 4;
        QTest::newRow("sender's clock 0.5% slow") << "0" << 60.3 << -1 << 0 << 1 << 1;
        QTest::newRow("sender 10% slow: its rate, not jitter") << "0" << 66.0 << -1 << 0 << 1 << 1;
        QTest::newRow("a pause, then steady") << "0" << 60.0 << 30 << 0 << 0 << 1;
    }
    void jitter_target() {
        QFETCH(QString, pattern);
        QFETCH(double, period);
        QFETCH(int, pause_at);
        QFETCH(int, low);
        QFETCH(int, high);
        QFETCH(int, target);
        const QStringList late = pattern.split(',');
        Playout playout;
        double pause = 0;
        for (int k = 0; k < 200; ++k) {
            if (k == pause_at + 1) pause = 2000;
            const auto at = std::int64_t(1000 + k * period + pause + late[k % late.size()].toInt());
            note_adaptive_arrival(playout, at);
        }
        const int jitter = arrival_jitter_ms(playout.jitter);
        QVERIFY2(jitter >= low && jitter <= high, qPrintable(QString("jitter %1 ms").arg(jitter)));
        QCOMPARE(int(playout.target), target);
    }

    // A playing adaptive queue fed and drained on a simulated clock (1 ms steps): arrivals from
    // a pattern of lateness per arrival, each bringing `per` blocks of `block` ms, and one take
    // per block from `phase` on. → underruns, quiet blocks shrunk, blocks lost otherwise, and
    // the depth at the last take.
    void adaptive_playout_data() {
        QTest::addColumn<int>("block");    // ms a block plays
        QTest::addColumn<int>("per");      // blocks an arrival brings
        QTest::addColumn<QString>("late"); // ms, per arrival, repeated
        QTest::addColumn<int>("phase");    // ms from a block's nominal arrival to the take
        QTest::addColumn<int>("initial");  // blocks waiting when playing first starts
        QTest::addColumn<bool>("speech");  // every block loud: nothing may be shrunk
        QTest::addColumn<int>("max_underruns");
        QTest::addColumn<int>("shrunk_low");
        QTest::addColumn<int>("shrunk_high");
        QTest::addColumn<int>("final_low");
        QTest::addColumn<int>("final_high");
        // A good phase: one block is enough and stays enough.
        QTest::newRow("steady, good phase") << 60 << 1 << "0" << 30 << 0 << false << 0 << 0 << 0 << 1 << 1;
        // Takes just after arrivals that sometimes come 5 ms late: one underrun, then the
        // queue keeps the second block it needs.
        QTest::newRow("jitter past the phase")
            << 60 << 1 << "0,5,0,6" << 2 << 0 << false << 1 << 0 << 0 << 1 << 2;
        // Four blocks let go every 240 ms: the queue waits for a whole burst and then plays on.
        QTest::newRow("bursts of four")
            << 60 << 1 << "180,120,60,0" << 30 << 0 << false << 0 << 0 << 0 << 1 << 4;
        // Six blocks waiting at the start (the stream took long to open): the quiet excess goes
        // before anything is heard.
        QTest::newRow("pile-up at start, quiet")
            << 60 << 1 << "0" << 30 << 6 << false << 0 << 6 << 6 << 1 << 1;
        // The same pile-up while someone talks: never a word is dropped, the delay stays.
        QTest::newRow("pile-up at start, speech")
            << 60 << 1 << "0" << 30 << 6 << true << 0 << 0 << 0 << 7 << 7;
        // 20 ms frames, each sent as it is captured: the same rules hold the same times in
        // three times the blocks, so a calm stream waits 40 ms where chunks waited 60.
        QTest::newRow("20 ms, steady") << 20 << 1 << "0" << 10 << 0 << true << 0 << 0 << 0 << 2 << 2;
        QTest::newRow("20 ms, 15 ms of jitter")
            << 20 << 1 << "0,5,12,3,15,8,0,10" << 2 << 0 << true << 2 << 0 << 0 << 2 << 4;
        // Twelve frames let go every 240 ms: the cap, in frames, holds the bursts, and the quiet
        // excess of a start that waited for a second burst goes again.
        QTest::newRow("20 ms, bursts of twelve") << 20 << 1 << "220,200,180,160,140,120,100,80,60,40,20,0"
                                                 << 10 << 0 << false << 0 << 1 << 12 << 1 << 13;
        // Three frames to a chunk, every 60 ms (a sender on the design's pass): the later
        // frames of a chunk are not early, so the queue waits for no more than a chunk.
        QTest::newRow("20 ms, three to a chunk")
            << 20 << 3 << "0" << 10 << 0 << true << 0 << 0 << 0 << 1 << 3;
    }
    void adaptive_playout() {
        QFETCH(int, block);
        QFETCH(int, per);
        QFETCH(QString, late);
        QFETCH(int, phase);
        QFETCH(int, initial);
        QFETCH(bool, speech);
        QFETCH(int, max_underruns);
        QFETCH(int, shrunk_low);
        QFETCH(int, shrunk_high);
        QFETCH(int, final_low);
        QFETCH(int, final_high);
        const QStringList pattern = late.split(',');
        AudioBlock quiet = block_at(0.001f), loud = block_at(0.2f);
        for (AudioBlock* b : {&quiet, &loud}) {
            b->frames = block * SAMPLE_RATE / 1000;
            b->energy = b->energy * b->frames / FRAMES_PER_CHUNK;
        }
        BlockQueue queue;
        Playout playout;
        playout.block_ms = block;
        int underruns = 0, shrunk = 0, played = 0, arrived = 0;
        std::size_t depth_at_take = 0;
        std::vector<std::pair<std::int64_t, int>> due; // arrival times and blocks, in order
        if (initial) due.emplace_back(0, initial);
        for (int k = 0; k < 30000 / (block * per); ++k) // 30 s
            due.emplace_back(std::int64_t(1000 + k * block * per + pattern[k % pattern.size()].toInt()), per);
        std::sort(due.begin(), due.end()); // TCP keeps the order: a late block holds the next
        std::size_t next = 0;
        std::int64_t next_take = 1000 + phase;
        int stretches = 0;
        for (std::int64_t now = 0; now < 31000; ++now) {
            while (next < due.size() && due[next].first <= now) {
                for (int b = 0; b < due[next].second; ++b) {
                    queue.push_back() = speech ? loud : quiet;
                    cap_audio_queue(queue, adaptive_cap(block));
                }
                note_adaptive_arrival(playout, now, std::size_t(due[next].second));
                arrived += due[next].second;
                ++next;
            }
            if (now == next_take) {
                depth_at_take = queue.size();
                const AdaptiveTake take = take_adaptive(queue, playout, now);
                underruns += take.underrun;
                shrunk += int(take.shrunk);
                played += take.block != nullptr;
                stretches += take.regain;
                if (take.block && speech) QVERIFY(take.block->energy == loud.energy);
                // A stretch as long as asked, as a tone allows.
                if (take.regain) note_stretch(playout, take.regain_frames);
                next_take += take.regain ? take.regain_frames * 1000 / SAMPLE_RATE : block;
            }
        }
        const QString seen = QString("%1 underruns, %2 shrunk, %3 stretches, depth %4")
                                 .arg(underruns)
                                 .arg(shrunk)
                                 .arg(stretches)
                                 .arg(depth_at_take);
        QVERIFY2(underruns <= max_underruns, qPrintable(seen));
        QVERIFY2(shrunk >= shrunk_low && shrunk <= shrunk_high, qPrintable(seen));
        QVERIFY2(int(depth_at_take) >= final_low && int(depth_at_take) <= final_high, qPrintable(seen));
        // Nothing is lost but what was shrunk: every other block was played or still waits.
        QCOMPARE(played + shrunk + int(queue.size()), arrived);
    }

    // An underrun raises the target at once, and the queue waits for it before playing again;
    // one that a pause of the peer explains does not.
    void underrun_grows_the_target_unless_a_pause_explains_it() {
        BlockQueue queue;
        Playout playout;
        std::int64_t now = 0;
        const AudioBlock block = block_at(0.001f);
        const auto arrive = [&] {
            queue.push_back() = block;
            note_adaptive_arrival(playout, now);
        };
        for (; now < 2000; now += CHUNK_MS) {
            arrive();
            QVERIFY(take_adaptive(queue, playout, now + 30).block);
        }
        QCOMPARE(playout.target, std::size_t(1));
        now += CHUNK_MS; // one block late
        QVERIFY(take_adaptive(queue, playout, now - 30).underrun);
        QCOMPARE(playout.target, std::size_t(2));
        arrive();
        QVERIFY(!take_adaptive(queue, playout, now + 30).block); // one of two: waits
        now += CHUNK_MS;
        arrive();
        QVERIFY(take_adaptive(queue, playout, now + 30).block);
        // Silence, as when the peer mutes: the queue runs dry, and the first block after the
        // pause finds the target as it was.
        QVERIFY(take_adaptive(queue, playout, now + 90).block);
        QVERIFY(take_adaptive(queue, playout, now + 150).underrun);
        QCOMPARE(playout.target, std::size_t(3));
        now += 3000;
        arrive();
        QCOMPARE(playout.target, std::size_t(2));
    }

    // The peer mutes while the queue refills: its last block is played once the refill has
    // plainly stopped, not held back until the peer speaks again.
    void a_stopped_stream_plays_out_what_it_left() {
        BlockQueue queue;
        Playout playout;
        playout.target = 3;
        AudioBlock block = block_at(0.2f);
        block.arrived_ms = 1000;
        queue.push_back() = block;
        note_adaptive_arrival(playout, 1000);
        playout.target = 3;
        QVERIFY(!take_adaptive(queue, playout, 1000 + CHUNK_MS).block);
        QVERIFY(!take_adaptive(queue, playout, 1000 + 3 * CHUNK_MS).block); // could still refill
        QVERIFY(take_adaptive(queue, playout, 1000 + 3 * CHUNK_MS + JITTER_MARGIN_MS + 1).block);
        QVERIFY(queue.empty());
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
