// What a call costs, each figure beside a baseline doing the same work in the same run:
//  P1 PeerSocket throughput against a plain loop that splits packets by their header, reusing
//     its buffer, at 29 KB, 1 MiB and 16 MiB payloads;
//  P2 CPU per received frame, decode and paint, against a bare TurboJPEG decode of it;
//  P3 audio blocks played or still queued against blocks sent in the calls below, and again
//     with the sink left idle;
//  P4 one-way audio delay (queue by Little's law, plus the output latency PortAudio reports
//     for a stream opened as the player opens its own) against 240 ms plus that latency, and
//     how long a 300 ms stall of the peer's packets keeps it above its floor;
//  P5 CPU of a receiving process during a call with 15 fps video and audio from a raw peer
//     in this process, against `ffmpeg -re` decoding the same frames; at 480x360 also with a
//     camera sending back, self-view off and on, so that what the self-view adds is seen apart
//     from the camera's capture and sending, and what the GUI thread spends on a self-view
//     frame beside a peer's frame; and the level meters' refresh against a call without it;
//  P6 idle wake-ups and CPU of the program against a plain Qt window;
//  P7 idle peak RSS and mapped libraries against a plain Qt window, and, when asked for, the
//     RSS growth of a long call after its first minute.
// Whole-process figures come from /proc/PID of child processes: the receiver is this program
// started with --receiver, which dials the raw peer here from a real window.
// Usage: bench_call_costs [call seconds, default 20] [long call seconds, default 0 = skip]
//        bench_call_costs --idle (the P6 and P7 idle figures only)
//        bench_call_costs --frames [call seconds] (the P2 and P5 figures only)
//        bench_call_costs --self-view [call seconds] (the 480x360 call's, self-view's and meters' only)
//        bench_call_costs --sockets (the P1 figures only)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QSettings>
#include <QTabWidget>
#include <QTimer>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <portaudio.h>
#include <turbojpeg.h>

#include "base/allocator.h"
#include "base/audio_format.h"
#include "base/constants.h"
#include "media/audio_playback.h"
#include "media/audio_system.h"
#include "media/hardware_manager.h"
#include "media/self_view_feed.h"
#include "media/smooth_scale.h"
#include "net/packet.h"
#include "net/peer_socket.h"
#include "net/secure_session.h"
#include "net/socket_layer.h"
#include "socket_bench.h"
#include "support/call_harness.h"
#include "support/event_wait.h"
#include "support/media_fixture.h"
#include "support/net_fixture.h"
#include "support/test_env.h"
#include "support/window_access.h"
#include "ui/gloamwire.h"
#include "ui/level_meter.h"
#include "ui/self_view.h"
#include "ui/video_widget.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace glw::bench;
constexpr const char* NAME = "bench_call_costs";
constexpr int FPS = 15;
constexpr int STALL_MS = 300;

