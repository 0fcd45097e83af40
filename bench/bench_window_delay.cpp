// Mouth to ear between two whole windows, as a user meets it: a real call over loopback (protected,
// Opus, as two of our windows negotiate it), the caller with a file camera, offscreen windows that
// paint every frame. The talker's microphone is the monitor of the sound server's "silence" sink,
// into which this benchmark plays tone bursts (the mouth); the listener's speaker is the null sink
// (the ear). Two probes read both monitors the same way, so their capture latency cancels.
// Each second it logs what the listener's player says of itself (the window's delay readout, its
// target, queue depth, underruns, shrinks); at the end, each burst's true delay beside the readout
// at that moment.
//   voice:  bursts over silence (as the engine benchmark speaks), or bursts over a steady tone
//           that is never quiet (as a sine microphone, music or a loud room is)
//   who:    the callee hears the caller (voice with the picture), or the caller hears the callee
//           (voice alone)
// Usage: bench_window_delay [seconds per call, default 40] [-v: the windows' log lines]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <portaudio.h>

#include "base/allocator.h"
#include "base/audio_format.h"
#include "base/constants.h"
#include "call_rig.h"
#include "media/audio_playback.h"
#include "media/audio_system.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "support/call_harness.h"
#include "support/media_fixture.h"
#include "support/test_env.h"
#include "support/window_access.h"

using namespace glw::test;
using glw::bench::BURST_HZ;
using glw::bench::BURST_S;
using glw::bench::Clock;
using glw::bench::device_named;
using glw::bench::ms_since;
using glw::bench::ONSET_LEVEL;
using glw::bench::OnsetFinder;
using glw::bench::percentile;
using glw::bench::PROBE_FRAMES;

namespace {

constexpr float BURST_AMPLITUDE = 0.5f;
// The steady voice: a tone whose peaks stay under the onset level, yet well above what the player
// takes for a pause (-40 dBFS), so no block of it is ever quiet.
constexpr double BED_HZ = 440.0;
constexpr float BED_AMPLITUDE = 0.04f;
constexpr int FIRST_BURST_MS = 2000;
constexpr int BURST_EVERY_MS = 1500;
constexpr int LIMIT = 15000;

// The figures' own stream: the windows' log lines take stdout.
FILE* g_out = stdout;

// Reads a monitor in 10 ms periods on its own thread: when each onset was heard, and the level of
// what lies between the bursts.
class Probe {
public:
    explicit Probe(int device) {
        PaStreamParameters params{};
        params.device = device;
        params.channelCount = 1;
        params.sampleFormat = paFloat32;
        params.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
        _stream = PaStreamHandle::open(&params, nullptr, SAMPLE_RATE, PROBE_FRAMES, paNoFlag);
        check_pa(_stream.start());
        _thread = std::thread([this] { _read(); });
    }
    ~Probe() {
        _running = false;
        _thread.join();
    }
    std::vector<Clock::time_point> onsets() {
        std::lock_guard guard(_lock);
        return _onsets;
    }
    // RMS of the 10 ms periods that held no sample over the onset level, since the last call.
    double bed_rms() {
        std::lock_guard guard(_lock);
        const double rms = _bed_periods ? std::sqrt(_bed_sum / double(_bed_periods * PROBE_FRAMES)) : 0.0;
        _bed_sum = 0;
        _bed_periods = 0;
        return rms;
    }

private:
    void _read() {
        std::vector<float> buffer(PROBE_FRAMES);
        OnsetFinder finder;
        while (_running) {
            if (Pa_ReadStream(_stream.get(), buffer.data(), PROBE_FRAMES) != paNoError) continue;
            const Clock::time_point now = Clock::now();
            const long behind = std::max(Pa_GetStreamReadAvailable(_stream.get()), 0L);
            double sum = 0;
            bool loud = false;
            for (float v : buffer) {
                sum += double(v) * double(v);
                loud = loud || std::abs(v) >= ONSET_LEVEL;
            }
            std::lock_guard guard(_lock);
            if (!loud) {
                _bed_sum += sum;
                ++_bed_periods;
            }
            finder.feed(buffer.data(), buffer.size(), [&](std::size_t i) {
                const double age_s = double(behind + PROBE_FRAMES - long(i)) / SAMPLE_RATE;
                _onsets.push_back(
                    now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(age_s)));
            });
        }
    }

    PaStreamHandle _stream;
    std::atomic<bool> _running{true};
    std::mutex _lock;
    std::vector<Clock::time_point> _onsets;
    double _bed_sum = 0;
    long _bed_periods = 0;
    std::thread _thread;
};

