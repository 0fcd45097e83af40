// Opus voice between two Gloamwire call ends against the raw float chunks of the design, in one
// run, on the private sound server (the call rig: the caller's microphone is the monitor of
// the sink the mouth plays into, the callee's speaker the null sink the ear probe reads) and a
// relay between the two ends. Both ends use the adaptive playout and send each block as it is
// captured, as a call does by default; Opus is set on the sender directly, as the offer would.
//   wire      audio bytes per second on the wire while the talker talks (chunk and, for a
//             packet of audio alone, packet headers), counted by the relay;
//   delay     mouth to ear of tone bursts on loopback, calls of 10 s;
//   quality   an espeak-ng speech sample said into the caller's microphone, against what the
//             callee's speaker plays (both read at the monitors, aligned every half second):
//             segmental SNR, band spectral distance, the error's power envelope at the frame
//             and chunk rates, and the 16 kHz component the 48 kHz device stream carries;
//   slow link the relay carries 300 kbit/s and what waits stays in the sockets, the link's own
//             buffer deep or shallow: voice played / captured and the picture's frames a
//             second, with a 480 x 360 camera.
// The raw runs are the design's peer: raw chunks both ways, on the same rig.
// Usage: bench_opus_call [calls per case, default 3] [slow link seconds, default 20] [one part]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "base/audio_format.h"
#include "base/constants.h"
#include "call_rig.h"
#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "net/peer_socket.h"
#include "net/socket_layer.h"
#include "net/socket_listener.h"
#include "support/media_fixture.h"
#include "support/net_fixture.h"
#include "support/test_env.h"
#include "voice_quality.h"