double secs(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void table(const char* label, double value, double baseline, const char* target) {
    const double ratio = baseline != 0 ? value / baseline : 0.0;
    std::printf("TABLE\t%s\t%s\t%.4g\t%.4g\t%.4g\t%s\n", NAME, label, value, baseline, ratio, target);
    std::fflush(stdout);
}

// ---- whole-process figures from /proc ----

struct ProcSample {
    long long voluntary = 0, involuntary = 0; // summed over the threads alive now
    long rss_kib = 0, hwm_kib = 0;
};

long status_field(const QByteArray& status, const char* key) {
    const int at = status.indexOf(key);
    if (at < 0) return 0;
    const int end = status.indexOf('\n', at);
    return status.mid(at + int(qstrlen(key)), end - at - int(qstrlen(key)))
        .trimmed()
        .split(' ')
        .value(0)
        .toLong();
}

QByteArray slurp(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

ProcSample sample(qint64 pid) {
    ProcSample s;
    const QString dir = QStringLiteral("/proc/%1").arg(pid);
    const QByteArray status = slurp(dir + "/status");
    s.rss_kib = status_field(status, "VmRSS:");
    s.hwm_kib = status_field(status, "VmHWM:");
    for (const QString& task : QDir(dir + "/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray t = slurp(dir + "/task/" + task + "/status");
        s.voluntary += status_field(t, "voluntary_ctxt_switches:");
        s.involuntary += status_field(t, "nonvoluntary_ctxt_switches:");
    }
    return s;
}

int mapped_libraries(qint64 pid) {
    std::set<QByteArray> libs;
    for (const QByteArray& line : slurp(QStringLiteral("/proc/%1/maps").arg(pid)).split('\n')) {
        const int at = line.indexOf('/');
        if (at >= 0 && line.contains(".so")) libs.insert(line.mid(at));
    }
    return int(libs.size());
}

struct Rates {
    double cpu_per_s = 0, voluntary_per_s = 0, involuntary_per_s = 0;
    QByteArray threads; // ms of CPU per second, by thread
};

struct ThreadUse {
    QByteArray name; // the main thread is "GUI"
    double cpu_s = 0;
    double runs = 0; // times it was put on a CPU: its wake-ups, about
};

// CPU time so far of a process's threads, by thread id, from schedstat (ns, not ticks).
std::map<QString, ThreadUse> thread_use(qint64 pid) {
    std::map<QString, ThreadUse> by_task;
    const QString dir = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QList<QByteArray> fields = slurp(dir + "/" + task + "/schedstat").split(' ');
        by_task[task] = {task == QString::number(pid) ? QByteArray("GUI")
                                                      : slurp(dir + "/" + task + "/comm").trimmed(),
                         fields.value(0).toDouble() * 1e-9, fields.value(2).toDouble()};
    }
    return by_task;
}

struct Spent {
    double cpu_s = 0; // all threads, divided by `per`
    QByteArray line;  // by thread name, in `unit`, with runs; under 1 us left out
};

// What the threads spent between two readings, divided by `per`. A thread that ended in
// between is not counted; one that began counts whole.
Spent spent_between(const std::map<QString, ThreadUse>& before, const std::map<QString, ThreadUse>& after,
                    double per, const char* unit, double scale) {
    std::map<QByteArray, ThreadUse> by_name;
    Spent spent;
    for (const auto& [task, use] : after) {
        const ThreadUse was = before.count(task) ? before.at(task) : ThreadUse{};
        ThreadUse& named = by_name[use.name];
        named.cpu_s += use.cpu_s - was.cpu_s;
        named.runs += use.runs - was.runs;
        spent.cpu_s += (use.cpu_s - was.cpu_s) / per;
    }
    for (const auto& [name, use] : by_name)
        if (use.cpu_s / per * 1e6 >= 1.0)
            spent.line += " " + name + " " + QByteArray::number(use.cpu_s / per * scale, 'f', 1) + unit +
                          " (" + QByteArray::number(use.runs / per, 'f', 0) + " runs)";
    return spent;
}

// Sleeps `warm` seconds, then measures over `span` seconds. CPU is summed over the threads'
// schedstat, in ns: the 10 ms ticks of /proc/PID/stat make a 15 ms/s process's figure jump by
// a tenth between runs.
Rates measure(qint64 pid, double warm, double span) {
    std::this_thread::sleep_for(std::chrono::duration<double>(warm));
    const ProcSample a = sample(pid);
    const std::map<QString, ThreadUse> threads = thread_use(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    const ProcSample b = sample(pid);
    const double dt = secs(Clock::now() - t0);
    const Spent spent = spent_between(threads, thread_use(pid), dt, "ms/s", 1e3);
    return {spent.cpu_s, double(b.voluntary - a.voluntary) / dt, double(b.involuntary - a.involuntary) / dt,
            spent.line};
}

void end_process(QProcess& p) {
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

// ---- frames ----

struct Frames {
    std::vector<QByteArray> jpegs;
    QString mjpeg_path; // the same frames back to back, for ffmpeg
};

// Camera-like moving frames, encoded as the sender encodes them (quality 55).
Frames make_frames(int width, int height, int seconds) {
    Frames out;
    const QString video = glw::test::make_video(
        QDir::home().filePath(QStringLiteral("src_%1.avi").arg(width)),
        QStringLiteral("testsrc2=size=%1x%2:rate=%3").arg(width).arg(height).arg(FPS), seconds + 2);
    if (video.isEmpty()) return out;
    cv::VideoCapture cap(video.toStdString(), cv::CAP_FFMPEG);
    cv::Mat frame;
    std::vector<uchar> jpeg;
    out.mjpeg_path = QDir::home().filePath(QStringLiteral("frames_%1.mjpg").arg(width));
    QFile file(out.mjpeg_path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    while (cap.read(frame)) {
        cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 55});
        out.jpegs.emplace_back(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size()));
        file.write(out.jpegs.back());
    }
    return out;
}

// ---- the raw peer: 60 ms audio blocks and 15 fps frames on their own clocks ----

QByteArray audio_block(std::uint64_t k) {
    // A voice-like level that rises and falls, so blocks differ in energy.
    const float level = float(0.05 + 0.25 * (0.5 + 0.5 * std::sin(double(k) * 0.37)));
    QByteArray block(CHUNK_BYTES, Qt::Uninitialized);
    auto* s = reinterpret_cast<float*>(block.data());
    for (int i = 0; i < FRAMES_PER_CHUNK; ++i)
        s[i] = level * float(std::sin(2 * M_PI * 300.0 * double(k * FRAMES_PER_CHUNK + i) / SAMPLE_RATE));
    return block;
}

struct Feed {
    sockets::Handle fd = sockets::INVALID_HANDLE;
    // A protected call: the feed answers the receiver's offer and sends records through this.
    std::unique_ptr<PeerSocket> protected_socket;
    const std::vector<QByteArray>* frames = nullptr;
    int stall_at_ms = 0; // 0: no stall
    bool video = true;
    std::atomic<bool> stop{false};
    std::uint64_t blocks_sent = 0;
    // Blocks sent by each write's end, so that what was sent can be read off at the moment the
    // receiver counted (steady_clock is the system's monotonic clock, the same in both processes).
    std::vector<std::pair<Clock::time_point, std::uint64_t>> sent_by;
};

void run_feed(Feed& feed) {
    const auto start = Clock::now();
    const auto block_time = [&](std::uint64_t k) { return start + std::chrono::milliseconds(k * CHUNK_MS); };
    const auto frame_time = [&](std::uint64_t j) {
        return start + std::chrono::microseconds(j * 1000000 / FPS);
    };
    std::uint64_t k = 0, j = 0;
    const auto stall_from = start + std::chrono::milliseconds(feed.stall_at_ms);
    const auto stall_to = stall_from + std::chrono::milliseconds(STALL_MS);
    try {
        while (!feed.stop) {
            auto next = std::min(block_time(k), frame_time(j));
            // What falls into the stall waits for its end and then leaves at once, as TCP
            // hands over what it held back.
            if (feed.stall_at_ms > 0 && next >= stall_from && next < stall_to) next = stall_to;
            std::this_thread::sleep_until(next);
            const auto now = Clock::now();
            QByteArray payload;
            for (; block_time(k) <= now; ++k)
                append_media_chunk(payload, AUDIO_TAG, audio_block(k));
            bool frame = false;
            for (; frame_time(j) <= now; ++j)
                frame = true;
            if (frame && feed.video)
                append_media_chunk(payload, VIDEO_TAG, (*feed.frames)[j % feed.frames->size()]);
            if (feed.protected_socket)
                feed.protected_socket->send_data(payload, DataPacketType::MEDIA);
            else
                glw::test::write_all(feed.fd,
                                     glw::test::packet_bytes(std::uint8_t(DataPacketType::MEDIA), payload));
            feed.blocks_sent = k;
            feed.sent_by.emplace_back(Clock::now(), k);
        }
    } catch (const std::exception&) {
        // The receiver went away: the figures tell.
    }
}

struct CallResult {
    bool ok = false;
    Rates rates;
    std::uint64_t sent = 0, played = 0;
    // Where the blocks that were not played went, by the player's own counters.
    std::uint64_t capped = 0, trimmed = 0, overflow = 0, primed_skipped = 0;
    double pre_delay_ms = -1, post_delay_ms = -1, recover_ms = -1;
    double rss_first_min_kib = 0, rss_end_kib = 0;
    // The receiver's own count over the measured span: paints of the peer's view and of the
    // self-view, self-view pictures scaled and the time its scaler took for them, the GUI
    // thread's CPU, and the pictures the mailbox made from the camera's frames on the thread
    // that put them in (the camera's), with the time that took.
    double peer_paints_per_s = 0, self_paints_per_s = 0, self_scaled_per_s = 0, scale_us_per_frame = 0;
    double gui_ms_per_s = 0;
    double made_per_s = 0, make_us_per_picture = 0;
    double make_ms_per_s() const { return made_per_s * make_us_per_picture / 1e3; }
};

// What a receiver has besides the raw peer's audio and frames.
struct Receiver {
    int stall_at_ms = 0;
    bool peer_video = true;
    QString camera;        // a video file the receiver's camera plays; empty: no camera
    bool self_view = true; // shown, as the program starts
    bool meters = true;    // the level meters refreshed as in any call
    // The call protected with this cipher, the feed listing AES-GCM only for it.
    std::optional<glw::noise::Cipher> protect;

    Receiver& stalled_at(int ms) { return stall_at_ms = ms, *this; }
    Receiver& without_peer_video() { return peer_video = false, *this; }
    Receiver& with_camera(const QString& file) { return camera = file, *this; }
    Receiver& with_self_view(bool shown) { return self_view = shown, *this; }
    Receiver& without_meters() { return meters = false, *this; }
    Receiver& protected_with(glw::noise::Cipher cipher) { return protect = cipher, *this; }
};

QString g_self;

// One call to a receiver process; sampled over [3 s, seconds - 1 s] of the call.
CallResult receive_call(const Frames& frames, int seconds, const Receiver& setup = {}) {
    const std::optional<glw::noise::Cipher>& protect = setup.protect;
    CallResult r;
    sockets::Socket listener(sockets::listen_tcp("127.0.0.1", 0, 1));
    const int port = sockets::local_port(listener.get());
    const QString out_path = QDir::home().filePath("receiver.out");
    QFile::remove(out_path);
    QProcess child;
    child.setStandardOutputFile(out_path);
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(g_self, {"--receiver", QString::number(port), QString::number(seconds),
                         QString::number(setup.stall_at_ms), setup.camera.isEmpty() ? "-" : setup.camera,
                         QString::number(int(setup.self_view)), QString::number(int(setup.meters))});
    if (!child.waitForStarted(10000)) return r;
    if (sockets::wait_readable(listener.get(), 30.0) != sockets::Wait::Ready) {
        end_process(child);
        return r;
    }
    Feed feed;
    feed.fd = sockets::accept_connection(listener.get(), nullptr);
    if (protect) {
        // The socket keeps the descriptor; the feed's own close below stays the one close.
        feed.protected_socket = std::make_unique<PeerSocket>(feed.fd);
        glw::secure::Negotiation n;
        n.role = glw::secure::Negotiation::Role::CALLEE;
        n.identity = std::make_shared<const glw::noise::KeyPair>(glw::noise::KeyPair::generate());
        if (*protect != glw::noise::Cipher::AESGCM)
            n.extensions.removeIf([](char e) { return e == char(glw::secure::EXT_AES_GCM); });
        try {
            const glw::secure::Negotiated agreed = glw::secure::negotiate(*feed.protected_socket, n);
            if (!agreed.encrypted || agreed.cipher != *protect) {
                end_process(child);
                return r;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "P5: no protected call: %s\n", e.what());
            end_process(child);
            return r;
        }
    }
    feed.frames = &frames.jpegs;
    feed.stall_at_ms = setup.stall_at_ms;
    feed.video = setup.peer_video;
    const auto call_start = Clock::now();
    std::thread feeder([&] { run_feed(feed); });
    // What a receiver with a camera sends is read and dropped, so that its sender never waits.
    std::thread drain([fd = feed.fd] {
        std::vector<char> sink(1 << 16);
        while (sockets::recv_some(fd, sink.data(), sink.size(), false) > 0) {
        }
    });
    if (seconds > 90) {
        std::this_thread::sleep_until(call_start + std::chrono::seconds(60));
        r.rss_first_min_kib = double(sample(child.processId()).rss_kib);
        std::this_thread::sleep_until(call_start + std::chrono::seconds(seconds - 1));
        r.rss_end_kib = double(sample(child.processId()).rss_kib);
    } else {
        r.rates = measure(child.processId(), 3.0, seconds - 4.0);
    }
    std::this_thread::sleep_until(call_start + std::chrono::seconds(seconds + 1));
    feed.stop = true;
    sockets::shutdown_both(feed.fd);
    feeder.join();
    drain.join();
    if (feed.protected_socket)
        feed.protected_socket->close();
    else
        sockets::close(feed.fd);
    if (!child.waitForFinished(20000)) end_process(child);
    r.sent = feed.blocks_sent;
    for (const QByteArray& line : slurp(out_path).split('\n')) {
        if (line.startsWith("PAINTS ")) {
            const QList<QByteArray> f = line.split(' ');
            if (f.size() < 7) continue;
            r.peer_paints_per_s = f[1].toDouble();
            r.self_paints_per_s = f[2].toDouble();
            r.self_scaled_per_s = f[3].toDouble();
            r.scale_us_per_frame = f[4].toDouble();
            r.gui_ms_per_s = f[5].toDouble();
            if (f.size() >= 9) {
                r.made_per_s = f[7].toDouble();
                r.make_us_per_picture = f[8].toDouble();
            }
            continue;
        }
        if (!line.startsWith("RESULT ")) continue;
        const QList<QByteArray> f = line.split(' ');
        if (f.size() < 6) continue;
        r.played = f[1].toULongLong();
        r.pre_delay_ms = f[2].toDouble();
        r.post_delay_ms = f[3].toDouble();
        r.recover_ms = f[4].toDouble();
        // Sent by the moment the receiver counted what it played and holds.
        const Clock::time_point counted{std::chrono::nanoseconds(f[5].toLongLong())};
        r.sent = 0;
        for (const auto& [at, blocks] : feed.sent_by)
            if (at <= counted) r.sent = blocks;
        if (f.size() >= 10) {
            r.capped = f[6].toULongLong();
            r.trimmed = f[7].toULongLong();
            r.overflow = f[8].toULongLong();
            r.primed_skipped = f[9].toULongLong();
        }
        r.ok = true;
    }
    return r;
}

// CPU of ffmpeg decoding the frames at their own rate.
Rates ffmpeg_decode(const Frames& frames, int seconds) {
    QProcess ff;
    ff.setStandardOutputFile(QProcess::nullDevice());
    ff.setStandardErrorFile(QProcess::nullDevice());
    ff.start("ffmpeg",
             {"-nostdin", "-loglevel", "error", "-re", "-f", "mjpeg", "-framerate", QString::number(FPS),
              "-i", frames.mjpeg_path, "-t", QString::number(seconds), "-f", "null", "-"});
    if (!ff.waitForStarted(10000)) return {};
    const Rates rates = measure(ff.processId(), 3.0, seconds - 4.0);
    if (!ff.waitForFinished(30000)) end_process(ff);
    return rates;
}

struct Idle {
    Rates rates;
    double hwm_mib = 0;
    int libraries = 0;
};

Idle idle_process(const QString& program, double span) {
    Idle idle;
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(program, {});
    if (!p.waitForStarted(10000)) return idle;
    // Idle means after start-up: the splash plays for 4.5 s and device detection follows it.
    idle.rates = measure(p.processId(), 12.0, span);
    const ProcSample s = sample(p.processId());
    idle.hwm_mib = double(s.hwm_kib) / 1024.0;
    idle.libraries = mapped_libraries(p.processId());
    end_process(p);
    return idle;
}

// ---- P1 ----

constexpr int ROUNDS = 5;

// The fair baseline: header, then payload into one buffer kept between packets.
double plain_seconds(const QByteArray& payload, int packets, bool* ok) {
    const glw::test::Link link = glw::test::connect_loopback();
    tune(link.raw);
    tune(link.other);
    const QByteArray packet = glw::test::packet_bytes(std::uint8_t(DataPacketType::MEDIA), payload);
    qsizetype received = 0;
    const auto start = Clock::now();
    std::thread reader([&] {
        pin_to(1);
        std::vector<char> buffer;
        char header[HEADER_SIZE];
        for (int i = 0; i < packets; ++i) {
            if (!read_exact(link.other, header, HEADER_SIZE)) break;
            const PacketHeader h = decode_header(header);
            if (buffer.size() < h.length) buffer.resize(h.length);
            if (!read_exact(link.other, buffer.data(), h.length)) break;
            received += qsizetype(h.length);
        }
    });
    for (int i = 0; i < packets; ++i)
        write_all(link.raw, packet);
    reader.join();
    const double elapsed = secs(Clock::now() - start);
    sockets::close(link.raw);
    sockets::close(link.other);
    *ok = *ok && received == qsizetype(packets) * payload.size();
    return elapsed;
}

void peer_socket_figures() {
    pin_to(0);
    struct Size {
        const char* label;
        qsizetype bytes;
        int packets;
    };
    for (const Size& size :
         {Size{"P1 PeerSocket / plain framed loop, 29 KB payloads (MB/s)", 29 * 1024, 14000},
          Size{"P1 PeerSocket / plain framed loop, 1 MiB payloads (MB/s)", 1 << 20, 400},
          Size{"P1 PeerSocket / plain framed loop, 16 MiB payloads (MB/s)", 16 << 20, 25}}) {
        const QByteArray payload = glw::test::pattern(size.bytes, 7);
        bool ok = true;
        double peer = 1e9, plain = 1e9;
        for (int round = 0; round < ROUNDS; ++round) {
            peer = std::min(peer, peer_socket_seconds(payload, size.packets, &ok));
            plain = std::min(plain, plain_seconds(payload, size.packets, &ok));
        }
        const double mb = double(size.packets) * double(size.bytes) / 1e6;
        if (!ok) std::printf("P1: bytes went missing at %lld bytes\n", (long long)size.bytes);
        std::printf("P1 %lld-byte payloads: PeerSocket %.0f MB/s, plain framed loop %.0f MB/s (best of %d)\n",
                    (long long)size.bytes, mb / peer, mb / plain, ROUNDS);
        table(size.label, mb / peer, mb / plain, ">= 0.95");
        if (size.bytes == (1 << 20)) {
            // Protection's cost: the same sockets with records, against them without, same run,
            // for each cipher a call can have.
            for (const glw::noise::Cipher cipher :
                 {glw::noise::Cipher::CHACHAPOLY, glw::noise::Cipher::AESGCM}) {
                const char* name = cipher == glw::noise::Cipher::AESGCM ? "AESGCM" : "ChaChaPoly";
                if (!glw::noise::available(cipher)) {
                    std::printf("P1 1 MiB payloads: %s does not run here\n", name);
                    continue;
                }
                double sealed = 1e9, bare = 1e9;
                for (int round = 0; round < ROUNDS; ++round) {
                    sealed = std::min(sealed, peer_socket_seconds(payload, size.packets, &ok, cipher));
                    bare = std::min(bare, peer_socket_seconds(payload, size.packets, &ok));
                }
                if (!ok) std::printf("P1: protected bytes went missing\n");
                std::printf(
                    "P1 1 MiB payloads: protected (%s) PeerSocket %.0f MB/s, plain PeerSocket %.0f MB/s\n",
                    name, mb / sealed, mb / bare);
                table(QStringLiteral("P1 protected (%1) PeerSocket / plain PeerSocket, 1 MiB payloads (MB/s)")
                          .arg(QLatin1String(name))
                          .toUtf8()
                          .constData(),
                      mb / sealed, mb / bare, ">= 0.8");
            }
        }
    }
    unpin();
}

// ---- P2 ----

double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void frame_cost(const QByteArray& jpeg) {
    QSettings(ORG_NAME, APP_NAME).setValue("server_port", glw::test::free_port());
    Gloamwire window;
    window.show();
    window.tabs->setCurrentIndex(1); // the Meeting Room: a hidden view paints nothing
    // Start-up detection first, so its work is not counted as the frames'.
    if (!glw::test::wait_until([&] { return GloamwireTestAccess::devices_detected(window); }, 20000)) {
        std::fprintf(stderr, "P2: start-up detection did not finish within 20 s\n");
        std::exit(1);
    }
    GloamwireTestAccess::frame_timer(window)->stop(); // frames are painted here, one each
    QByteArray payload;
    append_media_chunk(payload, VIDEO_TAG, jpeg);

    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                        (unsigned long)jpeg.size(), &w, &h, &sub, &space);
    std::vector<unsigned char> bgrx(std::size_t(w) * std::size_t(h) * 4);
    constexpr int N = 300;
    // Best of three rounds of N frames, each decoded, handed over and painted, against bare decodes
    // in the same rounds. The wait for the decoder sleeps as the program's event loop does:
    // polling would count a busy GUI thread as the frame's cost.
    const qint64 self = QCoreApplication::applicationPid();
    QByteArray spent; // the best round's, by thread
    // Wakes the wait below now and then, so a decoder that never answers ends the run.
    QTimer wake;
    wake.start(1000);
    const auto measure = [&](double* bare, double* handled) {
        *bare = *handled = 1e9;
        for (int round = 0; round < 3; ++round) {
            double t0 = cpu_now();
            for (int i = 0; i < N; ++i)
                tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                              (unsigned long)jpeg.size(), bgrx.data(), w, 0, h, TJPF_BGRX, 0);
            *bare = std::min(*bare, (cpu_now() - t0) / N);
            t0 = cpu_now();
            const std::map<QString, ThreadUse> before = thread_use(self);
            for (int i = 0; i < N; ++i) {
                window.handle_incoming_media(payload);
                const QDeadlineTimer limit(10000);
                while (!GloamwireTestAccess::pending_frame(window)) {
                    if (limit.hasExpired()) {
                        std::fprintf(stderr, "P2: frame %d was not decoded within 10 s\n", i);
                        std::exit(1);
                    }
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                }
                GloamwireTestAccess::paint_pending_frame(window);
                window.video_display->repaint();
            }
            const double took = (cpu_now() - t0) / N;
            if (took < *handled) spent = spent_between(before, thread_use(self), N, "us", 1e6).line;
            *handled = std::min(*handled, took);
        }
    };
    double bare = 0, handled = 0;
    measure(&bare, &handled);
    const QByteArray scaled_threads = spent;
    const QSize view = window.video_display->size();
    // The same with the view at the frame's own size, where painting scales nothing.
    const QSize min = window.video_display->minimumSize();
    window.video_display->setFixedSize(w, h);
    glw::test::wait_until([&] { return window.video_display->size() == QSize(w, h); }, 2000);
    double bare_1 = 0, handled_1 = 0;
    if (window.video_display->size() == QSize(w, h)) measure(&bare_1, &handled_1);
    const QByteArray own_size_threads = spent;
    window.video_display->setMinimumSize(min);
    window.video_display->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // The work a frame needs at the view with no overhead at all, on this thread: the decode, the
    // scaling to the view and one draw of the result, each alone, best of three rounds.
    QImage decoded(w, h, QImage::Format_RGB32);
    tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.constData()), (unsigned long)jpeg.size(),
                  decoded.bits(), w, int(decoded.bytesPerLine()), h, TJPF_BGRX, 0);
    QImage fitted(decoded.size().scaled(view, Qt::KeepAspectRatio), QImage::Format_RGB32);
    QImage backing(view, QImage::Format_RGB32);
    double scale_s = 1e9, draw_s = 1e9;
    ScalePlan plan;
    for (int round = 0; round < 3; ++round) {
        double t0 = cpu_now();
        for (int i = 0; i < N; ++i)
            smooth_scale_into(decoded, fitted, plan);
        scale_s = std::min(scale_s, (cpu_now() - t0) / N);
        t0 = cpu_now();
        for (int i = 0; i < N; ++i) {
            QPainter painter(&backing);
            painter.drawImage(QPoint(0, 0), fitted);
        }
        draw_s = std::min(draw_s, (cpu_now() - t0) / N);
    }
    tjDestroy(tj);
    std::printf("P2 %dx%d frame of %lld bytes painted at %dx%d: %.0f us of process CPU per frame, bare "
                "TurboJPEG decode %.0f us (%.2f); at its own size %dx%d: %.0f us, bare %.0f us (%.2f)\n",
                w, h, (long long)jpeg.size(), view.width(), view.height(), handled * 1e6, bare * 1e6,
                handled / bare, w, h, handled_1 * 1e6, bare_1 * 1e6, bare_1 > 0 ? handled_1 / bare_1 : 0.0);
    std::printf("P2 per frame by thread, scaled:%s; at its own size:%s\n", scaled_threads.constData(),
                own_size_threads.constData());
    table("P2 process CPU per received frame, decode + paint / bare TurboJPEG decode (us)", handled * 1e6,
          bare * 1e6, "<= 1.5");
    table("P2 the same with the view at the frame's own size, no scaling (us)", handled_1 * 1e6, bare_1 * 1e6,
          "-");
    std::printf(
        "P2 the floor at %dx%d: scaling %.0f us and one draw %.0f us beside the bare decode's %.0f us\n",
        fitted.width(), fitted.height(), scale_s * 1e6, draw_s * 1e6, bare * 1e6);
    table("P2 the floor: (bare decode + scaling + one draw) / bare decode, no other cost (us)",
          (bare + scale_s + draw_s) * 1e6, bare * 1e6, "-");
    window.close();
}

