/*
 * Plays a far-end signal and a near talker through the sound room, records what two senders read
 * and transmit, and supplies the signals and measurements for judging the result. A scene feeds
 * the far signal to one player block by block while both senders run, one with echo cancellation
 * and one with it turned off. Their packets and microphone taps come back in an EchoRun, whose off
 * and on signals go to the level functions below. The signal generators draw from seeded engines,
 * so a scene can be repeated with the same input.
 */
#include "support/echo_rig.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>

#include "base/audio_format.h"
#include "media/audio_playback.h"
#include "media/audio_processing.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "support/media_fixture.h"
#include "support/net_fixture.h"
#include "support/test_env.h"

namespace glw::test {

namespace {

// Bounds each of the three waits separately, so stopping a scene can take up to 30 s.
constexpr unsigned long STOP_WAIT_MS = 10000;

// Filled through a sender's read_tap, which holds a reference to it, so a tap must outlive the
// sender's running thread.
struct Tap {
    std::mutex lock;
    std::vector<float> samples; // guarded by lock
};

std::vector<float> sent_audio(MediaReader& reader) {
    QByteArray joined;
    for (const MediaReader::Packet& p : reader.packets())
        joined += p.audio;
    return float_samples(joined);
}

} // namespace

// Blocks for the length of the scene and returns with `ok` false if the near sound cannot be
// played.
EchoRun run_echo_scene(SoundRoom& room, const EchoScene& scene) {
    EchoRun run;
    HardwareManager hw{true};
    hw.selected_mic = QStringLiteral("default"); // the room's monitor
    hw.selected_speaker = QStringLiteral("null_sink");
    hw.selected_camera = NO_CAMERA;

    // A link for each sender keeps the two streams apart, so each reader collects one sender's
    // packets.
    PeerPair on_link = loopback_pair();
    PeerPair off_link = loopback_pair();
    MediaReader on_reader(on_link.b), off_reader(off_link.b);
    Tap on_tap, off_tap;
    auto far_end = std::make_shared<FarEnd>();

    QPointer<AudioPlayback> player = new AudioPlayback(hw.selected_speaker);
    player->far_end = far_end;
    QPointer<MediaStreamer> on = new MediaStreamer(on_link.a, &hw);
    QPointer<MediaStreamer> off = new MediaStreamer(off_link.a, &hw);
    // The player and this sender share one FarEnd, which is how the processing side gets at what
    // is being played; the other sender is not given it.
    on->far_end = far_end;
    if (scene.engine >= 0) on->processing_engine = AudioEngine(scene.engine);
    off->echo_cancellation = false;
    const auto tap_into = [](Tap& tap) {
        return [&tap](const float* block, std::size_t count) {
            std::lock_guard guard(tap.lock);
            tap.samples.insert(tap.samples.end(), block, block + count);
        };
    };
    // Set before start(), so neither thread is running while its callback is assigned.
    on->read_tap = tap_into(on_tap);
    off->read_tap = tap_into(off_tap);

    // A room is never digitally silent; in silence the noise suppressor mistakes a tone's own
    // level for noise.
    const std::vector<float> floor = white_noise(scene.seconds + 3.0, ROOM_FLOOR_RMS, 99);
    // The floor outlasts the scene by 3 s, and mixing keeps the longer length, so an 8 s scene has
    // at least 11 s of room noise to cover start-up and stopping.
    if (!room.play_near(mixed(scene.near, floor))) return run;
    player->start();
    on->start();
    off->start();

    // The peer: one block every 60 ms, as a live sender delivers them.
    const auto start = std::chrono::steady_clock::now();
    const auto block_time = std::chrono::milliseconds(CHUNK_MS);
    // Rounds down to whole blocks: 8 s at 60 ms gives 133 blocks, or 7.98 s.
    const std::size_t blocks = std::size_t(scene.seconds * 1000 / CHUNK_MS);
    for (std::size_t k = 0; k < blocks; ++k) {
        // Deadlines count from the common start, so one late wake-up does not push back the blocks
        // after it.
        std::this_thread::sleep_until(start + k * block_time);
        const std::size_t from = k * FRAMES_PER_CHUNK;
        // A far signal that is short or empty stops feeding the player, but the loop still runs
        // out the scene's time. A last partial block is dropped.
        if (from + FRAMES_PER_CHUNK <= scene.far.size())
            player->add_audio(
                QByteArrayView(reinterpret_cast<const char*>(scene.far.data() + from), CHUNK_BYTES));
    }

    // All three are told to stop before any is waited for, so they wind down together.
    on->stop_stream();
    off->stop_stream();
    player->stop();
    on->wait(STOP_WAIT_MS);
    off->wait(STOP_WAIT_MS);
    player->wait(STOP_WAIT_MS);
    room.stop_near();
    // The figures are copied after the waits and before the deferred deletes below, which destroy
    // the finished threads; a new figure must be read in the same stretch.
    run.blocks_processed = on->blocks_processed;
    run.processing_ns = on->processing_ns;
    run.told_delay_ms = on->told_delay_ms;
    if (run.blocks_processed)
        run.mean_told_delay_ms = double(on->told_delay_total_ms) / double(run.blocks_processed);
    run.estimated_delay_ms = on->estimated_delay_ms;
    run.far_shortfalls = on->far_shortfalls;
    run.output_latency_ms = far_end->output_latency_ms;
    run.input_latency_ms = on->input_latency_ms;
    // The finished threads delete themselves through the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    run.sent_on = sent_audio(on_reader);
    run.sent_off = sent_audio(off_reader);
    {
        std::lock_guard guard(on_tap.lock);
        run.read_on = on_tap.samples;
    }
    {
        std::lock_guard guard(off_tap.lock);
        run.read_off = off_tap.samples;
    }
    run.ok = !run.sent_on.empty() && !run.sent_off.empty();
    return run;
}

// At 16 kHz a syllable lasts 150 to 350 ms and a gap about 81 to 250 ms. The result keeps the
// input's length and starts with a syllable.
std::vector<float> syllables(std::vector<float> x, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> syllable(2400, 5600), gap(1300, 4000);
    std::size_t at = 0;
    while (at < x.size()) {
        const std::size_t on = std::size_t(syllable(rng));
        // A half sine rises from 0 to 1 and falls back, so syllables begin and end without a
        // click: with `on` at 2400, sample 1200 keeps its full level.
        for (std::size_t i = 0; i < on && at + i < x.size(); ++i)
            x[at + i] *= float(std::sin(std::numbers::pi * double(i) / double(on)));
        const std::size_t off = std::size_t(gap(rng));
        for (std::size_t i = on; i < on + off && at + i < x.size(); ++i)
            x[at + i] = 0.0f;
        at += on + off;
    }
    return x;
}

std::vector<float> speech_like(double seconds, double rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> out(std::size_t(seconds * SAMPLE_RATE));
    // Noise shaped to a voice's band (about 200 Hz to 3 kHz), in syllables with gaps.
    float hp_prev_in = 0, hp = 0, lp1 = 0, lp2 = 0;
    // At 16 kHz, 0.925 puts the high-pass corner near 206 Hz. The low-pass step runs twice for a
    // steeper fall.
    const float a_hp = 0.925f, a_lp = 0.62f;
    for (float& v : out) {
        const float x = noise(rng);
        hp = a_hp * (hp + x - hp_prev_in);
        hp_prev_in = x;
        lp1 += a_lp * (hp - lp1);
        lp2 += a_lp * (lp1 - lp2);
        v = lp2;
    }
    out = syllables(std::move(out), seed);
    double sum = 0;
    std::size_t voiced = 0;
    // Gaps are exact zeros, so skipping zeros measures the level of the syllables alone.
    for (float v : out)
        if (v != 0.0f) sum += double(v) * v, ++voiced;
    // A measured level of 0.5 with 0.1 wanted gives a scale of 0.2; with nothing voiced, 0 avoids
    // dividing by zero.
    const double scale = voiced ? rms / std::sqrt(sum / double(voiced)) : 0.0;
    for (float& v : out)
        v = float(v * scale);
    return out;
}

std::vector<float> tone(double seconds, double hz, double amplitude) {
    std::vector<float> out(std::size_t(seconds * SAMPLE_RATE));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(i) / SAMPLE_RATE));
    return out;
}

