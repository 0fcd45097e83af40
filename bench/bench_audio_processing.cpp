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
// Figures leave out the first 3 s, while the canceller is still adapting.
constexpr double CONVERGENCE_S = 3.0;
constexpr double NEAR_HZ = 440.0;

// Samples after the convergence time and before the last half second, which a stop may cut.
struct Span {
    std::size_t from, to;
};
// At 16 kHz the span starts at sample 48000, and two recordings of 160000 samples end it at
// 152000. If the shorter one has 56000 samples or fewer, from equals to and the span is empty.
Span measured(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    const std::size_t from = std::size_t(CONVERGENCE_S * SAMPLE_RATE);
    const std::size_t tail = SAMPLE_RATE / 2;
    return {from, n > from + tail ? n - tail : from};
}

// Shows the delay the processor was told beside the latencies and the far-end frames it lacked, so
// that a weak echo figure can be set against them.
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
    std::unique_ptr<AudioProcessor> processor = AudioProcessor::create(engine, nullptr);
    // A negative cost means not measured.
    if (!processor) return -1.0;
    const std::vector<float> far = speech_like(30.0, 0.1, 7);
    std::vector<float> near = mixed(tone(30.0, NEAR_HZ, 0.2), white_noise(30.0, 0.02, 9));
    // The far end reaches the microphone 1600 samples late, which is 100 ms at 16 kHz, and at half
    // its level. The last argument of process below is the same 100.
    for (std::size_t i = 1600; i < near.size(); ++i)
        near[i] += 0.5f * far[i - 1600];
    SampleRing ring(4096);
    const std::size_t blocks = near.size() / FRAMES_PER_CHUNK;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < blocks; ++k) {
        // The far-end block goes in before the microphone block is processed, so the ring already
        // holds the speaker's sound for that step.
        ring.push(far.data() + k * FRAMES_PER_CHUNK, FRAMES_PER_CHUNK);
        processor->process(near.data() + k * FRAMES_PER_CHUNK, FRAMES_PER_CHUNK, &ring, 100);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A share of real time: 0.6 ms of work for a 60 ms block gives 0.01.
    return s / double(blocks) / (CHUNK_MS / 1000.0);
}

// Results of one engine. The change fields are dB with processing relative to without, so a loss
// is negative; erle and noise_reduction run the other way and grow as more energy is removed.
// Costs are shares of a block's duration, or -1 when not measured.
struct Figures {
    double erle = 0, echo_level = 0, near_change = 0, double_talk_change = 0, noise_reduction = 0,
           tone_in_noise_change = 0, live_cost = -1, offline_cost = -1;
    bool bit_exact = false, on_differs = false;
};

// Compares only the talker's frequency in the two recordings, so that removed echo or noise is not
// mistaken for a quieter talker. Half the amplitude reads as -6.02 dB.
double tone_change(const EchoRun& run) {
    const Span s = measured(run.sent_on, run.sent_off);
    return 20.0 * std::log10(tone_amplitude(run.sent_on, s.from, s.to, NEAR_HZ) /
                             tone_amplitude(run.sent_off, s.from, s.to, NEAR_HZ));
}

// Off is divided by on, so the figure rises as processing removes more energy.
double energy_ratio_db(const EchoRun& run) {
    const Span s = measured(run.sent_on, run.sent_off);
    return decibels(energy(run.sent_off, s.from, s.to) / energy(run.sent_on, s.from, s.to));
}