// A stream on the default output opened as the player opens its own; `fill` is its callback.
PaStreamHandle open_like_player(PaStreamCallback* fill, void* user) {
    ensure_audio_system();
    const PaDeviceIndex dev = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = dev == paNoDevice ? nullptr : Pa_GetDeviceInfo(dev);
    if (!info) check_pa(paInvalidDevice);
    PaStreamParameters params{};
    params.device = dev;
    params.channelCount = 1;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = info->defaultHighOutputLatency;
    return PaStreamHandle::open(nullptr, &params, SAMPLE_RATE, FRAMES_PER_CHUNK, paNoFlag, fill, user);
}

int silence(const void*, void* out, unsigned long n, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
            void*) {
    std::fill_n(static_cast<float*>(out), n, 0.0f);
    return paContinue;
}

// The output latency PortAudio reports for a stream opened as the player opens its own.
double device_latency_ms() {
    try {
        PaStreamHandle stream = open_like_player(silence, nullptr);
        check_pa(stream.start());
        const PaStreamInfo* si = Pa_GetStreamInfo(stream.get());
        const double ms = si ? si->outputLatency * 1000.0 : -1;
        stream.stop();
        stream.close();
        return ms;
    } catch (const std::exception&) {
        return -1;
    }
}

// The longest wait between two callbacks in the first 2.5 s of a bare stream opened as the
// player opens its own: audio received meanwhile can only queue up, then be late or dropped.
double device_start_gap_ms() {
    struct Times {
        Clock::time_point origin = Clock::now();
        std::atomic<int> n{0};
        double at[200] = {};
    } times;
    try {
        PaStreamHandle stream = open_like_player(
            [](const void* in, void* out, unsigned long n, const PaStreamCallbackTimeInfo* info,
               PaStreamCallbackFlags flags, void* user) {
                auto* t = static_cast<Times*>(user);
                const int i = t->n.load(std::memory_order_relaxed);
                if (i < 200) {
                    t->at[i] = secs(Clock::now() - t->origin) * 1000;
                    t->n.store(i + 1, std::memory_order_release);
                }
                return silence(in, out, n, info, flags, nullptr);
            },
            &times);
        check_pa(stream.start());
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        stream.stop();
        stream.close();
    } catch (const std::exception&) {
        return -1;
    }
    double gap = 0, last = 0;
    for (int i = 0; i < times.n.load(std::memory_order_acquire); ++i) {
        gap = std::max(gap, times.at[i] - last);
        last = times.at[i];
    }
    return std::max(gap, 2500 - last);
}