// Plays into the talker's microphone: silence or the steady tone, and a burst whenever asked.
class Mouth {
public:
    Mouth(int device, float bed)
        : _bed(bed) {
        PaStreamParameters params{};
        params.device = device;
        params.channelCount = 1;
        params.sampleFormat = paFloat32;
        params.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowOutputLatency;
        _stream = PaStreamHandle::open(nullptr, &params, SAMPLE_RATE, PROBE_FRAMES, paNoFlag,
                                       &Mouth::_callback, this);
        check_pa(_stream.start());
    }
    void burst() { _left = long(BURST_S * SAMPLE_RATE); }

private:
    static int _callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                         PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<Mouth*>(user);
        auto* out = static_cast<float*>(output);
        for (unsigned long i = 0; i < frames; ++i, ++self->_phase) {
            const double t = double(self->_phase) / SAMPLE_RATE;
            if (self->_left > 0) {
                out[i] = BURST_AMPLITUDE * float(std::sin(2 * M_PI * BURST_HZ * t));
                --self->_left;
            } else {
                out[i] = self->_bed * float(std::sin(2 * M_PI * BED_HZ * t));
            }
        }
        return paContinue;
    }

    PaStreamHandle _stream;
    const float _bed;
    std::atomic<long> _left{0};
    long _phase = 0;
};

struct Rig {
    int mouth, mouth_probe, ear_probe;
    QString camera_file;
};

struct Second {
    double at_s;
    int readout, target;
    std::size_t queued;
    std::uint64_t underruns, trimmed, concealed, dropped, played;
    double bed_rms;
};

struct Result {
    std::vector<double> true_ms, readout_ms, at_s;
    int missed = 0;
};

bool call_and_accept(Gloamwire& caller, Gloamwire& callee, int callee_port) {
    set_field(caller.peer_ip_input, "127.0.0.1");
    set_field(caller.peer_port_input, QString::number(callee_port));
    QTest::mouseClick(caller.connect_button, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return prompt_button(callee, "Accept") != nullptr; }, LIMIT)) return false;
    QTest::mouseClick(prompt_button(callee, "Accept"), Qt::LeftButton);
    return QTest::qWaitFor([&] { return caller.media_streamer && callee.media_streamer; }, LIMIT);
}