// The mean is zero, so the standard deviation is the RMS level; it must be above zero for the
// distribution.
std::vector<float> white_noise(double seconds, double rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, float(rms));
    std::vector<float> out(std::size_t(seconds * SAMPLE_RATE));
    for (float& v : out)
        v = noise(rng);
    return out;
}

// The shorter signal counts as silence past its end. Sums are not clipped to ±1.
std::vector<float> mixed(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(std::max(a.size(), b.size()), 0.0f);
    for (std::size_t i = 0; i < a.size(); ++i)
        out[i] += a[i];
    for (std::size_t i = 0; i < b.size(); ++i)
        out[i] += b[i];
    return out;
}

std::vector<float> spoken(const char* text, const char* voice, double rms) {
    QTemporaryDir dir;
    if (!dir.isValid()) return {};
    const QString wav = dir.filePath("said.wav"), raw = dir.filePath("said.raw");
    const auto run = [](const QString& program, const QStringList& args) {
        QProcess p;
        p.start(program, args);
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    // sox runs only once espeak-ng has succeeded, and turns the WAV into headerless 32-bit floats
    // at 16 kHz mono.
    if (!run("espeak-ng", {"-v", voice, "-s", "150", "-w", wav, QString::fromUtf8(text)}) ||
        !run("sox", {wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw}))
        return {};
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly)) return {};
    std::vector<float> out = float_samples(file.readAll());
    double sum = 0;
    std::size_t voiced = 0;
    for (float v : out)
        if (std::abs(v) > 1e-3f) sum += double(v) * v, ++voiced;
    // The level comes from samples above 0.001, so pauses do not pull it down, but the scale
    // applies to the quiet samples too.
    const double scale = voiced ? rms / std::sqrt(sum / double(voiced)) : 0.0;
    for (float& v : out)
        v = float(v * scale);
    return out;
}