// ---- the receiver process ----

// Counts the paints a widget gets.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget)
        : QObject(widget) {
        widget->installEventFilter(this);
    }
    std::uint64_t paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

double thread_cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

int receiver_main(int argc, char** argv) {
    if (argc < 8) return 2;
    glw::test::isolate_environment();
    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName(ORG_NAME);
    const int port = atoi(argv[2]);
    const int seconds = atoi(argv[3]);
    const int stall_at_ms = atoi(argv[4]);
    const QString camera_file = qstrcmp(argv[5], "-") == 0 ? QString() : QString::fromLocal8Bit(argv[5]);
    const bool self_view = atoi(argv[6]) != 0;
    const bool meters = atoi(argv[7]) != 0;
    // A camera that hands out the file's frames at the call's rate, as a live one would.
    const QString camera = QStringLiteral("Bench camera [0]");
    if (!camera_file.isEmpty()) glw::test::install_file_cameras({{0, camera_file}}, {}, FPS);
    auto w = glw::test::make_window(glw::test::free_port(), "Receiver");
    if (!w) return 3;
    glw::test::choose_devices(*w, camera_file.isEmpty() ? NO_CAMERA : camera, NO_MICROPHONE, "null_sink");
    w->self_view_checkbox->setChecked(self_view);
    glw::test::set_field(w->peer_ip_input, "127.0.0.1");
    glw::test::set_field(w->peer_port_input, QString::number(port));
    w->connect_button->click();
    if (!glw::test::wait_until([&] { return bool(w->audio_playback); }, 20000)) return 4;
    const auto start = Clock::now();
    // A call without the meters' refresh: their timer is started only with a call's media.
    if (!meters) GloamwireTestAccess::level_timer(*w)->stop();

    // What the GUI thread did over the span the parent measures.
    PaintCounter peer_paints(w->video_display), self_paints(w->self_view);
    struct Mark {
        double at_s = 0, gui_s = 0;
        std::uint64_t peer = 0, self = 0, scaled = 0, scale_ns = 0, made = 0, make_ns = 0;
    };
    const auto mark = [&] {
        Mark m{secs(Clock::now() - start), thread_cpu_now(), peer_paints.paints, self_paints.paints};
        if (const SelfViewScaler* scaler = GloamwireTestAccess::self_view_scaler(*w)) {
            m.scaled = scaler->frames_scaled.load();
            m.scale_ns = scaler->scale_ns.load();
        }
        if (const SelfViewMailbox* mailbox = GloamwireTestAccess::self_view_mailbox(*w)) {
            m.made = mailbox->pictures_made.load();
            m.make_ns = mailbox->make_ns.load();
        }
        return m;
    };
    Mark first, last;
    QTimer::singleShot(3000, [&] { first = mark(); });
    QTimer::singleShot(std::max(3001, seconds * 1000 - 1000), [&] { last = mark(); });

    // Queue depth over time, for the delay: only in the call that measures it.
    std::vector<std::pair<double, double>> depths; // (ms since the call began, blocks)
    QTimer sampler;
    if (stall_at_ms > 0) {
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            if (w->audio_playback)
                depths.emplace_back(secs(Clock::now() - start) * 1000,
                                    double(w->audio_playback->queued_blocks()));
        });
        sampler.start(10);
    }
    std::uint64_t played = 0, counted_at_ns = 0, capped = 0, trimmed = 0, overflow = 0, primed_skipped = 0;
    QTimer::singleShot(std::max(1, seconds * 1000 - 500), [&] {
        // What is still queued has not been lost; it plays after this moment.
        if (const AudioPlayback* p = w->audio_playback) {
            played = p->blocks_played + w->audio_playback->queued_blocks();
            capped = p->blocks_dropped;
            trimmed = p->blocks_trimmed;
            overflow = p->inbox_overflow;
            primed_skipped = p->primed_skipped;
        }
        counted_at_ns = std::uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
        sampler.stop();
    });
    // A plain event loop while the call runs: the tests' waits poll every few ms, which would
    // be counted as the receiver's own wake-ups.
    QEventLoop loop;
    QTimer ended;
    QObject::connect(&ended, &QTimer::timeout, [&] {
        if (!GloamwireTestAccess::current_peer_socket(*w) || secs(Clock::now() - start) > seconds + 15)
            loop.quit();
    });
    ended.start(500);
    loop.exec();

    const auto mean_ms = [&](double from, double to) {
        double sum = 0;
        int n = 0;
        for (const auto& [t, d] : depths)
            if (t >= from && t < to) sum += d, ++n;
        return n ? sum / n * CHUNK_MS : -1.0;
    };
    double pre = -1, post = -1, recover = -1;
    if (stall_at_ms > 0 && !depths.empty()) {
        pre = mean_ms(3000, stall_at_ms);
        const double end = depths.back().first;
        post = mean_ms(end - 2000, end);
        const double stall_end = stall_at_ms + STALL_MS;
        for (double t = stall_end + 1000; t <= end; t += 50)
            if (mean_ms(t - 1000, t) <= pre + CHUNK_MS) {
                recover = t - stall_end;
                break;
            }
    }
    if (const double span = last.at_s - first.at_s; span > 0) {
        const double scaled = double(last.scaled - first.scaled), made = double(last.made - first.made);
        std::printf("PAINTS %.2f %.2f %.2f %.1f %.3f %.2f %.2f %.1f\n", double(last.peer - first.peer) / span,
                    double(last.self - first.self) / span, scaled / span,
                    scaled > 0 ? double(last.scale_ns - first.scale_ns) / scaled / 1e3 : 0.0,
                    (last.gui_s - first.gui_s) / span * 1e3, span, made / span,
                    made > 0 ? double(last.make_ns - first.make_ns) / made / 1e3 : 0.0);
    }
    std::printf("RESULT %llu %.1f %.1f %.0f %llu %llu %llu %llu %llu\n", (unsigned long long)played, pre,
                post, recover, (unsigned long long)counted_at_ns, (unsigned long long)capped,
                (unsigned long long)trimmed, (unsigned long long)overflow,
                (unsigned long long)primed_skipped);
    std::fflush(stdout);
    w->close();
    return 0;
}

} // namespace

