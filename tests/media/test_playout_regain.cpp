// The adaptive player winning back the cushion a device took: the stretch it plays between two
// blocks, and the delay over a long call with a bursty peer and a device that stalls and
// catches up, or whose clock runs off the sender's.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "media/audio_playback.h"
#include "media/jitter_queue.h"
#include "media/playout_stretch.h"
#include "support/test_main.h"

namespace {

// Samples start.. of a sound made of partials (frequency in Hz, amplitude).
AudioBlock sound_block(const std::vector<std::pair<double, double>>& partials, int start, int frames) {
    AudioBlock block;
    block.frames = frames;
    block.energy = 0;
    for (int i = 0; i < frames; ++i) {
        double v = 0;
        for (const auto& [f, a] : partials)
            v += a * std::sin(2 * M_PI * f * double(start + i) / SAMPLE_RATE);
        block.samples[std::size_t(i)] = float(v);
        block.energy += v * v;
    }
    return block;
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

} // namespace

class TestPlayoutRegain : public QObject {
    Q_OBJECT

private slots:
    // Played, stretch, next: no seam steeper than the sound's own steepest step, and a
    // periodic sound goes on as itself.
    void stretch_joins_the_blocks_data() {
        QTest::addColumn<QString>("partials"); // Hz:amplitude,...
        QTest::addColumn<int>("frames");       // of each block
        QTest::addColumn<bool>("periodic");    // within the lags a stretch may take
        QTest::newRow("1 kHz tone, raw chunks") << "1000:0.5" << FRAMES_PER_CHUNK << true;
        QTest::newRow("low voice, 20 ms frames") << "110:0.3,220:0.2,330:0.1" << 320 << true;
        QTest::newRow("high voice, 20 ms frames") << "290:0.3,580:0.2,870:0.1" << 320 << true;
        // No common period in reach: a blend, but still no click at either seam.
        QTest::newRow("two unrelated tones") << "443:0.3,1187:0.3" << FRAMES_PER_CHUNK << false;
        QTest::newRow("silence") << "" << FRAMES_PER_CHUNK << true;
    }
    void stretch_joins_the_blocks() {
        QFETCH(QString, partials);
        QFETCH(int, frames);
        QFETCH(bool, periodic);
        std::vector<std::pair<double, double>> sound;
        for (const QString& p : partials.split(',', Qt::SkipEmptyParts))
            sound.emplace_back(p.section(':', 0, 0).toDouble(), p.section(':', 1, 1).toDouble());
        const AudioBlock played = sound_block(sound, 0, frames);
        const AudioBlock next = sound_block(sound, frames, frames);
        AudioBlock stretch;
        const int n = stretch_between(played, next, stretch);
        QVERIFY2(n >= MIN_STRETCH_FRAMES && n <= std::min(MAX_STRETCH_FRAMES, frames),
                 qPrintable(QString::number(n)));
        QCOMPARE(stretch.frames, n);
        QVERIFY(stretch.primed); // not received audio: not counted as played

        std::vector<float> joined(played.samples.begin(), played.samples.begin() + frames);
        joined.insert(joined.end(), stretch.samples.begin(), stretch.samples.begin() + n);
        joined.insert(joined.end(), next.samples.begin(), next.samples.begin() + frames);
        float own = 1e-6f, seam = 0;
        for (int i = 1; i < frames; ++i)
            own =
                std::max(own, std::abs(played.samples[std::size_t(i)] - played.samples[std::size_t(i - 1)]));
        for (std::size_t i = 1; i < joined.size(); ++i)
            seam = std::max(seam, std::abs(joined[i] - joined[i - 1]));
        QVERIFY2(seam <= 1.2f * own,
                 qPrintable(QString("steepest step %1, the sound's own %2").arg(seam).arg(own)));
        if (periodic) {
            // The stretch is the sound one lag back: what it would have been, shifted by a period.
            const AudioBlock ideal = sound_block(sound, frames - n, n);
            for (int i = 0; i < n; ++i)
                QVERIFY2(std::abs(stretch.samples[std::size_t(i)] - ideal.samples[std::size_t(i)]) < 0.02f,
                         qPrintable(QString("sample %1 of %2").arg(i).arg(n)));
        }
        // Blocks too short to hold a period: nothing to stretch with.
        AudioBlock tiny = played;
        tiny.frames = MIN_STRETCH_FRAMES - 1;
        QCOMPARE(stretch_between(tiny, next, stretch), 0);
    }