namespace {

using namespace glw::bench;

constexpr int FIRST_BURST_MS = 1000;
constexpr int BURST_EVERY_MS = 1500;
constexpr int CALL_SECONDS = 10;
constexpr double SLOW_LINK_BPS = 300000;
// What the slow link holds beyond the sender's socket, out of the sender's sight: the relay's
// receive buffer, asked small (the system doubles it, and about half of that is window). Deep:
// about half a second at 300 kbit/s, a bloated queue; shallow: about a tenth, a short one.
constexpr int DEEP_LINK_BUFFER = 16 * 1024;
constexpr int SHALLOW_LINK_BUFFER = 4 * 1024;

enum class Talk { Bursts, Speech };

struct Run {
    bool opus = false;
    Network network = Network::Loopback;
    Talk talk = Talk::Bursts;
    int seconds = CALL_SECONDS;
    int link_buffer = DEEP_LINK_BUFFER; // for the paced link
};

struct Figures {
    BurstTimes bursts;
    std::uint64_t captured = 0, played = 0, underruns = 0, concealed = 0, trimmed = 0, dropped = 0;
    double audio_s = 0; // of the audio captured
    std::uint64_t wire_audio_bytes = 0;
    std::uint64_t frames_received = 0, frames_held_back = 0;
    double call_s = 0;
    int block_ms = 0, opus_bps = 0, jpeg_quality = 0;
    std::vector<float> mouth, ear, ear48; // the speech run's recordings
    double ratio() const { return captured ? double(played) / double(captured) : 0.0; }
    double wire_bytes_per_s() const { return audio_s > 0 ? double(wire_audio_bytes) / audio_s : 0.0; }
    double fps() const { return call_s > 0 ? double(frames_received) / call_s : 0.0; }
};

struct Rig {
    int mouth_device, mouth_probe_device, ear_probe_device;
    QString video;
    std::vector<float> speech;
};

// A loopback pair whose accepting end (the relay's) has a small receive buffer from the handshake on.
glw::test::PeerPair small_window_pair(int receive_buffer) {
    const sockets::Handle listener = sockets::listen_tcp("127.0.0.1", 0, 1);
    sockets::set_option(listener, sockets::Option::ReceiveBuffer, receive_buffer);
    const sockets::Handle raw = sockets::connect_tcp("127.0.0.1", sockets::local_port(listener), 5.0);
    const sockets::Handle other = sockets::accept_connection(listener, nullptr);
    sockets::close(listener);
    return {std::make_shared<PeerSocket>(raw), std::make_shared<PeerSocket>(other)};
}

void call(const Rig& rig, const Run& run, Figures& out) {
    const bool slow = run.network == Network::Paced;
    const glw::test::PeerPair caller_link =
        slow ? small_window_pair(run.link_buffer) : glw::test::loopback_pair();
    const glw::test::PeerPair callee_link = glw::test::loopback_pair();
    glw::test::install_file_cameras({{0, rig.video}}, {}, 15);
    HardwareManager caller_hw(true);
    caller_hw.selected_camera = "Bench [0]";
    caller_hw.selected_mic = "silent_source";

    auto relay = std::make_unique<Relay>(caller_link.b, callee_link.a, run.network, SLOW_LINK_BPS);
    auto* reader = new SocketListener(callee_link.b);
    reader->hold_media(QUEUE_CAP);
    auto* player = new AudioPlayback("null_sink");
    player->playout = PlayoutMode::Adaptive;
    auto frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    reader->route_media([player](QByteArrayView chunk) { return player->add_audio(chunk); },
                        [frames](QByteArray) { ++*frames; },
                        [player](QByteArrayView chunk) { return player->add_opus(chunk); });
    reader->start();
    auto* sender = new MediaStreamer(caller_link.a, &caller_hw);
    sender->send_on_capture = true;
    sender->send_opus = run.opus;
    // The speech is measured as the transport leaves it: the microphone's processing would
    // change both paths alike and hide what the codec does.
    if (run.talk == Talk::Speech) sender->echo_cancellation = false;
    const bool keep = run.talk == Talk::Speech;
    auto mouth_probe = std::make_unique<Probe>(rig.mouth_probe_device, keep);
    auto ear_probe = std::make_unique<Probe>(rig.ear_probe_device, keep);
    std::unique_ptr<Probe> ear48;
    if (keep) ear48 = std::make_unique<Probe>(rig.ear_probe_device, true, 48000);
    Mouth mouth(rig.mouth_device);

    const Clock::time_point start = Clock::now();
    player->start();
    sender->start();
    std::vector<Clock::time_point> said;
    // A burst at any moment of a block, not at the one its period would keep it to.
    static std::mt19937 random(7);
    std::uniform_int_distribution<int> phase(0, CHUNK_MS - 1);
    int next_burst = FIRST_BURST_MS, next_line = 1000;
    bool spoken = false;
    for (double t = 0; t < run.seconds * 1000; t = ms_since(start, Clock::now())) {
        spin(5);
        if (run.talk == Talk::Speech) {
            if (!spoken && t >= FIRST_BURST_MS) mouth.say(&rig.speech), spoken = true;
        } else if (t >= next_burst && next_burst + BURST_EVERY_MS <= run.seconds * 1000) {
            mouth.burst();
            said.push_back(Clock::now());
            next_burst += BURST_EVERY_MS + phase(random);
        }
        // A slow link's course, a line a second: the player's queue and target, and the link rule.
        if (!slow || t < next_line) continue;
        next_line += 1000;
        std::printf("  %2d s: queue %2zu / target %2d blocks, %llu played, %llu capped, %llu trimmed; "
                    "%lld bytes unsent, picture quality %d, %llu frames received\n",
                    next_line / 1000 - 2, player->queued_blocks(), player->playout_target.load(),
                    (unsigned long long)player->blocks_played, (unsigned long long)player->blocks_dropped,
                    (unsigned long long)player->blocks_trimmed, caller_link.a->unsent_bytes(),
                    sender->jpeg_quality.load(), (unsigned long long)frames->load());
    }

    sender->stop_stream();
    sender->wait(5000);
    out.call_s += ms_since(start, Clock::now()) / 1000.0;
    const std::uint64_t captured = sender->blocks_captured;
    out.block_ms = sender->block_ms;
    out.opus_bps = sender->opus_bps;
    out.jpeg_quality = sender->jpeg_quality;
    out.frames_held_back += sender->frames_held_back;
    spin(slow ? 3000 : 1500); // what is in flight arrives and plays
    out.captured += captured;
    out.audio_s += double(captured) * out.block_ms / 1000.0;
    out.played += player->blocks_played;
    out.underruns += player->underruns;
    out.concealed += player->blocks_concealed;
    out.trimmed += player->blocks_trimmed;
    out.dropped += player->blocks_dropped;
    player->stop();
    player->wait(5000);
    reader->stop();
    callee_link.b->shutdown();
    reader->wait(2000);
    out.frames_received += *frames;
    out.wire_audio_bytes += relay->audio_bytes();
    const auto wires = relay->onsets();
    relay.reset();
    caller_link.a->close();
    callee_link.b->close();
    glw::test::remove_file_cameras();
    time_bursts(said, mouth_probe->onsets(), ear_probe->onsets(), wires, BURST_EVERY_MS, out.bursts);
    if (keep) {
        out.mouth = mouth_probe->samples();
        out.ear = ear_probe->samples();
        out.ear48 = ear48->samples();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The ear's recording laid on the mouth's timeline, half a second at a time, each part at the
// lag where it matches best: the player's queue moves the voice by whole blocks now and then.
// The first part searches up to a second; the others 150 ms around the lag before them, room
// for an underrun of two whole chunks.
std::vector<float> align(const std::vector<float>& mouth, const std::vector<float>& ear, int* median_lag) {
    constexpr int PART = SAMPLE_RATE / 2, FIRST_RANGE = SAMPLE_RATE, RANGE = SAMPLE_RATE * 3 / 20;
    std::vector<float> aligned(mouth.size(), 0.0f);
    std::vector<double> lags;
    int lag = -1;
    for (std::size_t at = 0; at + PART <= mouth.size(); at += PART) {
        double energy = 0;
        for (int i = 0; i < PART; ++i)
            energy += double(mouth[at + std::size_t(i)]) * mouth[at + std::size_t(i)];
        if (energy < 1e-3 && lag < 0) continue; // silence before the voice tells nothing
        const int low = lag < 0 ? 0 : std::max(lag - RANGE, 0);
        const int high = lag < 0 ? FIRST_RANGE : lag + RANGE;
        if (energy >= 1e-3) {
            double best = -2;
            int best_lag = lag;
            for (int l = low; l <= high; ++l) {
                if (at + std::size_t(l) + PART > ear.size()) break;
                double ab = 0, bb = 0;
                for (int i = 0; i < PART; ++i) {
                    const double b = ear[at + std::size_t(l + i)];
                    ab += double(mouth[at + std::size_t(i)]) * b;
                    bb += b * b;
                }
                const double r = ab / std::sqrt(bb * energy + 1e-12);
                if (r > best) best = r, best_lag = l;
            }
            if (best_lag < 0) break; // the ear's recording ends here
            lag = best_lag;
            lags.push_back(lag);
        }
        for (int i = 0; i < PART && at + std::size_t(lag + i) < ear.size(); ++i)
            aligned[at + std::size_t(i)] = ear[at + std::size_t(lag + i)];
    }
    *median_lag = int(percentile(lags, 0.5));
    return aligned;
}

// In-place radix-2 FFT; the size a power of two.
void fft(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * std::numbers::pi / double(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> v = 1;
            for (std::size_t k = 0; k < len / 2; ++k, v *= w) {
                const std::complex<double> x = a[i + k], y = a[i + k + len / 2] * v;
                a[i + k] = x + y;
                a[i + k + len / 2] = x - y;
            }
        }
    }
}

// The 48 kHz device stream's power around 16 kHz, the image of a 16 kHz stream's steps, against
// its voice band, in dB; over the loud parts only.
double component_16k_db(const std::vector<float>& x) {
    constexpr std::size_t N = 4096;
    constexpr double RATE = 48000;
    double band = 0, voice = 0;
    std::vector<std::complex<double>> a(N);
    double peak = 0;
    for (std::size_t at = 0; at + N <= x.size(); at += N) {
        double e = 0;
        for (std::size_t i = 0; i < N; ++i)
            e += double(x[at + i]) * x[at + i];
        peak = std::max(peak, e);
    }
    for (std::size_t at = 0; at + N <= x.size(); at += N) {
        double e = 0;
        for (std::size_t i = 0; i < N; ++i)
            e += double(x[at + i]) * x[at + i];
        if (e < peak * 1e-3) continue;
        for (std::size_t i = 0; i < N; ++i)
            a[i] = double(x[at + i]) * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / (N - 1)));
        fft(a);
        for (std::size_t k = 1; k < N / 2; ++k) {
            const double f = double(k) * RATE / N;
            if (f >= 15500 && f <= 16500) band += std::norm(a[k]);
            if (f >= 100 && f <= 7600) voice += std::norm(a[k]);
        }
    }
    return 10 * std::log10((band + 1e-30) / (voice + 1e-30));
}

