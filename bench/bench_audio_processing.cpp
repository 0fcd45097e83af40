// Echo cancellation and noise suppression on the microphone path, measured in the private
// sound server's room: the same microphone read by a sender with processing and one without.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <QCoreApplication>

#include "base/audio_format.h"
#include "media/audio_processing.h"
#include "support/echo_rig.h"
#include "support/test_env.h"

using namespace glw::test;

namespace {

constexpr double SCENE_S = 10.0;
constexpr double LONG_SCENE_S = 12.0;
// Left out at the start of the near-end and noise figures, so that they show the processing once
// it has adapted.
constexpr double CONVERGENCE_S = 3.0;
constexpr double NEAR_HZ = 440.0;
constexpr double HALF_S = 0.5;
// The far talker's level while voiced (-26 dB re full scale): a 10 dB louder echo stays below
// full scale.
constexpr double FAR_RMS = 0.05;
constexpr const char* FAR_WORDS =
    "Good morning. I wanted to go over the plans for the new kitchen with you, before the builders "
    "come on Monday. Can you hear me well? The window goes on the left, and the sink beneath it.";
// The echo's first 10 ms louder than this, in what the microphone read, is the far end's first
// word as the room gives it back: 20 dB over the room's floor.
constexpr double ONSET_RMS = 10.0 * ROOM_FLOOR_RMS;

// Samples after the convergence time and before the last half second, which a stop may cut.
struct Span {
    std::size_t from, to;
};
// Uses the shorter of the two signals, so the span fits both. With 10 s each (160000 samples) it
// runs from 48000 to 152000; at 56000 samples or fewer it is empty, with from equal to to.
Span measured(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    const std::size_t from = std::size_t(CONVERGENCE_S * SAMPLE_RATE);
    const std::size_t tail = SAMPLE_RATE / 2;
    return {from, n > from + tail ? n - tail : from};
}

// The echo as the far talker meets it, every figure counted from the first word's echo.
struct EchoCourse {
    // Echo reduction in dB, sent without processing against sent with it; higher is better. The
    // values mean something only when ok is true.
    double first_second = 0, next_two = 0, min_after_first = 0, steady = 0;
    double settled_s = 0;   // from the first word until every half second after reaches 20 dB
    double near_change = 0; // the near talker's level, sent against read, for double talk
    bool ok = false;
};

// Compares the two senders of one run, which heard the same microphone. With a near talker, the
// band around 440 Hz is cut from both signals first, so that what remains to compare is the echo
// and not the talker.
EchoCourse echo_course(const EchoRun& run, bool near_talker) {
    EchoCourse c;
    const std::vector<float> off = near_talker ? notched(run.sent_off, NEAR_HZ, 100.0) : run.sent_off;
    const std::vector<float> on = near_talker ? notched(run.sent_on, NEAR_HZ, 100.0) : run.sent_on;
    // The onset comes from the unprocessed signal, where the echo is still whole, and then serves
    // for both signals, so that the same stretch of speech is compared.
    const std::size_t onset = first_sound(off, ONSET_RMS);
    const std::size_t end =
        std::min(off.size(), on.size()) - std::min<std::size_t>(off.size(), SAMPLE_RATE / 2);
    const std::size_t second = SAMPLE_RATE;
    // Needs more than six seconds after the onset: the steady figure starts at five, and so covers
    // more than one second. A shorter run returns with ok still false, and echo_scenes gives up on
    // it.
    if (onset + 6 * second >= end) return c;
    c.first_second = erle(off, on, onset, onset + second);
    c.next_two = erle(off, on, onset + second, onset + 3 * second);
    c.steady = erle(off, on, onset + 5 * second, end);
    const std::size_t half = std::size_t(HALF_S * SAMPLE_RATE);
    const std::vector<double> windows = erle_windows(off, on, onset, half);
    c.min_after_first = 1e9;
    std::size_t last_low = 0; // windows before the last one under 20 dB, plus one
    // Only windows that end by the cut are counted. With windows of 8, 15, 22, 19 and 25 dB, the
    // minimum after the first second is 19, and the last low window is number 3, so last_low is 4
    // and the echo counts as settled after 2.0 s. A single late dip therefore moves the settling
    // time all the way to its own end.
    for (std::size_t i = 0; i < windows.size() && onset + (i + 1) * half <= end; ++i) {
        // A window without a figure neither lowers the minimum nor delays the settling time.
        if (std::isnan(windows[i])) continue;
        // Windows 0 and 1 make up the first second, which has its own figure.
        if (i >= 2) c.min_after_first = std::min(c.min_after_first, windows[i]);
        if (windows[i] < 20.0) last_low = i + 1;
    }
    c.settled_s = double(last_low) * HALF_S;
    // Measured on the signals before the notch, which would have removed the talker. Zero means
    // unchanged, and about -6 dB means that the processing halved the talker's amplitude.
    if (near_talker)
        c.near_change = 20.0 * std::log10(tone_amplitude(run.sent_on, onset, end, NEAR_HZ) /
                                          tone_amplitude(run.sent_off, onset, end, NEAR_HZ));
    c.ok = true;
    return c;
}

// One result for each scene. echo_scenes fills the fields through the pointers in its scene table,
// and main picks the same field from two engines to set them side by side.
struct EchoScenes {
    EchoCourse room100, room250, louder, double_talk, room400, room1100;
};

void print_course(const char* scene, const EchoCourse& c, bool near_talker) {
    std::printf("  %-24s ERLE first second %5.1f dB, next two %5.1f dB, lowest half second after the first "
                "second %5.1f dB, steady %5.1f dB; 20 dB in every half second from %.1f s",
                scene, c.first_second, c.next_two, c.min_after_first, c.steady, c.settled_s);
    if (near_talker) std::printf("; near talker %+.2f dB", c.near_change);
    std::printf("\n");
}

// Restarts the room for each scene with that scene's delay and gain, runs it and reduces it to an
// EchoCourse. The first failure ends the whole set with nullopt, so a returned result has its six
// courses complete.
std::optional<EchoScenes> echo_scenes(SoundRoom& room, AudioEngine engine, const char* name,
                                      const std::vector<float>& far) {
    const int e = int(engine);
    // Three seconds longer than the scene it plays in, so the talker does not run out before the
    // recording ends.
    const std::vector<float> near_tone = syllables(tone(SCENE_S + 3.0, NEAR_HZ, 0.1), 3);
    EchoScenes s;
    struct Scene {
        const char* label;
        int room_ms, gain_db;
        bool near;
        EchoCourse* out;
    } scenes[] = {{"far alone, room 100 ms", 100, 0, false, &s.room100},
                  {"far alone, room 250 ms", 250, 0, false, &s.room250},
                  {"far alone, 10 dB louder", 100, 10, false, &s.louder},
                  {"double talk, room 100 ms", 100, 0, true, &s.double_talk},
                  // Echoes the devices do not report, found from the signals.
                  {"far alone, room 400 ms", 400, 0, false, &s.room400},
                  {"far alone, room 1100 ms", 1100, 0, false, &s.room1100}};
    std::printf("%s:\n", name);
    for (const Scene& scene : scenes) {
        if (!room.start(scene.room_ms, scene.gain_db)) return std::nullopt;
        // Rooms above 250 ms, here 400 and 1100, run for 12 s instead of 10: their echo starts
        // later, and echo_course still needs its six seconds after the onset.
        const EchoRun run = run_echo_scene(room, {far, scene.near ? near_tone : std::vector<float>{},
                                                  scene.room_ms > 250 ? LONG_SCENE_S : SCENE_S, e});
        if (!run.ok) return std::nullopt;
        *scene.out = echo_course(run, scene.near);
        if (!scene.out->ok) return std::nullopt;
        print_course(scene.label, *scene.out, scene.near);
    }
    // Puts the room back to 100 ms and the default gain. measure does not start the room itself
    // and relies on finding it this way.
    if (!room.start(100)) return std::nullopt;
    return s;
}

void print_delays(const char* scene, const EchoRun& run) {
    std::printf("  %-12s speaker latency %d ms, microphone latency %d ms, delay told %.0f ms on average "
                "(last %d ms), library delay "
                "metric %d ms, blocks processed %llu, far-end frames short %llu\n",
                scene, run.output_latency_ms, run.input_latency_ms, run.mean_told_delay_ms, run.told_delay_ms,
                run.estimated_delay_ms, static_cast<unsigned long long>(run.blocks_processed),
                static_cast<unsigned long long>(run.far_shortfalls));
}

// One processor on one core, no devices: the ceiling of its cost.
double offline_cost_per_block(AudioEngine engine) {
    // Without this engine there is no cost to report, and -1 stands for that.
    std::unique_ptr<AudioProcessor> processor = AudioProcessor::create(engine, nullptr);
    if (!processor) return -1.0;
    const std::vector<float> far = speech_like(30.0, 0.1, 7);
    std::vector<float> near = mixed(tone(30.0, NEAR_HZ, 0.2), white_noise(30.0, 0.02, 9));
    // Adds the far end to the microphone signal at half amplitude, 1600 samples late. At 16 kHz
    // that is 100 ms, the same delay that is told to process below.
    for (std::size_t i = 1600; i < near.size(); ++i)
        near[i] += 0.5f * far[i - 1600];
    SampleRing ring(4096);
    const std::size_t blocks = near.size() / FRAMES_PER_CHUNK;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < blocks; ++k) {
        // The far block goes in before the near block of the same moment is processed, so the
        // processor has its reference at hand. Only whole blocks are run: 30 s would be 480000
        // samples, or 500 blocks of 960.
        ring.push(far.data() + k * FRAMES_PER_CHUNK, FRAMES_PER_CHUNK);
        processor->process(near.data() + k * FRAMES_PER_CHUNK, FRAMES_PER_CHUNK, &ring, 100);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Share of real time used: 500 blocks in 0.3 s take 0.6 ms each, and 0.6 ms of a 60 ms block
    // is 0.01.
    return s / double(blocks) / (CHUNK_MS / 1000.0);
}

// Results of measure for one engine: changes in dB, costs as a share of the block's duration. A
// cost of -1 means that none was measured.
struct Figures {
    double near_change = 0, noise_reduction = 0, tone_in_noise_change = 0, live_cost = -1, offline_cost = -1;
    bool bit_exact = false, on_differs = false;
};

// Change of the 440 Hz talker in dB, sent with processing against sent without; negative means the
// processing made it quieter.
double tone_change(const EchoRun& run) {
    const Span s = measured(run.sent_on, run.sent_off);
    return 20.0 * std::log10(tone_amplitude(run.sent_on, s.from, s.to, NEAR_HZ) /
                             tone_amplitude(run.sent_off, s.from, s.to, NEAR_HZ));
}

// The ratio is the other way round from tone_change, unprocessed over processed, so a positive
// figure is noise removed.
double energy_ratio_db(const EchoRun& run) {
    const Span s = measured(run.sent_on, run.sent_off);
    return decibels(energy(run.sent_off, s.from, s.to) / energy(run.sent_on, s.from, s.to));
}

// Compares bytes and not values: 0.0 and -0.0 count as different here, although == would call them
// equal. The length check comes first and keeps memcmp inside both buffers.
bool same_samples(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The near end without a far talker, the processing off, the cost; nullopt when a scene sent
// nothing.
std::optional<Figures> measure(SoundRoom& room, AudioEngine engine, const char* name,
                               const std::vector<float>& far) {
    const double near_s = SCENE_S + 3.0;
    const std::vector<float> near_tone = syllables(tone(near_s, NEAR_HZ, 0.2), 3);
    const std::vector<float> noise = white_noise(near_s, 0.03, 2);
    const int e = int(engine);
    // Four scenes, each with its own mix of sources: the far end alone for the bit-for-bit check,
    // the tone alone for harm to the talker, the noise alone for its suppression, and both
    // together for a talker over noise.
    const EchoRun far_only = run_echo_scene(room, {far, {}, SCENE_S, e});
    const EchoRun near_only = run_echo_scene(room, {{}, near_tone, SCENE_S, e});
    const EchoRun noise_only = run_echo_scene(room, {{}, noise, SCENE_S, e});
    const EchoRun tone_in_noise = run_echo_scene(room, {{}, mixed(near_tone, noise), SCENE_S, e});
    const EchoRun* runs[] = {&far_only, &near_only, &noise_only, &tone_in_noise};
    for (const EchoRun* run : runs)
        if (!run->ok) return std::nullopt;

    Figures f;
    f.near_change = tone_change(near_only);
    f.noise_reduction = energy_ratio_db(noise_only);
    f.tone_in_noise_change = tone_change(tone_in_noise);
    f.bit_exact = same_samples(far_only.read_off, far_only.sent_off);
    // The counterpart of the check above: with processing on, the samples should differ, which
    // shows that the comparison can tell the two paths apart.
    f.on_differs = !same_samples(far_only.read_on, far_only.sent_on);
    // Blocks and time are summed over the four scenes before dividing, so a scene counts by its
    // number of blocks. For example, 600 blocks in 360000000 ns are 0.6 ms each, a cost of 0.01.
    // Without blocks the cost stays -1.
    std::uint64_t blocks = 0, ns = 0;
    for (const EchoRun* run : runs) {
        blocks += run->blocks_processed;
        ns += run->processing_ns;
    }
    f.live_cost = blocks ? double(ns) / 1e9 / double(blocks) / (CHUNK_MS / 1000.0) : -1.0;
    f.offline_cost = offline_cost_per_block(engine);

    std::printf("%s:\n", name);
    std::printf("  near end only: 440 Hz talker %+.2f dB with processing\n", f.near_change);
    std::printf("  white noise near: %.1f dB less noise sent; a talker over it %+.2f dB\n", f.noise_reduction,
                f.tone_in_noise_change);
    std::printf("  processing off: %zu samples read, %zu sent, bit for bit equal: %s (on: differ: %s)\n",
                far_only.read_off.size(), far_only.sent_off.size(), f.bit_exact ? "yes" : "NO",
                f.on_differs ? "yes" : "no");
    std::printf("  cost per 60 ms block / 60 ms: %.4f in the sender (%llu blocks), %.4f offline\n",
                f.live_cost, static_cast<unsigned long long>(blocks), f.offline_cost);
    print_delays("far only", far_only);
    print_delays("near only", near_only);
    print_delays("noise", noise_only);
    print_delays("tone+noise", tone_in_noise);
    return f;
}

// Writes one tab-separated line: marker, benchmark, label, value, baseline, a dash and the target.
// The target is only printed; nothing here compares the value with it, and a missed one does not
// change the exit status.
void table_row(const char* label, double value, double baseline, const char* target) {
    std::printf("TABLE\tbench_audio_processing\t%s\t%.4g\t%.4g\t-\t%s\n", label, value, baseline, target);
}

} // namespace

// `echo`: the echo scenes only, of the engine in use and its baseline.
int main(int argc, char** argv) {
    // Comes before the application object and the sound server, so that both start in the isolated
    // environment.
    isolate_environment();
    QCoreApplication app(argc, argv);
    const bool echo_only = argc > 1 && std::strcmp(argv[1], "echo") == 0;
    SoundServer server;
    SoundRoom room;
    // The order matters: the room is started only once the server is up.
    if (!server.start() || !room.start(100)) {
        std::fprintf(stderr, "the private sound server or its room did not start\n");
        return 1;
    }
    const std::vector<float> far = spoken(FAR_WORDS, "en", FAR_RMS);
    // Less than half a scene of speech, 80000 samples or 5 s, is treated as if the speech tools
    // had produced nothing.
    if (far.size() < std::size_t(SCENE_S * SAMPLE_RATE) / 2) {
        std::fprintf(stderr, "no speech: espeak-ng and sox are needed\n");
        return 1;
    }
    std::printf(
        "Room: speaker heard as much later as the room says (module-loopback latency_msec, fixed "
        "rate), microphone room.monitor with a -60 dB noise floor; far talker espeak-ng at %.0f dB re "
        "full scale, %.1f s of speech\n",
        20.0 * std::log10(FAR_RMS), double(far.size()) / SAMPLE_RATE);
    std::printf("Echo figures from the far end's first word as the microphone hears it (its echo 20 dB over "
                "the room's floor); one sender with processing against one without on the same "
                "microphone. Double talk: a 440 Hz syllable talker, the echo measured beside its band.\n");
    const std::optional<EchoScenes> used_echo =
        echo_scenes(room, AudioEngine::Cascade, "cascade with the early echo suppressor (used)", far);
    const std::optional<EchoScenes> base_echo =
        echo_scenes(room, AudioEngine::CascadeLinear,
                    "cascade, residual suppression from the linear filter only (baseline)", far);
    if (!used_echo || !base_echo) {
        std::fprintf(stderr, "an echo scene sent no audio (microphone or speaker not found)\n");
        return 1;
    }
    // These stay empty in echo mode, so code that reads them must come after the early return
    // below.
    std::optional<Figures> used, other, speex;
    if (!echo_only) {
        used = measure(room, AudioEngine::Cascade, "cascade (used)", far);
        other = measure(room, AudioEngine::WebRtc, "webrtc-audio-processing alone (compared)", far);
        // Speex shows up only in the lines that measure prints; the table's baseline is the webrtc
        // run.
        speex = measure(room, AudioEngine::Speex, "speexdsp alone (compared)", far);
        if (!used || !other || !speex) {
            std::fprintf(stderr, "a scene sent no audio (microphone or speaker not found)\n");
            return 1;
        }
    }
    room.stop();
    // Value: the engine in use; baseline: the cascade without the early suppressor.
    const struct {
        const char* scene;
        // A pointer to a member, so that one loop can read the same scene from the engine in use
        // and from its baseline.
        const EchoCourse EchoScenes::*course;
        bool target; // the rooms the devices do not report have none
    } courses[] = {{"room 100 ms", &EchoScenes::room100, true},
                   {"room 250 ms", &EchoScenes::room250, true},
                   {"10 dB louder echo", &EchoScenes::louder, true},
                   {"room 400 ms", &EchoScenes::room400, false},
                   {"room 1100 ms", &EchoScenes::room1100, false}};
    for (const auto& c : courses) {
        const EchoCourse &u = (*used_echo).*c.course, &b = (*base_echo).*c.course;
        const std::string prefix = std::string("ERLE, far end alone, ") + c.scene;
        table_row((prefix + ", first second (dB)").c_str(), u.first_second, b.first_second, "-");
        table_row((prefix + ", seconds 1 to 3 (dB)").c_str(), u.next_two, b.next_two,
                  c.target ? ">= 20" : "-");
        table_row((prefix + ", lowest half second after the first second (dB)").c_str(), u.min_after_first,
                  b.min_after_first, c.target ? ">= 20" : "-");
        table_row((prefix + ", from 5 s (dB)").c_str(), u.steady, b.steady, c.target ? ">= 40" : "-");
        // At most 1 s means that no window after the first two fell below 20 dB, so this target
        // and the one on the lowest half second are met or missed together.
        table_row((prefix + ", 20 dB in every half second from (s)").c_str(), u.settled_s, b.settled_s,
                  c.target ? "<= 1" : "-");
    }
    // Double talk has its own rows because its targets differ: 25 dB of echo reduction instead of
    // 20 and later 40, and a limit on how much the near talker may lose.
    const EchoCourse &ud = used_echo->double_talk, &bd = base_echo->double_talk;
    table_row("ERLE, double talk, seconds 1 to 3 (dB)", ud.next_two, bd.next_two, ">= 25");
    table_row("ERLE, double talk, from 5 s (dB)", ud.steady, bd.steady, ">= 25");
    table_row("near-end talker change, double talk, from the first word (dB)", ud.near_change, bd.near_change,
              ">= -2");
    // Must stay ahead of the rows below, which read the figures that echo mode never measures.
    if (echo_only) return 0;
    // Value: the engine in use; baseline: webrtc alone.
    table_row("near-end talker change, near end only (dB)", used->near_change, other->near_change, ">= -2");
    table_row("white noise removed (dB)", used->noise_reduction, other->noise_reduction, ">= 10");
    table_row("talker over noise change (dB)", used->tone_in_noise_change, other->tone_in_noise_change,
              ">= -3");
    // The yes or no becomes 1 or 0 to fit the numeric column.
    table_row("processing off sends the samples read (1 = bit for bit)", used->bit_exact ? 1 : 0,
              other->bit_exact ? 1 : 0, "= 1");
    // The target of 0.05 allows 3 ms of processing for each 60 ms block.
    table_row("processing time per block / block time, sender", used->live_cost, other->live_cost, "<= 0.05");
    table_row("processing time per block / block time, offline", used->offline_cost, other->offline_cost,
              "<= 0.05");
    return 0;
}