    // Two minutes of a peer whose packets are let go every 240 ms (four blocks at a time), into a
    // device that now and then stalls and then takes what it missed at once, or runs on a clock
    // a little off the sender's. The delay from capture to play must not climb over the call,
    // nothing may be lost, and the queue must not run dry over and over.
    void no_ratchet_with_a_bursty_peer_data() {
        QTest::addColumn<int>("stall_every_ms"); // 0: none
        QTest::addColumn<int>("stall_ms");
        QTest::addColumn<bool>("catch_up");   // after a stall the device takes what it missed at once
        QTest::addColumn<int>("device_ppm");  // how much faster the device plays than the sender captures
        QTest::addColumn<int>("quiet_every"); // one block in so many is a pause between words; 0: none
        QTest::newRow("stalls that catch up, talk") << 9000 << 150 << true << 0 << 0;
        // The missed time is gone: each stall adds to the delay, which only pauses can take back.
        QTest::newRow("stalls that lose time, talk with pauses") << 9000 << 150 << false << 0 << 4;
        QTest::newRow("fast device, talk") << 0 << 0 << false << 2000 << 0;
        QTest::newRow("fast device, talk with pauses") << 0 << 0 << false << 2000 << 4;
        QTest::newRow("slow device, talk with pauses") << 0 << 0 << false << -2000 << 4;
        QTest::newRow("fast device and stalls, talk") << 7000 << 200 << true << 1000 << 0;
    }
    void no_ratchet_with_a_bursty_peer() {
        QFETCH(int, stall_every_ms);
        QFETCH(int, stall_ms);
        QFETCH(bool, catch_up);
        QFETCH(int, device_ppm);
        QFETCH(int, quiet_every);
        constexpr std::int64_t CALL_MS = 120000, BURST_EVERY_MS = 240;
        AudioBlock quiet, loud;
        quiet.energy = 1e-6;
        loud.energy = 0.04 * FRAMES_PER_CHUNK;
        BlockQueue queue;
        Playout playout;
        // Device time, in µs so a drift of a few hundred ppm adds up; the sender's block k is
        // captured at k × 60 ms of its own clock and let go at the next 240 ms tick.
        const double device_us_per_ms = 1000.0 * (1.0 + device_ppm / 1e6);
        std::int64_t sent = 0, underruns = 0, stretches = 0, played = 0, shrunk = 0, words_sent = 0,
                     words_played = 0;
        std::vector<double> early, late;
        double device_us = 0;
        std::int64_t next_stall = stall_every_ms ? stall_every_ms : CALL_MS * 2;
        for (std::int64_t now = 0; now < CALL_MS; ++now) {
            // Arrivals: every block captured by the last tick.
            const std::int64_t tick = now / BURST_EVERY_MS * BURST_EVERY_MS;
            while (now % BURST_EVERY_MS == 0 && sent * CHUNK_MS + CHUNK_MS <= tick) {
                AudioBlock& b = queue.push_back();
                b = quiet_every && sent % quiet_every == 0 ? quiet : loud;
                words_sent += b.energy == loud.energy;
                b.arrived_ms = now;
                b.samples[0] = float(sent); // which block: its delay is from when it was captured
                cap_audio_queue(queue, adaptive_cap(CHUNK_MS));
                note_adaptive_arrival(playout, now);
                ++sent;
            }
            // The device takes whenever its clock says the last piece has played; after a stall
            // it takes all it missed at once.
            device_us += device_us_per_ms;
            if (now >= next_stall + stall_ms) next_stall += stall_every_ms;
            if (now >= next_stall) {
                if (!catch_up) device_us -= device_us_per_ms;
                continue;
            }
            while (device_us >= 0) {
                const AdaptiveTake take = take_adaptive(queue, playout, now);
                underruns += take.underrun;
                stretches += take.regain;
                shrunk += std::int64_t(take.shrunk);
                if (take.block) {
                    ++played;
                    words_played += take.block->energy == loud.energy;
                    const double delay = double(now) - double(take.block->samples[0]) * CHUNK_MS;
                    if (now >= 5000 && now < 25000) early.push_back(delay);
                    if (now >= CALL_MS - 20000) late.push_back(delay);
                }
                // A stretch as long as asked, as a tone allows.
                if (take.regain) note_stretch(playout, take.regain_frames);
                device_us -= take.regain ? take.regain_frames * 1e6 / SAMPLE_RATE : 1000.0 * CHUNK_MS;
            }
        }
        for (std::size_t i = 0; i < queue.size(); ++i)
            words_played += queue[i].energy == loud.energy; // still to be heard: not lost
        const double growth = median(late) - median(early);
        const QString seen =
            QString("delay %1 → %2 ms, %3 underruns, %4 stretches, %5 shrunk, %6 of %7 words")
                .arg(median(early))
                .arg(median(late))
                .arg(underruns)
                .arg(stretches)
                .arg(shrunk)
                .arg(words_played)
                .arg(words_sent);
        qInfo("%s", qPrintable(seen));
        QVERIFY2(growth <= 30, qPrintable(seen));
        // Never a word dropped, and nothing lost but the pauses shortened.
        QVERIFY2(words_played == words_sent, qPrintable(seen));
        QCOMPARE(played + shrunk + std::int64_t(queue.size()), sent);
        // The cushion is won back before the queue runs dry: an underrun is for a late packet.
        QVERIFY2(underruns == 0, qPrintable(seen));
    }

