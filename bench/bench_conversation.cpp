// Mouth to ear of a call, as a talker meets it. Two call ends on the private sound server: the
// caller's sender reads the monitor of the server's "silence" sink, into which this benchmark
// plays tone bursts (the mouth); the callee's player plays to the null sink (the ear). Two
// probes read both monitors the same way, so their common capture latency cancels, and a
// relay between the two ends times each burst on the wire and can delay packets:
//   loopback   packets pass at once;
//   jitter     each packet waits a random 0-40 ms (in order, as TCP keeps it);
//   bursty     packets are held and let go every 240 ms (4 blocks at a time).
// Each run is made with the design's fixed playout (the baseline, as the code was) and with the
// adaptive one; both ends of a run use the same setting. Bursts start one second into each
// call, so the figures include what a call's first seconds give.
// Usage: bench_conversation [bursty seconds, default 120] [calls per case, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QDir>

#include "base/audio_format.h"
#include "base/constants.h"
#include "call_rig.h"
#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "net/packet.h"
#include "net/peer_socket.h"
#include "net/socket_listener.h"
#include "support/media_fixture.h"
#include "support/net_fixture.h"
#include "support/test_env.h"

namespace {

using namespace glw::bench;

constexpr int FIRST_BURST_MS = 1000;
constexpr int BURST_EVERY_MS = 1500;

struct Figures : BurstTimes {
    std::vector<double> burst_at_s; // when each burst heard was said, from the call's start
    std::uint64_t captured = 0, played = 0, trimmed = 0, dropped = 0;
    std::uint64_t underruns = 0, stretched = 0;
    std::vector<double> readout_ms; // the player's own delay figure at each call's end
    double ratio() const { return captured ? double(played) / double(captured) : 0.0; }
};

struct Rig {
    int mouth_device, mouth_probe_device, ear_probe_device;
    QString video;
};

void call(const Rig& rig, bool fixed, Network network, int seconds, Figures& out) {
    const glw::test::PeerPair caller_link = glw::test::loopback_pair();
    const glw::test::PeerPair callee_link = glw::test::loopback_pair();
    glw::test::install_file_cameras({{0, rig.video}}, {}, 15);
    HardwareManager caller_hw(true);
    caller_hw.selected_camera = "Bench [0]";
    caller_hw.selected_mic = "silent_source";

    auto relay = std::make_unique<Relay>(caller_link.b, callee_link.a, network);
    auto* reader = new SocketListener(callee_link.b);
    reader->hold_media(QUEUE_CAP);
    auto* player = new AudioPlayback("null_sink");
    player->playout = fixed ? PlayoutMode::Fixed : PlayoutMode::Adaptive;
    reader->route_media([player](QByteArrayView chunk) { return player->add_audio(chunk); },
                        [](QByteArray) {});
    reader->start();
    auto* sender = new MediaStreamer(caller_link.a, &caller_hw);
    sender->send_on_capture = !fixed;
    Probe mouth_probe(rig.mouth_probe_device);
    Probe ear_probe(rig.ear_probe_device);
    Mouth mouth(rig.mouth_device);

    const Clock::time_point start = Clock::now();
    player->start();
    sender->start();
    std::vector<Clock::time_point> said;
    const bool trace = qEnvironmentVariableIsSet("GLW_BENCH_TRACE");
    double next_trace_ms = 0;
    for (int at = FIRST_BURST_MS; at + BURST_EVERY_MS <= seconds * 1000; at += BURST_EVERY_MS) {
        while (ms_since(start, Clock::now()) < at) {
            spin(5);
            if (trace && ms_since(start, Clock::now()) >= next_trace_ms) {
                next_trace_ms += 1000;
                std::printf("TRACE %s t=%.0f s queue=%zu target=%d device=%d ms readout=%d ms underruns=%llu "
                            "trimmed=%llu told=%d ms captured=%llu played=%llu\n",
                            name(network), ms_since(start, Clock::now()) / 1000.0, player->queued_blocks(),
                            player->playout_target.load(), player->device_ahead_ms.load(),
                            player->playout_delay_ms.load(), (unsigned long long)player->underruns.load(),
                            (unsigned long long)player->blocks_trimmed.load(), sender->told_delay_ms.load(),
                            (unsigned long long)sender->blocks_captured.load(),
                            (unsigned long long)player->blocks_played.load());
                std::fflush(stdout);
            }
        }
        mouth.burst();
        said.push_back(Clock::now());
    }
    while (ms_since(start, Clock::now()) < seconds * 1000)
        spin(10);

    sender->stop_stream();
    sender->wait(5000);
    const std::uint64_t captured = sender->blocks_captured;
    spin(1500); // what is in flight arrives and plays
    out.captured += captured;
    out.played += player->blocks_played;
    out.trimmed += player->blocks_trimmed;
    out.dropped += player->blocks_dropped;
    out.underruns += player->underruns;
    out.stretched += player->blocks_stretched;
    out.readout_ms.push_back(player->playout_delay_ms);
    player->stop();
    player->wait(5000);
    reader->stop();
    callee_link.b->shutdown();
    reader->wait(2000);
    const auto wires = relay->onsets();
    relay.reset();
    caller_link.a->close();
    callee_link.b->close();
    glw::test::remove_file_cameras();

    const auto mouths = mouth_probe.onsets();
    const auto ears = ear_probe.onsets();
    // Each burst said: its onset at the mouth, then the first onset on the wire and at the ear after it.
    const std::size_t before = out.heard_said_at.size();
    time_bursts(said, mouths, ears, wires, BURST_EVERY_MS, out);
    for (std::size_t i = before; i < out.heard_said_at.size(); ++i)
        out.burst_at_s.push_back(ms_since(start, out.heard_said_at[i]) / 1000.0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void report(const char* network, const char* mode, const Figures& f) {
    std::printf("%s, %s playout: mouth to ear %.0f / %.0f / %.0f ms (min / median / max of %zu bursts, %d "
                "missed); capture -> wire %.0f-%.0f ms, wire -> speaker %.0f-%.0f ms; %llu blocks captured, "
                "%llu played (%.4f), %llu trimmed, %llu capped, %llu underruns, %llu stretches; delay "
                "readout %.0f ms\n",
                network, mode, percentile(f.mouth_to_ear, 0), percentile(f.mouth_to_ear, 0.5),
                percentile(f.mouth_to_ear, 1), f.mouth_to_ear.size(), f.missed,
                percentile(f.capture_to_wire, 0), percentile(f.capture_to_wire, 1),
                percentile(f.wire_to_speaker, 0), percentile(f.wire_to_speaker, 1),
                (unsigned long long)f.captured, (unsigned long long)f.played, f.ratio(),
                (unsigned long long)f.trimmed, (unsigned long long)f.dropped, (unsigned long long)f.underruns,
                (unsigned long long)f.stretched, percentile(f.readout_ms, 0.5));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    glw::test::isolate_environment();
    if (qEnvironmentVariableIsEmpty("OPENCV_LOG_LEVEL")) qputenv("OPENCV_LOG_LEVEL", "SILENT");
    glw::test::SoundServer sound;
    if (!sound.start()) {
        std::fprintf(stderr, "bench_conversation: the sound server did not start\n");
        return 1;
    }
    // The mouth, and the probes on both monitors, as ALSA devices of their own.
    if (!add_rig_devices(sound.dir())) return 1;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(APP_NAME);
    QCoreApplication::setOrganizationName(ORG_NAME);
    const int bursty_seconds = argc > 1 ? std::max(10, atoi(argv[1])) : 120;
    const int calls = argc > 2 ? std::max(1, atoi(argv[2])) : 3;

    Rig rig{};
    const auto mouth = device_named("glw_mouth", false);
    const auto mouth_probe = device_named("glw_mouth_probe", true);
    const auto ear_probe = device_named("glw_ear_probe", true);
    if (!mouth || !mouth_probe || !ear_probe) {
        std::fprintf(stderr, "bench_conversation: the probe devices are missing\n");
        return 1;
    }
    rig = {*mouth, *mouth_probe, *ear_probe,
           glw::test::make_video(QDir::home().filePath("camera.avi"), "testsrc=size=480x360:rate=15",
                                 bursty_seconds + 10)};
    if (rig.video.isEmpty()) {
        std::fprintf(stderr, "bench_conversation: ffmpeg failed\n");
        return 1;
    }

    constexpr int CALL_SECONDS = 10;
    Figures runs[3][2]; // [network][fixed, adaptive]
    // A third argument picks the cases: l, j and b for loopback, jitter and bursty.
    const QByteArray cases = argc > 3 ? QByteArray(argv[3]) : QByteArray("ljb");
    for (const Network network : {Network::Loopback, Network::Jitter, Network::Bursty}) {
        if (!cases.contains("ljb"[int(network)])) continue;
        for (const bool fixed : {true, false}) {
            Figures& f = runs[int(network)][fixed ? 0 : 1];
            if (network == Network::Bursty)
                call(rig, fixed, network, bursty_seconds, f);
            else
                for (int c = 0; c < calls; ++c)
                    call(rig, fixed, network, CALL_SECONDS, f);
            report(name(network), fixed ? "fixed" : "adaptive", f);
        }
    }
    const auto median = [](const Figures& f) { return percentile(f.mouth_to_ear, 0.5); };
    const auto max = [](const Figures& f) { return percentile(f.mouth_to_ear, 1); };
    // The bursty peer's delay over the call: the bursts of its last 20 s against its first 20 s
    // (after the first 5 s, while the queue finds its depth).
    const auto growth = [&](const Figures& f) {
        std::vector<double> early, late;
        for (std::size_t i = 0; i < f.mouth_to_ear.size(); ++i) {
            if (f.burst_at_s[i] >= 5 && f.burst_at_s[i] < 25) early.push_back(f.mouth_to_ear[i]);
            if (f.burst_at_s[i] >= bursty_seconds - 20) late.push_back(f.mouth_to_ear[i]);
        }
        return percentile(late, 0.5) - percentile(early, 0.5);
    };
    const Figures& lf = runs[0][0];
    const Figures& la = runs[0][1];
    const Figures& jf = runs[1][0];
    const Figures& ja = runs[1][1];
    const Figures& bf = runs[2][0];
    const Figures& ba = runs[2][1];
    std::printf("RATIO mouth to ear on loopback, adaptive / fixed (median): %.3f (target <= 0.42)\n",
                median(la) / median(lf));
    std::printf("TABLE\tconversation\tmouth to ear, loopback, median ms\t%.0f\t%.0f\t%.3f\t<= 200 ms\n",
                median(la), median(lf), median(la) / median(lf));
    std::printf("TABLE\tconversation\tmouth to ear, loopback, max ms\t%.0f\t%.0f\t%.3f\t<= 240 ms\n", max(la),
                max(lf), max(la) / max(lf));
    std::printf("TABLE\tconversation\tmouth to ear, 40 ms jitter, median ms\t%.0f\t%.0f\t%.3f\t<= 280 ms\n",
                median(ja), median(jf), median(ja) / median(jf));
    std::printf("TABLE\tconversation\tblocks played / captured, 40 ms jitter\t%.4f\t%.4f\t%.3f\t>= 0.99\n",
                ja.ratio(), jf.ratio(), ja.ratio() / jf.ratio());
    std::printf("TABLE\tconversation\tblocks played / captured, bursty peer\t%.4f\t%.4f\t%.3f\t>= 0.99\n",
                ba.ratio(), bf.ratio(), ba.ratio() / bf.ratio());
    std::printf(
        "TABLE\tconversation\tdelay growth over the bursty call, ms (last 20 s - first 20 s)\t%.0f\t%.0f"
        "\t-\t<= 30 ms\n",
        growth(ba), growth(bf));
    sound.stop();
    return 0;
}