// ---- P5 with a camera: the self-view, and the meters ----

struct P5Call {
    CallResult call;
    Rates ffmpeg;
};

double thread_ms_per_s(const Rates& rates, const char* name) {
    // The by-thread line reads " NAME 12.3ms/s (45 runs)".
    const QByteArray key = QByteArray(" ") + name + " ";
    const int at = rates.threads.indexOf(key);
    return at < 0 ? 0.0 : rates.threads.mid(at + key.size()).split('m').value(0).toDouble();
}

void print_call(const char* what, const CallResult& c) {
    std::printf("P5 480x360 %s: receiver %.4f CPU s/s, GUI thread %.2f ms/s (its own clock %.2f), peer's "
                "view painted %.1f/s, self-view painted %.1f/s from %.1f pictures/s scaled in %.0f us each, "
                "mirrored on the camera's thread %.1f/s in %.0f us each\n",
                what, c.rates.cpu_per_s, thread_ms_per_s(c.rates, "GUI"), c.gui_ms_per_s, c.peer_paints_per_s,
                c.self_paints_per_s, c.self_scaled_per_s, c.scale_us_per_frame, c.made_per_s,
                c.make_us_per_picture);
    std::printf("P5 480x360 %s by thread:%s\n", what, c.rates.threads.constData());
}

