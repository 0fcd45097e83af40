// Echo cancellation and noise suppression on the microphone path, measured in the private
// sound server's room: the same microphone read by a sender with processing and one without.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <QCoreApplication>

#include "base/audio_format.h"
#include "media/audio_processing.h"
#include "support/echo_rig.h"
#include "support/test_env.h"

using namespace glw::test;

namespace {

constexpr double SCENE_S = 10.0;
constexpr double CONVERGENCE_S = 3.0;
constexpr double NEAR_HZ = 440.0;

// Samples after the convergence time and before the last half second, which a stop may cut.
struct Span {
    std::size_t from, to;
};
Span measured(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    const std::size_t from = std::size_t(CONVERGENCE_S * SAMPLE_RATE);
    const std::size_t tail = SAMPLE_RATE / 2;
    return {from, n > from + tail ? n - tail : from};
}

void table(const char* label, double value, const char* baseline, const char* ratio, const char* target) {
    std::printf("TABLE\tbench_audio_processing\t%s\t%.2f\t%s\t%s\t%s\n", label, value, baseline, ratio,
                target);
}

void print_delays(const char* scene, const EchoRun& run) {
    std::printf("  %-12s speaker latency %d ms, delay told %d ms, library delay metric %d ms, blocks "
                "processed %llu\n",
                scene, run.output_latency_ms, run.told_delay_ms, run.estimated_delay_ms,
                static_cast<unsigned long long>(run.blocks_processed));
}

// One processor on one core, no devices: the ceiling of its cost.
double offline_cost_per_block() {
    std::unique_ptr<AudioProcessor> processor = AudioProcessor::create(nullptr);
    if (!processor) return -1.0;
    const std::vector<float> far = speech_like(30.0, 0.1, 7);
    std::vector<float> near = mixed(tone(30.0, NEAR_HZ, 0.2), white_noise(30.0, 0.02, 9));
    for (std::size_t i = 1600; i < near.size(); ++i)
        near[i] += 0.5f * far[i - 1600];
    SampleRing ring(4096);
    const std::size_t blocks = near.size() / FRAMES_PER_CHUNK;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < blocks; ++k) {
        ring.push(far.data() + k * FRAMES_PER_CHUNK, FRAMES_PER_CHUNK);
        processor->process(near.data() + k * FRAMES_PER_CHUNK, FRAMES_PER_CHUNK, &ring, 100);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return s / double(blocks) / (CHUNK_MS / 1000.0);
}

} // namespace