    // Takes that come 58 ms after each arrival (a refill that began late in the cycle): less
    // than a block is spare, so no block can go, and the quiet ones are cut short instead until
    // what each block waits is the margin and the regain's slack, and no more.
    void spare_wait_is_cut_from_quiet_blocks() {
        BlockQueue queue;
        Playout playout;
        AudioBlock quiet;
        quiet.energy = 1e-6;
        std::int64_t next_take = 1058, waited = 0;
        int underruns = 0, cut = 0;
        for (std::int64_t now = 0; now < 20000; ++now) {
            if (now >= 1000 && now % CHUNK_MS == 40) { // 1000, 1060, ...
                queue.push_back() = quiet;
                queue.back().arrived_ms = now;
                note_adaptive_arrival(playout, now);
            }
            if (now == next_take) {
                const std::int64_t arrived = queue.empty() ? -1 : queue.front().arrived_ms;
                const AdaptiveTake take = take_adaptive(queue, playout, now);
                underruns += take.underrun;
                cut += take.cut_frames;
                if (take.block) waited = now - arrived;
                // The device plays what it took for as long as it lasts.
                next_take += take.block ? take.block->frames * 1000 / SAMPLE_RATE : CHUNK_MS;
            }
        }
        const QString seen = QString("%1 ms cut, last block waited %2 ms, %3 underruns")
                                 .arg(cut * 1000 / SAMPLE_RATE)
                                 .arg(waited)
                                 .arg(underruns);
        QVERIFY2(underruns == 0, qPrintable(seen));
        QVERIFY2(waited >= JITTER_MARGIN_MS && waited < JITTER_MARGIN_MS + REGAIN_SLACK_MS + MIN_CUT_MS,
                 qPrintable(seen));
    }

    // The player itself, its callback driven as a device would: the head start arrives, the
    // device takes it all at once (as after a stall), and then plays on in 10 ms pulls while a
    // block arrives every 60 ms. The player stretches its cushion back from one block while it
    // plays, without a gap in the tone.
    void the_player_wins_back_what_the_device_took() {
        const auto player = std::make_unique<AudioPlayback>(QString()); // never started: no stream
        constexpr int PULL = SAMPLE_RATE / 100, HEAD_START = 4, BLOCKS = 50;
        std::vector<float> block(FRAMES_PER_CHUNK), heard;
        int sent = 0;
        const auto send = [&] {
            for (int i = 0; i < FRAMES_PER_CHUNK; ++i)
                block[std::size_t(i)] =
                    0.5f * float(std::sin(2 * M_PI * 1000.0 * (sent * FRAMES_PER_CHUNK + i) / SAMPLE_RATE));
            QVERIFY(
                player->add_audio(QByteArrayView(reinterpret_cast<const char*>(block.data()), CHUNK_BYTES)));
            ++sent;
        };
        const auto pull = [&] {
            heard.resize(heard.size() + PULL);
            player->output_callback(heard.data() + heard.size() - PULL, PULL);
        };
        for (int i = 0; i < HEAD_START; ++i)
            send();
        for (int i = 0; i < (HEAD_START - 1) * FRAMES_PER_CHUNK / PULL; ++i)
            pull(); // all but the last block at once
        const std::size_t thinned = player->queued_blocks();
        // From here the device keeps real time; the sender, too.
        const auto start = std::chrono::steady_clock::now();
        for (int k = 1; sent < HEAD_START + BLOCKS; ++k) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * k));
            if (k % (CHUNK_MS / 10) == 0) send();
            pull();
        }
        const std::size_t regained = player->queued_blocks();
        const QString seen =
            QString("queue %1 after the device took the head start, %2 at the end; %3 stretches, "
                    "%4 underruns")
                .arg(thinned)
                .arg(regained)
                .arg(player->blocks_stretched.load())
                .arg(player->underruns.load());
        qInfo("%s", qPrintable(seen));
        QVERIFY2(thinned <= 1, qPrintable(seen)); // the fixture did thin the cushion
        QVERIFY2(regained >= 2 && player->blocks_stretched > 0, qPrintable(seen));
        QVERIFY2(player->underruns == 0, qPrintable(seen));
        // No gap anywhere in the tone: a 1 kHz sine is near zero for a sample or two, a gap for more.
        std::size_t run = 0, longest = 0;
        for (const float v : heard) {
            run = std::abs(v) < 0.01f ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        QVERIFY2(longest < 4, qPrintable(QString("%1 samples of silence; %2").arg(longest).arg(seen)));
    }
};

GLW_TEST_MAIN(TestPlayoutRegain)
#include "test_playout_regain.moc"