// Compares bit patterns, not values: 0.0 and -0.0 count as different. The size test comes first,
// so memcmp cannot read past the shorter buffer.
bool same_samples(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Every scene once with `engine` processing one sender; nullopt when a scene sent nothing.
std::optional<Figures> measure(SoundRoom& room, AudioEngine engine, const char* name) {
    // The near-end sounds last 3 s longer than the scene, so they do not run out before it ends.
    const double near_s = SCENE_S + 3.0;
    const std::vector<float> far = speech_like(SCENE_S, 0.1, 1);
    // A talker's tone: a steady one is noise to a noise suppressor.
    const std::vector<float> near_tone = syllables(tone(near_s, NEAR_HZ, 0.2), 3);
    const std::vector<float> noise = white_noise(near_s, 0.03, 2);
    const int e = int(engine);
    // Five scenes keep apart effects that one run would blend: echo alone, talker alone, both at
    // once, noise alone, and a talker over noise. With nobody talking nearby, the energy removed
    // in the first one can be read as echo removed.
    const EchoRun far_only = run_echo_scene(room, {far, {}, SCENE_S, e});
    const EchoRun near_only = run_echo_scene(room, {{}, near_tone, SCENE_S, e});
    const EchoRun double_talk = run_echo_scene(room, {far, near_tone, SCENE_S, e});
    const EchoRun noise_only = run_echo_scene(room, {{}, noise, SCENE_S, e});
    const EchoRun tone_in_noise = run_echo_scene(room, {{}, mixed(near_tone, noise), SCENE_S, e});
    const EchoRun* runs[] = {&far_only, &near_only, &double_talk, &noise_only, &tone_in_noise};
    for (const EchoRun* run : runs)
        if (!run->ok) return std::nullopt;

    Figures f;
    f.erle = energy_ratio_db(far_only);
    const Span s = measured(far_only.sent_on, far_only.sent_off);
    // Energy per sample of the unprocessed echo, which tells how much there was to cancel.
    f.echo_level = decibels(energy(far_only.sent_off, s.from, s.to) / double(s.to - s.from));
    f.near_change = tone_change(near_only);
    f.double_talk_change = tone_change(double_talk);
    f.noise_reduction = energy_ratio_db(noise_only);
    f.tone_in_noise_change = tone_change(tone_in_noise);
    // The sender without processing has to pass on exactly what it read. The opposite check on the
    // other sender shows that processing really altered the sound.
    f.bit_exact = same_samples(far_only.read_off, far_only.sent_off);
    f.on_differs = !same_samples(far_only.read_on, far_only.sent_on);
    std::uint64_t blocks = 0, ns = 0;
    for (const EchoRun* run : runs) {
        blocks += run->blocks_processed;
        ns += run->processing_ns;
    }
    // Both sums cover all five scenes, so each block weighs the same: 600000 ns per block is 0.01
    // of its 60 ms. With no blocks the result is -1 rather than a division by zero.
    f.live_cost = blocks ? double(ns) / 1e9 / double(blocks) / (CHUNK_MS / 1000.0) : -1.0;
    f.offline_cost = offline_cost_per_block(engine);

    std::printf("%s:\n", name);
    std::printf("  far end only: echo sent without processing %.1f dB re full scale; ERLE %.1f dB\n",
                f.echo_level, f.erle);
    std::printf("  near end only: 440 Hz talker %+.2f dB with processing\n", f.near_change);
    std::printf("  double talk: 440 Hz talker %+.2f dB with processing while the far end talks\n",
                f.double_talk_change);
    std::printf("  white noise near: %.1f dB less noise sent; a talker over it %+.2f dB\n", f.noise_reduction,
                f.tone_in_noise_change);
    std::printf("  processing off: %zu samples read, %zu sent, bit for bit equal: %s (on: differ: %s)\n",
                far_only.read_off.size(), far_only.sent_off.size(), f.bit_exact ? "yes" : "NO",
                f.on_differs ? "yes" : "no");
    std::printf("  cost per 60 ms block / 60 ms: %.4f in the sender (%llu blocks), %.4f offline\n",
                f.live_cost, static_cast<unsigned long long>(blocks), f.offline_cost);
    print_delays("far only", far_only);
    print_delays("near only", near_only);
    print_delays("double talk", double_talk);
    print_delays("noise", noise_only);
    print_delays("tone+noise", tone_in_noise);
    return f;
}

// The far end alone in a room whose echo comes later than the devices report, by as much as
// the room's delay beyond today's 100 ms; measured once the lag is found and the canceller
// has converged anew.
constexpr double LONG_SCENE_S = 12.0;
constexpr double LONG_CONVERGENCE_S = 6.0;

// Leaves the room at the delay it was given, so the scenes meant for the 100 ms room have to run
// before this.
std::optional<double> long_room_erle(SoundRoom& room, int delay_ms, AudioEngine engine, const char* name) {
    if (!room.start(delay_ms)) return std::nullopt;
    const EchoRun run =
        run_echo_scene(room, {speech_like(LONG_SCENE_S, 0.1, 1), {}, LONG_SCENE_S, int(engine)});
    if (!run.ok) return std::nullopt;
    // Lengths are unsigned, so the half second cut from the end is limited to n; a shorter
    // recording then gives 0 instead of wrapping round.
    const std::size_t n = std::min(run.sent_on.size(), run.sent_off.size());
    const std::size_t from = std::size_t(LONG_CONVERGENCE_S * SAMPLE_RATE),
                      to = n - std::min<std::size_t>(n, SAMPLE_RATE / 2);
    // More than one second must remain after the 6 s mark. With the half second cut from the end,
    // a recording needs over 120000 samples, or 7.5 s.
    if (to <= from + SAMPLE_RATE) return std::nullopt;
    const double erle = decibels(energy(run.sent_off, from, to) / energy(run.sent_on, from, to));
    std::printf("room %d ms, %s: far end only, ERLE %.1f dB after %.0f s of %.0f\n", delay_ms, name, erle,
                LONG_CONVERGENCE_S, LONG_SCENE_S);
    print_delays("far only", run);
    return erle;
}

// Writes one tab-separated row, with a dash in the column where bench_call_costs prints value over
// baseline. The target is only printed, not compared, so an exit status of 0 does not mean that
// the targets were met.
void table_row(const char* label, double value, double baseline, const char* target) {
    std::printf("TABLE\tbench_audio_processing\t%s\t%.4g\t%.4g\t-\t%s\n", label, value, baseline, target);
}

} // namespace