std::optional<Result> run_call(const Rig& rig, bool steady, bool callee_listens, int seconds) {
    const int caller_port = free_port();
    const int callee_port = free_port();
    auto caller = make_window(caller_port, "Ann");
    auto callee = make_window(callee_port, "Bob");
    if (!caller || !callee) return std::nullopt;
    Gloamwire& listener = callee_listens ? *callee : *caller;
    // Only the talker's voice reaches the ear: the listener's own microphone is the sine, played
    // nowhere, since the talker has no speaker.
    choose_devices(*caller, "Bench [0]", callee_listens ? "silent_source" : "sine_source",
                   callee_listens ? NO_SPEAKER : "null_sink");
    choose_devices(*callee, NO_CAMERA, callee_listens ? "sine_source" : "silent_source",
                   callee_listens ? "null_sink" : NO_SPEAKER);
    Mouth mouth(rig.mouth, steady ? BED_AMPLITUDE : 0.0f);
    Probe mouth_probe(rig.mouth_probe);
    Probe ear_probe(rig.ear_probe);
    if (!call_and_accept(*caller, *callee, callee_port)) return std::nullopt;
    const Clock::time_point start = Clock::now();

    std::vector<Second> log;
    std::vector<Clock::time_point> said;
    std::vector<std::pair<Clock::time_point, int>> readouts; // the window's readout, 10 times a second
    int next_burst_ms = FIRST_BURST_MS;
    int next_log_ms = 1000;
    while (ms_since(start, Clock::now()) < seconds * 1000.0) {
        QTest::qWait(20);
        const double now_ms = ms_since(start, Clock::now());
        AudioPlayback* player = listener.audio_playback;
        if (!player) return std::nullopt;
        readouts.emplace_back(Clock::now(), player->playout_delay_ms.load());
        if (now_ms >= next_burst_ms && next_burst_ms + BURST_EVERY_MS <= seconds * 1000) {
            mouth.burst();
            said.push_back(Clock::now());
            next_burst_ms += BURST_EVERY_MS;
        }
        if (now_ms >= next_log_ms) {
            next_log_ms += 1000;
            log.push_back({now_ms / 1000.0, player->playout_delay_ms.load(), player->playout_target.load(),
                           player->queued_blocks(), player->underruns.load(), player->blocks_trimmed.load(),
                           player->blocks_concealed.load(), player->blocks_dropped.load(),
                           player->blocks_played.load(), ear_probe.bed_rms()});
        }
    }
    const QString readout_text = listener.delay_label ? listener.delay_label->text() : QString();
    QTest::mouseClick(caller->disconnect_button, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return !callee->media_streamer && !callee->audio_playback; }, LIMIT))
        std::fprintf(g_out, "  the callee did not end its media\n");

    std::fprintf(
        g_out, "  t/s  readout/ms  target  queued  underruns  shrunk  concealed  capped  played  bed rms\n");
    for (const Second& s : log)
        std::fprintf(g_out, "  %4.0f  %9d  %6d  %6zu  %9llu  %6llu  %9llu  %6llu  %6llu  %.4f\n", s.at_s,
                     s.readout, s.target, s.queued, (unsigned long long)s.underruns,
                     (unsigned long long)s.trimmed, (unsigned long long)s.concealed,
                     (unsigned long long)s.dropped, (unsigned long long)s.played, s.bed_rms);
    std::fprintf(g_out, "  window's line at the end: %s\n", qPrintable(readout_text));

    Result result;
    const auto mouths = mouth_probe.onsets();
    const auto ears = ear_probe.onsets();
    for (const Clock::time_point s : said) {
        const auto m = std::find_if(mouths.begin(), mouths.end(),
                                    [&](auto t) { return t >= s - std::chrono::milliseconds(200); });
        if (m == mouths.end() || *m > s + std::chrono::milliseconds(500)) continue;
        const auto e = std::find_if(ears.begin(), ears.end(), [&](auto t) { return t >= *m; });
        if (e == ears.end() || *e > *m + std::chrono::milliseconds(BURST_EVERY_MS - 200)) {
            ++result.missed;
            continue;
        }
        // The readout as the window showed it when the burst was heard.
        int shown = -1;
        for (const auto& [at, value] : readouts)
            if (at <= *e) shown = value;
        result.true_ms.push_back(ms_since(*m, *e));
        result.readout_ms.push_back(shown);
        result.at_s.push_back(ms_since(start, *m) / 1000.0);
    }
    std::fprintf(g_out, "  burst at/s: true mouth to ear / readout, ms\n ");
    for (std::size_t i = 0; i < result.true_ms.size(); ++i)
        std::fprintf(g_out, " %.0f:%.0f/%.0f", result.at_s[i], result.true_ms[i], result.readout_ms[i]);
    std::fprintf(g_out, "\n");
    caller->close();
    callee->close();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    limit_allocator_arenas();
    isolate_environment();
    if (qEnvironmentVariableIsEmpty("OPENCV_LOG_LEVEL")) qputenv("OPENCV_LOG_LEVEL", "SILENT");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    bool verbose = false;
    int seconds = 40;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0)
            verbose = true;
        else
            seconds = std::max(10, std::atoi(argv[i]));
    }
    SoundServer sound;
    if (!sound.start()) {
        std::fprintf(stderr, "bench_window_delay: the sound server did not start\n");
        return 1;
    }
    {
        QFile conf(sound.dir() + "/asound.conf");
        if (!conf.open(QIODevice::Append)) return 1;
        conf.write("pcm.glw_mouth { type pulse device silence }\n"
                   "pcm.glw_mouth_probe { type pulse device silence.monitor }\n"
                   "pcm.glw_ear_probe { type pulse device nullsink.monitor }\n");
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName(ORG_NAME);
    // The windows' log lines go to stdout; they drown the figures unless asked for.
    g_out = fdopen(::dup(STDOUT_FILENO), "w");
    if (!verbose) {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }

    const auto mouth = device_named("glw_mouth", false);
    const auto mouth_probe = device_named("glw_mouth_probe", true);
    const auto ear_probe = device_named("glw_ear_probe", true);
    if (!mouth || !mouth_probe || !ear_probe) {
        std::fprintf(stderr, "bench_window_delay: the probe devices are missing\n");
        return 1;
    }
    const QString video =
        make_video(QDir::home().filePath("camera.avi"), "testsrc=size=480x360:rate=15", seconds + 20);
    if (video.isEmpty()) {
        std::fprintf(stderr, "bench_window_delay: ffmpeg failed\n");
        return 1;
    }
    install_file_cameras({{0, video}}, {}, 15);
    const Rig rig{*mouth, *mouth_probe, *ear_probe, video};

    struct Case {
        bool steady;
        bool callee_listens;
        const char* name;
    };
    const Case cases[] = {
        {false, true, "bursts over silence, the callee hears voice and picture"},
        {true, true, "bursts over a steady tone, the callee hears voice and picture"},
        {false, false, "bursts over silence, the caller hears voice alone"},
        {true, false, "bursts over a steady tone, the caller hears voice alone"},
    };
    int failed = 0;
    for (const Case& c : cases) {
        std::fprintf(g_out, "%s (%d s):\n", c.name, seconds);
        std::fflush(g_out);
        const std::optional<Result> r = run_call(rig, c.steady, c.callee_listens, seconds);
        if (!r) {
            std::fprintf(g_out, "  the call did not run\n");
            ++failed;
            continue;
        }
        std::vector<double> late_true, late_readout;
        for (std::size_t i = 0; i < r->true_ms.size(); ++i)
            if (r->at_s[i] >= seconds / 2.0) {
                late_true.push_back(r->true_ms[i]);
                late_readout.push_back(r->readout_ms[i]);
            }
        std::fprintf(g_out,
                     "  RESULT %s: mouth to ear %.0f / %.0f / %.0f ms (min / median / max of %zu bursts, %d "
                     "missed), second half median %.0f ms; readout median %.0f ms, second half %.0f ms\n",
                     c.name, percentile(r->true_ms, 0), percentile(r->true_ms, 0.5),
                     percentile(r->true_ms, 1), r->true_ms.size(), r->missed, percentile(late_true, 0.5),
                     percentile(r->readout_ms, 0.5), percentile(late_readout, 0.5));
        std::fflush(g_out);
    }
    remove_file_cameras();
    sound.stop();
    return failed ? 1 : 0;
}