// One setup's calls, run in turns with the others: each figure is the lowest of its runs, as
// another process's burst on this shared machine lands in one run, rarely in all.
struct Runs {
    std::vector<CallResult> calls;
    bool ok() const {
        return !calls.empty() &&
               std::all_of(calls.begin(), calls.end(), [](const CallResult& c) { return c.ok; });
    }
    double lowest(const std::function<double(const CallResult&)>& figure) const {
        double low = 1e300;
        for (const CallResult& c : calls)
            low = std::min(low, figure(c));
        return calls.empty() ? 0.0 : low;
    }
    double cpu() const {
        return lowest([](const CallResult& c) { return c.rates.cpu_per_s; });
    }
    double gui() const {
        return lowest([](const CallResult& c) { return thread_ms_per_s(c.rates, "GUI"); });
    }
    double thread(const char* name) const {
        return lowest([name](const CallResult& c) { return thread_ms_per_s(c.rates, name); });
    }
    // Paints happen at the frames' rate, the same in every run.
    const CallResult& first() const { return calls.front(); }
};

// The meters' refresh on the GUI thread: both levels changed and both meters repainted, each
// in a paint of its own, as a tick of their timer would; in a call with video they are painted
// in the frame's paint instead, which costs less. Microseconds per refresh, best of three.
double meter_refresh_us() {
    QSettings(ORG_NAME, APP_NAME).setValue("server_port", glw::test::free_port());
    Gloamwire window;
    window.show();
    window.tabs->setCurrentIndex(1);
    // Start-up detection first, so its work is not counted as the meters'.
    if (!glw::test::wait_until([&] { return GloamwireTestAccess::devices_detected(window); }, 20000)) {
        std::fprintf(stderr, "meters: start-up detection did not finish within 20 s\n");
        std::exit(1);
    }
    constexpr int N = 600;
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const double t0 = cpu_now();
        for (int i = 0; i < N; ++i) {
            // Levels that differ by more than a pixel, as speech's do.
            const float level = 0.2f + 0.6f * float(i % 7) / 7.0f;
            window.mic_meter->set_level(level);
            window.peer_meter->set_level(0.8f - level / 2);
            window.mic_meter->repaint();
            window.peer_meter->repaint();
        }
        best = std::min(best, (cpu_now() - t0) / N * 1e6);
    }
    window.close();
    return best;
}