int main(int argc, char** argv) {
    // Comes first so that the application object and the sound server are created in the isolated
    // environment.
    isolate_environment();
    QCoreApplication app(argc, argv);
    SoundServer server;
    SoundRoom room;
    // The order matters: the room is started only once the server is up.
    if (!server.start() || !room.start(100)) {
        std::fprintf(stderr, "the private sound server or its room did not start\n");
        return 1;
    }
    std::printf("Room: speaker heard %d ms later (module-loopback latency_msec, fixed rate), microphone "
                "room.monitor with a -60 dB noise floor\n",
                room.echo_delay_ms());
    std::printf(
        "Scenes of %.0f s, figures after %.0f s of convergence, one sender with processing against one "
        "without on the same microphone:\n",
        SCENE_S, CONVERGENCE_S);
    const std::optional<Figures> used = measure(
        room, AudioEngine::Cascade, "speexdsp echo cancellation and denoise, webrtc high-pass (used)");
    const std::optional<Figures> other =
        measure(room, AudioEngine::WebRtc, "webrtc-audio-processing alone (compared)");
    // This engine gets no table rows, only the printed text, yet a failed scene here still ends
    // the program with 1.
    const std::optional<Figures> speex = measure(room, AudioEngine::Speex, "speexdsp alone (compared)");
    struct LongRoom {
        int delay_ms;
        std::optional<double> used, other;
    } long_rooms[] = {{400, {}, {}}, {1100, {}, {}}};
    // Both engines are measured at one delay before the next, each after its own start of the
    // room.
    for (LongRoom& r : long_rooms) {
        r.used = long_room_erle(room, r.delay_ms, AudioEngine::Cascade, "used");
        r.other = long_room_erle(room, r.delay_ms, AudioEngine::WebRtc, "webrtc alone");
    }
    // All scenes are done by now, and stopping here also covers the early returns below.
    room.stop();
    // Checked only after every scene has run, so the figures of engines that worked are already
    // printed. The table itself appears whole or not at all.
    if (!used || !other || !speex) {
        std::fprintf(stderr, "a scene sent no audio (microphone or speaker not found)\n");
        return 1;
    }
    // Has to stay ahead of the rows below, which dereference both optionals.
    for (const LongRoom& r : long_rooms)
        if (!r.used || !r.other) {
            std::fprintf(stderr, "a long room's scene sent no audio\n");
            return 1;
        }
    // Value: the engine in use; baseline: webrtc alone.
    table_row("echo return loss enhancement, far end only (dB)", used->erle, other->erle, ">= 25");
    for (const LongRoom& r : long_rooms) {
        const std::string label =
            "echo return loss enhancement, far end only, room " + std::to_string(r.delay_ms) + " ms (dB)";
        table_row(label.c_str(), *r.used, *r.other, ">= 25");
    }
    table_row("near-end talker change, near end only (dB)", used->near_change, other->near_change, ">= -2");
    table_row("near-end talker change, double talk (dB)", used->double_talk_change, other->double_talk_change,
              ">= -6");
    table_row("white noise removed (dB)", used->noise_reduction, other->noise_reduction, ">= 10");
    table_row("talker over noise change (dB)", used->tone_in_noise_change, other->tone_in_noise_change,
              ">= -3");
    table_row("processing off sends the samples read (1 = bit for bit)", used->bit_exact ? 1 : 0,
              other->bit_exact ? 1 : 0, "= 1");
    // A cost of -1 in these two rows means not measured, although it is numerically below the
    // target.
    table_row("processing time per block / block time, sender", used->live_cost, other->live_cost, "<= 0.05");
    table_row("processing time per block / block time, offline", used->offline_cost, other->offline_cost,
              "<= 0.05");
    return 0;
}