// Steps in whole 160-sample windows and returns a window's start, so the sound itself may begin up
// to 10 ms later. A tail shorter than a window is not examined.
std::size_t first_sound(const std::vector<float>& x, double rms, std::size_t from) {
    constexpr std::size_t W = SAMPLE_RATE / 100;
    for (std::size_t at = from; at + W <= x.size(); at += W)
        if (energy(x, at, at + W) / double(W) > rms * rms) return at;
    return x.size();
}

std::vector<float> notched(const std::vector<float>& x, double hz, double width_hz) {
    const double w = 2.0 * std::numbers::pi * hz / SAMPLE_RATE;
    // The pole radius sets the width: 40 Hz gives r of about 0.992, so the filter takes roughly
    // 127 samples (8 ms) to settle by a factor of e. Leave the start of the output out of
    // measurements.
    const double r = 1.0 - std::numbers::pi * width_hz / SAMPLE_RATE;
    const double b1 = -2.0 * std::cos(w), a1 = -2.0 * r * std::cos(w), a2 = r * r;
    // Three in a row: a talker's syllables spread the tone a few Hz, which one notch leaves.
    std::vector<float> out = x;
    for (int stage = 0; stage < 3; ++stage) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (float& v : out) {
            const double y = v + b1 * x1 + x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = v, y2 = y1, y1 = y;
            v = float(y);
        }
    }
    return out;
}

// A sum of squares, not a mean, so compare spans of equal length. An empty span gives 0.
double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
    to = std::min(to, x.size());
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(x[i]) * x[i];
    return sum;
}

double tone_amplitude(const std::vector<float>& x, std::size_t from, std::size_t to, double hz) {
    to = std::min(to, x.size());
    if (to <= from) return 0.0;
    const double w = 2.0 * std::numbers::pi * hz / SAMPLE_RATE;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double s0 = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Rounding can take this slightly below zero, hence the clamp before the root. A 0.5 tone over
    // 1600 samples has magnitude 400, and 2 * 400 / 1600 gives back 0.5.
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / double(to - from);
}

double decibels(double power_ratio) {
    // The clamp keeps silence finite, at -120 dB.
    return 10.0 * std::log10(std::max(power_ratio, 1e-12));
}

} // namespace glw::test

namespace glw::test {

// Positive when `on` is quieter: a hundredth of the energy is 20 dB. The tiny divisor floor covers
// an `on` that is fully silent.
double erle(const std::vector<float>& off, const std::vector<float>& on, std::size_t from, std::size_t to) {
    return decibels(energy(off, from, to) / std::max(energy(on, from, to), 1e-20));
}

std::vector<double> erle_windows(const std::vector<float>& off, const std::vector<float>& on,
                                 std::size_t from, std::size_t window) {
    std::vector<double> out;
    const std::size_t end = std::min(off.size(), on.size());
    // `window` must be above zero, being the loop's step. A short last window is left out.
    for (std::size_t at = from; at + window <= end; at += window) {
        const double floor = 10.0 * ROOM_FLOOR_RMS * ROOM_FLOOR_RMS * double(window);
        // NaN holds the place of a paused window, so entry k still covers the window at from + k *
        // window; callers must skip NaN when averaging.
        out.push_back(energy(off, at, at + window) > floor ? erle(off, on, at, at + window)
                                                           : std::numeric_limits<double>::quiet_NaN());
    }
    return out;
}

} // namespace glw::test