void self_view_figures(const Frames& frames, int seconds, const P5Call& plain) {
    const QString camera =
        glw::test::make_video(QDir::home().filePath("camera_480.avi"),
                              QStringLiteral("testsrc=size=480x360:rate=%1").arg(FPS), seconds + 10);
    if (camera.isEmpty()) {
        std::printf("P5 self-view: not measured, the camera's video could not be made\n");
        return;
    }
    struct Setup {
        const char* what;
        Receiver receiver;
        Runs runs;
    };
    Setup setups[] = {
        {"no camera, self-view hidden", Receiver().with_self_view(false), {}},
        {"no camera, no peer video, self-view hidden",
         Receiver().without_peer_video().with_self_view(false),
         {}},
        {"camera sending, self-view hidden", Receiver().with_camera(camera).with_self_view(false), {}},
        {"camera sending, self-view shown", Receiver().with_camera(camera).with_self_view(true), {}},
        {"no camera, self-view hidden, meters not refreshed",
         Receiver().with_self_view(false).without_meters(),
         {}},
    };
    constexpr int ROUNDS_EACH = 2;
    for (int round = 0; round < ROUNDS_EACH; ++round)
        for (Setup& setup : setups)
            setup.runs.calls.push_back(receive_call(frames, seconds, setup.receiver));
    for (const Setup& setup : setups) {
        if (!setup.runs.ok()) {
            std::printf("P5 self-view: a receiver reported nothing (%s)\n", setup.what);
            return;
        }
        for (const CallResult& call : setup.runs.calls)
            print_call(setup.what, call);
    }
    const Runs &off = setups[0].runs, &silent = setups[1].runs, &sending = setups[2].runs,
               &viewed = setups[3].runs, &quiet = setups[4].runs;
    // Without a camera the self-view's corner says so over the peer's view.
    std::printf("P5 480x360 no camera: GUI thread %.2f ms/s with the self-view's corner, %.2f without\n",
                thread_ms_per_s(plain.call.rates, "GUI"), off.gui());

    // What a peer's frame costs the GUI thread: the call with its video against the same call
    // without; what a self-view picture costs it: the camera's call with the self-view against
    // the same without.
    const double peer_fps = off.first().peer_paints_per_s, self_fps = viewed.first().self_paints_per_s;
    const double per_peer_frame = peer_fps > 0 ? (off.gui() - silent.gui()) / peer_fps * 1e3 : 0.0;
    const double per_self_frame = self_fps > 0 ? (viewed.gui() - sending.gui()) / self_fps * 1e3 : 0.0;
    std::printf("P5 480x360 GUI thread: %.0f us per peer's frame painted, %.0f us per self-view picture "
                "painted (%.1f and %.1f a second)\n",
                per_peer_frame, per_self_frame, peer_fps, self_fps);
    table("P5 GUI thread per self-view picture / per peer's frame, 480x360 (us)", per_self_frame,
          per_peer_frame, "<= 1");
    // All the GUI thread's work, shared among the pictures it painted: the self-view's must not
    // raise the share.
    const auto share = [](const Runs& runs) {
        const double painted = runs.first().peer_paints_per_s + runs.first().self_paints_per_s;
        return painted > 0 ? runs.gui() / painted * 1e3 : 0.0;
    };
    table("P5 GUI thread per picture painted (peer's and self-view's), self-view shown / hidden (us)",
          share(viewed), share(sending), "<= 1");
    // The self-view adds its pictures' making on the camera's thread (timed there), its scaling
    // and its paints, counted on their own threads: the whole process's figure moves by more
    // than that between two runs. The camera's capture and sending are the call's, measured
    // apart in the call that sends without a self-view.
    const double scaler_ms = viewed.thread("SelfViewScaler"), gui_added_ms = viewed.gui() - sending.gui();
    const double made_ms = viewed.lowest([](const CallResult& c) { return c.make_ms_per_s(); });
    const double added = (made_ms + scaler_ms + std::max(0.0, gui_added_ms)) / 1e3;
    std::printf(
        "P5 480x360 the self-view adds %.4f CPU s/s: mirroring on the camera's thread %.2f ms/s (%.0f us a "
        "picture), its scaler %.2f ms/s (%.0f us a picture scaled) and the GUI thread %.2f ms/s; the whole "
        "process %.4f CPU s/s more; the camera's capture and sending %.4f CPU s/s\n",
        added, made_ms, viewed.first().make_us_per_picture, scaler_ms, viewed.first().scale_us_per_frame,
        gui_added_ms, viewed.cpu() - sending.cpu(), sending.cpu() - off.cpu());
    table("P5 receiver CPU with the self-view's cost added / ffmpeg -re decode, 480x360 (CPU s/s)",
          plain.call.rates.cpu_per_s + added, plain.ffmpeg.cpu_per_s, "<= 2.2");
    table("P5 receiver CPU, camera sending, self-view shown / hidden (CPU s/s)", viewed.cpu(), sending.cpu(),
          "-");
    // The meters, measured alone, at the rate a call with video paints them.
    const double refresh_us = meter_refresh_us();
    std::printf("P5 meters: %.0f us per refresh of both, %.2f ms/s at 15 refreshes a second, beside the GUI "
                "thread's %.2f ms/s in the 480x360 call\n",
                refresh_us, refresh_us * 15 / 1e3, off.gui());
    table("P5 meters' refresh at 15 a second / the GUI thread in the 480x360 call (ms/s)",
          refresh_us * 15 / 1e3, off.gui(), "<= 0.05");
    // The same from whole calls, with their refresh and without: within the runs' spread.
    std::printf(
        "P5 480x360 meters: GUI thread %.2f ms/s refreshed, %.2f ms/s not; receiver %.4f against %.4f "
        "CPU s/s\n",
        off.gui(), quiet.gui(), off.cpu(), quiet.cpu());
    table("P5 GUI thread, meters refreshed / not (ms/s)", off.gui(), quiet.gui(), "-");
}

// ---- P6 and P7 ----

void idle_figures() {
    QSettings(ORG_NAME, APP_NAME).setValue("server_port", glw::test::free_port());
    QSettings(ORG_NAME, APP_NAME).sync();
    const QString bin = QCoreApplication::applicationDirPath();
    const Idle program = idle_process(bin + "/../gloamwire", 15.0);
    const Idle plain = idle_process(bin + "/bench_plain_window", 15.0);
    std::printf(
        "P6/P7 idle over 15 s: program %.5f CPU s/s, %.2f voluntary + %.2f involuntary switches/s, peak "
        "RSS %.1f MiB, %d libraries; plain Qt window %.5f, %.2f + %.2f, %.1f MiB, %d libraries\n",
        program.rates.cpu_per_s, program.rates.voluntary_per_s, program.rates.involuntary_per_s,
        program.hwm_mib, program.libraries, plain.rates.cpu_per_s, plain.rates.voluntary_per_s,
        plain.rates.involuntary_per_s, plain.hwm_mib, plain.libraries);
    table("P6 idle wake-ups/s (context switches), program / plain Qt window",
          program.rates.voluntary_per_s + program.rates.involuntary_per_s,
          plain.rates.voluntary_per_s + plain.rates.involuntary_per_s, "value <= 2");
    table("P6 idle CPU, % of a core, program / plain Qt window", program.rates.cpu_per_s * 100,
          plain.rates.cpu_per_s * 100, "value <= 0.05");
    table("P7 idle peak RSS, program / plain Qt window (MiB)", program.hwm_mib, plain.hwm_mib, "<= 2");
    table("P7 shared libraries mapped, program / plain Qt window", program.libraries, plain.libraries, "-");
}