struct Heard {
    Quality q;
    double component_16k_db = 0;
    int lag_ms = 0;
};

Heard judge(const Figures& f) {
    Heard h;
    int lag = 0;
    const std::vector<float> aligned = align(f.mouth, f.ear, &lag);
    h.lag_ms = lag * 1000 / SAMPLE_RATE;
    std::vector<float> padded = aligned;
    padded.resize(padded.size() + 400, 0.0f);
    h.q = compare(f.mouth, padded, 0);
    h.component_16k_db = component_16k_db(f.ear48);
    return h;
}

void report(const char* what, const Figures& f) {
    std::printf("%s: mouth to ear %.0f / %.0f / %.0f ms (min / median / max of %zu bursts, %d missed); "
                "capture -> wire %.0f-%.0f ms, wire -> speaker %.0f-%.0f ms; %d ms blocks, %llu captured, "
                "%llu played (%.4f), %llu underruns, %llu concealed, %llu trimmed, %llu capped; audio on the "
                "wire %.0f B/s (%.1f kbit/s); %.1f frames/s received, %llu held back; voice %d bit/s, "
                "picture quality %d at the end\n",
                what, percentile(f.bursts.mouth_to_ear, 0), percentile(f.bursts.mouth_to_ear, 0.5),
                percentile(f.bursts.mouth_to_ear, 1), f.bursts.mouth_to_ear.size(), f.bursts.missed,
                percentile(f.bursts.capture_to_wire, 0), percentile(f.bursts.capture_to_wire, 1),
                percentile(f.bursts.wire_to_speaker, 0), percentile(f.bursts.wire_to_speaker, 1), f.block_ms,
                (unsigned long long)f.captured, (unsigned long long)f.played, f.ratio(),
                (unsigned long long)f.underruns, (unsigned long long)f.concealed,
                (unsigned long long)f.trimmed, (unsigned long long)f.dropped, f.wire_bytes_per_s(),
                f.wire_bytes_per_s() * 8 / 1000, f.fps(), (unsigned long long)f.frames_held_back, f.opus_bps,
                f.jpeg_quality);
    std::fflush(stdout);
}