int main(int argc, char** argv) {
    isolate_environment();
    QCoreApplication app(argc, argv);
    SoundServer server;
    SoundRoom room;
    if (!server.start() || !room.start(100)) {
        std::fprintf(stderr, "the private sound server or its room did not start\n");
        return 1;
    }
    std::printf("Room: speaker heard %d ms later (module-loopback latency), microphone room.monitor\n",
                room.echo_delay_ms());
    const double near_s = SCENE_S + 3.0;
    const std::vector<float> far = speech_like(SCENE_S, 0.1, 1);
    // A talker's tone: a steady one is noise to a noise suppressor, and is printed apart.
    const std::vector<float> near_tone = syllables(tone(near_s, NEAR_HZ, 0.2), 3);
    const std::vector<float> noise = white_noise(near_s, 0.03, 2);

    std::printf("Scenes of %.0f s, figures after %.0f s of convergence (processing on vs off, same room):\n",
                SCENE_S, CONVERGENCE_S);

    const EchoRun far_only = run_echo_scene(room, {far, {}, SCENE_S});
    const EchoRun near_only = run_echo_scene(room, {{}, near_tone, SCENE_S});
    const EchoRun double_talk = run_echo_scene(room, {far, near_tone, SCENE_S});
    const EchoRun noise_only = run_echo_scene(room, {{}, noise, SCENE_S});
    const EchoRun tone_in_noise = run_echo_scene(room, {{}, mixed(near_tone, noise), SCENE_S});
    for (const EchoRun* run : {&far_only, &near_only, &double_talk, &noise_only, &tone_in_noise}) {
        if (!run->ok) {
            std::fprintf(stderr, "a scene sent no audio (microphone or speaker not found)\n");
            return 1;
        }
    }

    Span s = measured(far_only.sent_on, far_only.sent_off);
    const double erle =
        decibels(energy(far_only.sent_off, s.from, s.to) / energy(far_only.sent_on, s.from, s.to));
    const double echo_level = decibels(energy(far_only.sent_off, s.from, s.to) / double(s.to - s.from));

    s = measured(near_only.sent_on, near_only.sent_off);
    const double near_change = 20.0 * std::log10(tone_amplitude(near_only.sent_on, s.from, s.to, NEAR_HZ) /
                                                 tone_amplitude(near_only.sent_off, s.from, s.to, NEAR_HZ));

    s = measured(double_talk.sent_on, double_talk.sent_off);
    const double double_talk_change =
        20.0 * std::log10(tone_amplitude(double_talk.sent_on, s.from, s.to, NEAR_HZ) /
                          tone_amplitude(double_talk.sent_off, s.from, s.to, NEAR_HZ));

    s = measured(noise_only.sent_on, noise_only.sent_off);
    const double noise_reduction =
        decibels(energy(noise_only.sent_off, s.from, s.to) / energy(noise_only.sent_on, s.from, s.to));

    s = measured(tone_in_noise.sent_on, tone_in_noise.sent_off);
    const double tone_in_noise_change =
        20.0 * std::log10(tone_amplitude(tone_in_noise.sent_on, s.from, s.to, NEAR_HZ) /
                          tone_amplitude(tone_in_noise.sent_off, s.from, s.to, NEAR_HZ));

    const bool bit_exact = far_only.read_off.size() == far_only.sent_off.size() &&
                           std::memcmp(far_only.read_off.data(), far_only.sent_off.data(),
                                       far_only.read_off.size() * sizeof(float)) == 0;
    const bool on_differs = far_only.read_on.size() != far_only.sent_on.size() ||
                            std::memcmp(far_only.read_on.data(), far_only.sent_on.data(),
                                        far_only.read_on.size() * sizeof(float)) != 0;

    std::uint64_t blocks = 0, ns = 0;
    for (const EchoRun* run : {&far_only, &near_only, &double_talk, &noise_only, &tone_in_noise}) {
        blocks += run->blocks_processed;
        ns += run->processing_ns;
    }
    const double live_cost = blocks ? double(ns) / 1e9 / double(blocks) / (CHUNK_MS / 1000.0) : -1.0;
    const double offline_cost = offline_cost_per_block();

    std::printf("  far end only: echo sent without processing %.1f dB re full scale; ERLE %.1f dB\n",
                echo_level, erle);
    std::printf("  near end only: 440 Hz tone %+.2f dB with processing\n", near_change);
    std::printf("  double talk: 440 Hz tone %+.2f dB with processing while the far end talks\n",
                double_talk_change);
    std::printf("  white noise near: %.1f dB less noise sent; a tone over it %+.2f dB\n", noise_reduction,
                tone_in_noise_change);
    std::printf("  processing off: %zu samples read, %zu sent, bit for bit equal: %s (on: differ: %s)\n",
                far_only.read_off.size(), far_only.sent_off.size(), bit_exact ? "yes" : "NO",
                on_differs ? "yes" : "no");
    std::printf("  cost per 60 ms block / 60 ms: %.4f in the sender (%llu blocks), %.4f offline\n", live_cost,
                static_cast<unsigned long long>(blocks), offline_cost);
    std::printf("Delays per scene (the room's echo delay is %d ms on top of the device latencies):\n",
                room.echo_delay_ms());
    print_delays("far only", far_only);
    print_delays("near only", near_only);
    print_delays("double talk", double_talk);
    print_delays("noise", noise_only);
    print_delays("tone+noise", tone_in_noise);

    table("echo return loss enhancement, far end only (dB)", erle, "0", "-", ">= 25");
    table("near-end tone change, near end only (dB)", near_change, "0", "-", ">= -2");
    table("near-end tone change, double talk (dB)", double_talk_change, "0", "-", ">= -6");
    table("white noise removed (dB)", noise_reduction, "0", "-", ">= 10");
    table("tone over noise change (dB)", tone_in_noise_change, "0", "-", ">= -3");
    table("processing off sends the samples read (1 = bit for bit)", bit_exact ? 1 : 0, "1", "-", "= 1");
    table("processing time per block / block time, sender", live_cost, "-", "-", "<= 0.05");
    table("processing time per block / block time, offline", offline_cost, "-", "-", "<= 0.05");
    room.stop();
    return 0;
}