int main(int argc, char** argv) {
    limit_allocator_arenas(); // as the program does
    if (argc > 1 && qstrcmp(argv[1], "--receiver") == 0) return receiver_main(argc, argv);

    glw::test::isolate_environment();
    if (qEnvironmentVariableIsEmpty("OPENCV_LOG_LEVEL")) qputenv("OPENCV_LOG_LEVEL", "SILENT");
    glw::test::SoundServer sound;
    if (!sound.start()) {
        std::fprintf(stderr, "%s: the sound server did not start\n", NAME);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName(ORG_NAME);
    g_self = QCoreApplication::applicationFilePath();
    // --self-view: the 480x360 call and the self-view's and meters' figures beside it.
    const bool self_view_only = argc > 1 && qstrcmp(argv[1], "--self-view") == 0;
    const bool frames_only = self_view_only || (argc > 1 && qstrcmp(argv[1], "--frames") == 0);
    const int first = frames_only ? 2 : 1; // the first number argument
    const int seconds = argc > first ? std::max(8, atoi(argv[first])) : 20;
    const int long_seconds = argc > first + 1 ? atoi(argv[first + 1]) : 0;
    if (argc > 1 && qstrcmp(argv[1], "--idle") == 0) {
        idle_figures();
        return 0;
    }
    if (argc > 1 && qstrcmp(argv[1], "--sockets") == 0) {
        peer_socket_figures();
        return 0;
    }

    if (!frames_only) peer_socket_figures();

    struct Res {
        int w, h;
        const char* cpu_label;
        const char* target;
    };
    const Res sizes[] = {{480, 360, "P5 receiver CPU / ffmpeg -re decode, 480x360 15 fps (CPU s/s)", "<= 2"},
                         {160, 120, "P5 receiver CPU / ffmpeg -re decode, 160x120 15 fps (CPU s/s)", "-"},
                         {1280, 720, "P5 receiver CPU / ffmpeg -re decode, 1280x720 15 fps (CPU s/s)", "-"}};
    std::vector<Frames> frames;
    for (const Res& r : sizes)
        frames.push_back(make_frames(r.w, r.h, seconds));
    for (const Frames& f : frames)
        if (f.jpegs.empty()) {
            std::fprintf(stderr, "%s: could not make the frames\n", NAME);
            return 1;
        }

    if (!self_view_only) frame_cost(frames[0].jpegs[frames[0].jpegs.size() / 2]);

    P5Call p5_480;
    std::uint64_t played = 0, sent = 0;
    std::uint64_t p3_capped = 0, p3_trimmed = 0, p3_overflow = 0, p3_primed_skipped = 0;
    for (std::size_t i = 0; i < (self_view_only ? 1 : std::size(sizes)); ++i) {
        const CallResult call = receive_call(frames[i], seconds);
        const Rates ff = ffmpeg_decode(frames[i], seconds);
        if (!call.ok) std::printf("P5 %dx%d: the receiver reported nothing\n", sizes[i].w, sizes[i].h);
        std::printf("P5 %dx%d: receiver %.4f CPU s/s, %.0f voluntary and %.0f involuntary switches/s; "
                    "ffmpeg %.4f CPU s/s, %.0f and %.0f; audio %llu of %llu blocks played\n",
                    sizes[i].w, sizes[i].h, call.rates.cpu_per_s, call.rates.voluntary_per_s,
                    call.rates.involuntary_per_s, ff.cpu_per_s, ff.voluntary_per_s, ff.involuntary_per_s,
                    (unsigned long long)call.played, (unsigned long long)call.sent);
        std::printf("P5 %dx%d receiver by thread:%s\n", sizes[i].w, sizes[i].h,
                    call.rates.threads.constData());
        table(sizes[i].cpu_label, call.rates.cpu_per_s, ff.cpu_per_s, sizes[i].target);
        if (i == 0) p5_480 = {call, ff};
        if (i == 0 && !self_view_only) {
            table("P5 involuntary context switches/s, receiver 480x360 / ffmpeg",
                  call.rates.involuntary_per_s, ff.involuntary_per_s, "-");
            // The same call protected, against the plain one just measured, for each cipher.
            for (const glw::noise::Cipher cipher :
                 {glw::noise::Cipher::AESGCM, glw::noise::Cipher::CHACHAPOLY}) {
                const char* name = cipher == glw::noise::Cipher::AESGCM ? "AESGCM" : "ChaChaPoly";
                if (!glw::noise::available(cipher)) continue;
                const CallResult sealed = receive_call(frames[i], seconds, Receiver().protected_with(cipher));
                if (!sealed.ok)
                    std::printf("P5 480x360 protected (%s): the receiver reported nothing\n", name);
                std::printf("P5 480x360 protected (%s): receiver %.4f CPU s/s; by thread:%s\n", name,
                            sealed.rates.cpu_per_s, sealed.rates.threads.constData());
                table(QStringLiteral("P5 receiver CPU, protected (%1) / plain call, 480x360 15 fps (CPU s/s)")
                          .arg(QLatin1String(name))
                          .toUtf8()
                          .constData(),
                      sealed.rates.cpu_per_s, call.rates.cpu_per_s, "<= 1.05");
            }
        }
        played += call.played;
        sent += call.sent;
        p3_capped += call.capped;
        p3_trimmed += call.trimmed;
        p3_overflow += call.overflow;
        p3_primed_skipped += call.primed_skipped;
    }
    self_view_figures(frames[0], seconds, p5_480);
    if (frames_only) {
        sound.stop();
        return 0;
    }
    std::printf("P3 over the 3 calls: %llu of %llu blocks played or queued; dropped by the cap %llu, by the "
                "delay trim %llu, by a full inbox %llu; primed silent blocks skipped %llu\n",
                (unsigned long long)played, (unsigned long long)sent, (unsigned long long)p3_capped,
                (unsigned long long)p3_trimmed, (unsigned long long)p3_overflow,
                (unsigned long long)p3_primed_skipped);
    table("P3 audio blocks played or queued / sent by the raw peer (blocks)", double(played), double(sent),
          ">= 0.99");
    // What the output device itself does at a stream's start, without the program.
    std::printf("P3: a bare stream opened as the player opens its own waited %.0f ms at most between two "
                "callbacks in its first 2.5 s (a steady device: %d ms)\n",
                device_start_gap_ms(), CHUNK_MS);

    const double device_ms = device_latency_ms();
    const CallResult delay = receive_call(frames[0], seconds, Receiver().stalled_at(6000));
    std::printf("P4 output latency reported %.0f ms; queue delay by Little's law before the stall %.0f ms, "
                "over the last 2 s %.0f ms; back within 60 ms of it %.0f ms after the stall (-1: never)\n",
                device_ms, delay.pre_delay_ms, delay.post_delay_ms, delay.recover_ms);
    table("P4 one-way audio delay before the stall / (240 ms + output latency) (ms)",
          delay.pre_delay_ms + device_ms, 240 + device_ms, "<= 1.05");
    table("P4 one-way audio delay at the end, after a 300 ms stall / (240 ms + output latency) (ms)",
          delay.post_delay_ms + device_ms, 240 + device_ms, "<= 1.05");
    table("P4 time back within 60 ms of the floor after the stall / 5 s (ms; -1 never)", delay.recover_ms,
          5000, "<= 1");

    // The same three calls with the sink left idle: the test sound server keeps its speaker running
    // with a silent stream, and stopping that stream shows what a device that is slow to start
    // costs. An idle null sink renders in long blocks, so it may take up to 2 s to pull a new
    // stream's first regular block, and what arrives meanwhile is more than the floor can hold.
    // Printed beside P3, not instead of it.
    {
        QFile keeper(sound.dir() + "/keeper_pid");
        const qint64 pid = keeper.open(QIODevice::ReadOnly) ? keeper.readAll().trimmed().toLongLong() : 0;
        if (pid > 0 && ::kill(pid_t(pid), SIGTERM) == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            const double idle_gap_ms = device_start_gap_ms();
            std::uint64_t idle_played = 0, idle_sent = 0, idle_capped = 0, idle_trimmed = 0;
            for (std::size_t i = 0; i < std::size(sizes); ++i) {
                const CallResult call = receive_call(frames[i], seconds);
                idle_played += call.played;
                idle_sent += call.sent;
                idle_capped += call.capped;
                idle_trimmed += call.trimmed;
            }
            std::printf(
                "P3 with the sink left idle: %llu of %llu blocks played or queued; dropped by the cap %llu, "
                "by the delay trim %llu; a bare stream there waited %.0f ms at most between two "
                "callbacks in its first 2.5 s\n",
                (unsigned long long)idle_played, (unsigned long long)idle_sent,
                (unsigned long long)idle_capped, (unsigned long long)idle_trimmed, idle_gap_ms);
            table("P3 audio blocks played or queued / sent, with the sink left idle (blocks)",
                  double(idle_played), double(idle_sent), "-");
        } else {
            std::printf(
                "P3 with the sink left idle: not measured, the sound server's silent stream was not found\n");
        }
    }

    idle_figures();

    if (long_seconds > 90) {
        const CallResult call = receive_call(frames[0], long_seconds);
        const double per_min =
            (call.rss_end_kib - call.rss_first_min_kib) / (double(long_seconds - 61) / 60.0);
        std::printf("P7 %d s call: RSS %.0f KiB after a minute, %.0f KiB at the end\n", long_seconds,
                    call.rss_first_min_kib, call.rss_end_kib);
        table("P7 call RSS growth after the first minute / 100 (kB per minute)", per_min, 100, "< 1");
    }
    sound.stop();
    return 0;
}