void report(const char* what, const Heard& h) {
    std::printf(
        "%s: segSNR %.1f dB, spectral distance %.2f dB, error lines 50 Hz %+.1f dB, 16.7 Hz %+.1f dB, "
        "16 kHz component %.1f dB under the voice band; heard %d ms after said\n",
        what, h.q.seg_snr_db, h.q.spectral_dist_db, h.q.frame_line_db, h.q.chunk_line_db, -h.component_16k_db,
        h.lag_ms);
    std::fflush(stdout);
}

void table(const char* label, double value, double baseline, double ratio, const char* target) {
    std::printf("TABLE\tbench_opus_call\t%s\t%.4g\t%.4g\t%.3f\t%s\n", label, value, baseline, ratio, target);
}

} // namespace

int main(int argc, char** argv) {
    glw::test::isolate_environment();
    if (qEnvironmentVariableIsEmpty("OPENCV_LOG_LEVEL")) qputenv("OPENCV_LOG_LEVEL", "SILENT");
    glw::test::SoundServer sound;
    if (!sound.start()) {
        std::fprintf(stderr, "bench_opus_call: the sound server did not start\n");
        return 1;
    }
    if (!add_rig_devices(sound.dir())) return 1;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(APP_NAME);
    QCoreApplication::setOrganizationName(ORG_NAME);
    const int calls = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const int slow_seconds = argc > 2 ? std::max(10, atoi(argv[2])) : 20;
    // One part alone, while working on it: delay, speech or slow; the ratios need them all.
    const QString only = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    const auto runs = [&](const char* part) { return only.isEmpty() || only == QLatin1String(part); };

    const auto mouth = device_named("glw_mouth", false);
    const auto mouth_probe = device_named("glw_mouth_probe", true);
    const auto ear_probe = device_named("glw_ear_probe", true);
    if (!mouth || !mouth_probe || !ear_probe) {
        std::fprintf(stderr, "bench_opus_call: the probe devices are missing\n");
        return 1;
    }
    QTemporaryDir speech_dir;
    Rig rig{*mouth, *mouth_probe, *ear_probe,
            glw::test::make_video(QDir::home().filePath("camera.avi"), "testsrc=size=480x360:rate=15",
                                  std::max(slow_seconds, 40) + 10),
            speech_sample(speech_dir.path())};
    if (rig.video.isEmpty()) {
        std::fprintf(stderr, "bench_opus_call: ffmpeg failed\n");
        return 1;
    }
    if (rig.speech.empty()) {
        std::fprintf(stderr, "bench_opus_call: no speech sample (espeak-ng and sox are needed)\n");
        return 1;
    }
    const int speech_seconds = int(double(rig.speech.size()) / SAMPLE_RATE) + 3;

    Figures loopback[2], speech[2], slow[2], shallow[2]; // [raw, opus]
    for (const bool opus : {false, true}) {
        const char* codec = opus ? "Opus" : "raw";
        if (runs("delay")) {
            for (int c = 0; c < calls; ++c)
                call(rig, {opus, Network::Loopback, Talk::Bursts, CALL_SECONDS}, loopback[opus]);
            report(QStringLiteral("loopback, %1").arg(codec).toUtf8().constData(), loopback[opus]);
        }
        if (runs("speech")) {
            call(rig, {opus, Network::Loopback, Talk::Speech, speech_seconds}, speech[opus]);
            report(QStringLiteral("speech, %1").arg(codec).toUtf8().constData(), speech[opus]);
        }
        if (runs("slow")) {
            call(rig, {opus, Network::Paced, Talk::Bursts, slow_seconds, DEEP_LINK_BUFFER}, slow[opus]);
            report(QStringLiteral("300 kbit/s link, deep buffer, %1").arg(codec).toUtf8().constData(),
                   slow[opus]);
            call(rig, {opus, Network::Paced, Talk::Bursts, slow_seconds, SHALLOW_LINK_BUFFER}, shallow[opus]);
            report(QStringLiteral("300 kbit/s link, shallow buffer, %1").arg(codec).toUtf8().constData(),
                   shallow[opus]);
        }
    }
    if (!only.isEmpty()) return 0;
    const Heard heard_raw = judge(speech[0]), heard_opus = judge(speech[1]);
    report("speech heard, raw", heard_raw);
    report("speech heard, Opus", heard_opus);

    const auto median = [](const Figures& f) { return percentile(f.bursts.mouth_to_ear, 0.5); };
    // Measured while the talker talks: Opus spends little on the silence between bursts.
    const double raw_bytes = speech[0].wire_bytes_per_s(), opus_bytes = speech[1].wire_bytes_per_s();
    std::printf("RATIO audio bytes on the wire while talking, Opus / raw: %.3f (target <= 0.08)\n",
                opus_bytes / raw_bytes);
    std::printf("RATIO mouth to ear on loopback, raw - Opus (median): %.0f ms (target >= 40 ms)\n",
                median(loopback[0]) - median(loopback[1]));
    table("audio bytes/s on the wire, speech", opus_bytes, raw_bytes, opus_bytes / raw_bytes, "<= 0.08 x");
    table("audio bytes/s on the wire, bursts and silence", loopback[1].wire_bytes_per_s(),
          loopback[0].wire_bytes_per_s(), loopback[1].wire_bytes_per_s() / loopback[0].wire_bytes_per_s(),
          "-");
    table("mouth to ear, loopback, median ms", median(loopback[1]), median(loopback[0]),
          median(loopback[1]) / median(loopback[0]), ">= 40 ms lower");
    table("speech: segmental SNR dB", heard_opus.q.seg_snr_db, heard_raw.q.seg_snr_db,
          heard_opus.q.seg_snr_db / heard_raw.q.seg_snr_db, "within 10 %");
    table("speech: spectral distance dB", heard_opus.q.spectral_dist_db, heard_raw.q.spectral_dist_db,
          heard_opus.q.spectral_dist_db / heard_raw.q.spectral_dist_db, "within 10 %");
    table("speech: error line at 50 Hz dB", heard_opus.q.frame_line_db, heard_raw.q.frame_line_db, 0, "~0");
    table("speech: error line at 16.7 Hz dB", heard_opus.q.chunk_line_db, heard_raw.q.chunk_line_db, 0, "~0");
    table("speech: 16 kHz component dB under the voice", -heard_opus.component_16k_db,
          -heard_raw.component_16k_db, 0, "no higher than raw");
    table("played / captured, loopback", loopback[1].ratio(), loopback[0].ratio(),
          loopback[1].ratio() / loopback[0].ratio(), ">= 0.99");
    for (const auto& [label, f] : {std::pair{"deep", slow}, std::pair{"shallow", shallow}}) {
        const QByteArray played =
            QStringLiteral("played / captured, 300 kbit/s link, %1 buffer").arg(label).toUtf8();
        const QByteArray fps =
            QStringLiteral("frames/s received, 300 kbit/s link, %1 buffer").arg(label).toUtf8();
        const QByteArray delay =
            QStringLiteral("mouth to ear, 300 kbit/s link, %1 buffer, median ms").arg(label).toUtf8();
        table(played.constData(), f[1].ratio(), f[0].ratio(), f[1].ratio() / std::max(f[0].ratio(), 1e-9),
              ">= 0.99");
        table(fps.constData(), f[1].fps(), f[0].fps(), f[1].fps() / std::max(f[0].fps(), 1e-9), ">= 5");
        table(delay.constData(), median(f[1]), median(f[0]), median(f[1]) / median(f[0]), "-");
    }
    sound.stop();
    return 0;
}
