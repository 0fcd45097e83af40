// What a hostile peer can do to a window in a call, measured on real loopback. For each probe a
// raw peer calls the window, the call is accepted through the prompt, the probe's packets go
// out, and the benchmark records the GUI thread's longest stall and total frozen time (a 10 ms
// timer's lateness), the process's peak memory growth and how the call ended.
// Each probe runs in a child process of its own (this program with --probe NAME): a crash or an
// exception ends that probe only, the memory high-water mark is the probe's, and a child that
// stops answering is killed at the wall-clock cap or the memory cap.
// Usage: bench_hostile_peer [-v] [--big] [--cap SECONDS] [--rss-cap-gb N] [PROBE...]
//   --big   the chat and nickname probes at 1 GiB and 256 MiB instead of 64 MiB each
//   --cap   wall-clock cap of one probe, default 90 s; --rss-cap-gb: memory cap, default 8 GB
//   -v      keeps the windows' log lines and the children's standard error
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/audio_format.h"
#include "helpers/jpeg_bombs.h"
#include "net/socket_listener.h"
#include "support/call_harness.h"
#include "support/event_wait.h"
#include "support/media_fixture.h"
#include "support/test_env.h"
#include "ui/video_widget.h"

namespace {

using Clock = std::chrono::steady_clock;
using glw::test::spin;
using glw::test::wait_until;

constexpr int PERIOD_MS = 10;
constexpr qint64 PERIOD_NS = PERIOD_MS * 1000000LL;
// Handled means: the call ended, or every byte was taken off the socket (the peer's send
// completed) and the timer then ran on time (never a whole period late) for this long.
constexpr int SETTLE_MS = 2000;
constexpr int IDLE_MS = 2000;
constexpr int RANDOM_LOOK_MS = 5000;
constexpr int SETUP_CAP_MS = 45000;
constexpr int HANG_UP_WAIT_MS = 5000;
constexpr int AFTER_CALL_MS = 3000;
constexpr int REAL_CALLER_WAIT_MS = 5000;
constexpr qsizetype MIB = 1 << 20;
// Every protocol line from a child starts with this; anything else is the window's own output.
constexpr const char* MARK = "@@ ";

qint64 now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double ms(qint64 ns) {
    return double(ns) / 1e6;
}

// Kernel figures of one process, in KiB; -1 when absent (a process already gone).
long proc_status_kib(const std::string& path, const char* key) {
    std::ifstream status(path);
    std::string word;
    while (status >> word) {
        if (word == key) {
            long kib = -1;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// --- the child: one probe against one window ----------------------------------------------

FILE* g_out = stdout;

void say(const QString& line) {
    std::fprintf(g_out, "%s%s\n", MARK, qPrintable(line));
    std::fflush(g_out);
}

// The 10 ms timer on the GUI thread. Its figures are atomics because the reporter thread copies
// them to the parent, which still has them if the GUI thread never comes back.
class StallMeter {
public:
    explicit StallMeter(std::function<QString()> status)
        : _status(std::move(status)) {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(PERIOD_MS);
        QObject::connect(&_timer, &QTimer::timeout, [this] { tick(); });
        last_tick = now_ns();
        _timer.start();
    }
    void begin() {
        longest = 0;
        frozen = 0;
        last_late = now_ns();
    }
    QString status() {
        std::lock_guard guard(_status_lock);
        return _status_text;
    }

    std::atomic<qint64> last_tick{0};
    std::atomic<qint64> last_late{0}; // the end of the last interval a whole period late
    std::atomic<qint64> longest{0};
    // Lateness summed over the intervals that missed at least a whole period.
    std::atomic<qint64> frozen{0};

private:
    void tick() {
        const qint64 t = now_ns();
        const qint64 late = (t - last_tick) - PERIOD_NS;
        last_tick = t;
        if (late > longest) longest = late;
        if (late >= PERIOD_NS) {
            frozen += late;
            last_late = t;
        }
        QString text = _status();
        std::lock_guard guard(_status_lock);
        _status_text = std::move(text);
    }

    QTimer _timer;
    std::function<QString()> _status;
    std::mutex _status_lock;
    QString _status_text;
};

bool reset_high_water_mark() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

long own_hwm_kib() {
    return proc_status_kib("/proc/self/status", "VmHWM:");
}

// CPU time of the whole process, every thread's (the frame decoder's too), in seconds.
double own_cpu_s() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// What the peer sends: each block `repeat` times in a row, so a 1 GiB payload need not sit in
// this process's memory (which the probe would otherwise be charged with).
struct Block {
    QByteArray bytes;
    qint64 repeat = 1;
    int pause_before_ms = 0; // so that the window has taken what came before
    int interval_ms = 0;     // between repeats: a peer's frame rate
};

struct Plan {
    std::vector<Block> blocks;
    int packets = 0; // packets in the probe, for the notes
    int look_ms = 0; // instead of settling: look after this long
    QStringList notes;
    // A good frame of this colour goes out after the probe's own packets: whether and when the
    // view shows it, and what the process burns after the hang-up.
    std::optional<QColor> good_frame;
    // The window records the call while the probe runs, and Stop is pressed once the peer's
    // send is done: the stop, the files' completion and their size are measured too.
    bool record = false;
};

QByteArray be32(quint32 v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(b, 4);
}

QByteArray header(DataPacketType type, qint64 length) {
    return QByteArray(1, char(type)) + be32(quint32(length));
}

QByteArray encode(const cv::Mat& image, const char* ext, const std::vector<int>& params) {
    std::vector<uchar> out;
    if (!cv::imencode(ext, image, out, params)) return {};
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

// A small real JPEG whose frame header (SOF0, or SOF2 when progressive) claims width × height.
QByteArray fake_jpeg(int width, int height, bool progressive) {
    cv::Mat image(68, 68, CV_8UC3);
    cv::randu(image, cv::Scalar::all(60), cv::Scalar::all(200));
    cv::GaussianBlur(image, image, cv::Size(7, 7), 0);
    QByteArray jpeg = encode(
        image, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 85, cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
    const auto byte = [&](qsizetype i) { return quint8(jpeg[i]); };
    const quint8 wanted = progressive ? 0xC2 : 0xC0;
    for (qsizetype i = 2; i + 9 < jpeg.size() && byte(i) == 0xFF;) {
        const quint8 marker = byte(i + 1);
        if (marker == wanted) {
            // Segment length (2), precision (1), then height and width, big-endian.
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width);
            return jpeg;
        }
        i += 2 + (qsizetype(byte(i + 2)) << 8 | byte(i + 3));
    }
    return {};
}

// An ordinary camera-like frame: gradients and shapes, about 12 KB at the program's quality.
QByteArray camera_frame() {
    cv::Mat image(360, 480, CV_8UC3);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x / 2), uchar(y * 2 / 3), uchar((x + y) / 4));
    cv::circle(image, {160, 180}, 70, {20, 200, 240}, cv::FILLED);
    cv::rectangle(image, {280, 60}, {440, 300}, {200, 40, 90}, cv::FILLED);
    cv::putText(image, "hostile peer", {40, 330}, cv::FONT_HERSHEY_SIMPLEX, 1.2, {255, 255, 255}, 2);
    return encode(image, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 55});
}

QByteArray media_packet(const QByteArray& payload) {
    return header(DataPacketType::MEDIA, payload.size()) + payload;
}

QString kib_text(qint64 bytes) {
    return bytes < 10 * 1024 ? QStringLiteral("%1 bytes").arg(bytes)
                             : QStringLiteral("%1 KB").arg(double(bytes) / 1024, 0, 'f', 1);
}

// One big packet of a single repeated byte, sent a MiB at a time.
Plan big_packet(DataPacketType type, qint64 bytes, char fill) {
    Plan p;
    p.blocks.push_back({header(type, bytes)});
    p.blocks.push_back({QByteArray(MIB, fill), bytes / MIB});
    p.packets = 1;
    return p;
}

// Chat a peer floods at line rate: many big one-word messages, or one message that is all
// paragraph separators.
std::optional<Plan> chat_flood_plan(const QString& name) {
    Plan p;
    const auto many = [&p](qint64 size, int count) {
        p.blocks.push_back({header(DataPacketType::CHAT, size) + QByteArray(size, 'w'), count});
        p.packets = count;
        p.notes << QStringLiteral("%1 messages of %2 bytes, %3 MB in all")
                       .arg(count)
                       .arg(size)
                       .arg(double(count) * double(size + HEADER_SIZE) / MIB, 0, 'f', 0);
    };
    if (name == "chatflood") {
        many(MAX_CHAT_PAYLOAD, 2000);
        return p;
    }
    if (name == "chat100k") {
        many(100000, 20000);
        return p;
    }
    if (name == "u2029") {
        const QByteArray text = QString(349525, QChar(0x2029)).toUtf8();
        p.blocks.push_back({header(DataPacketType::CHAT, text.size()) + text});
        p.packets = 1;
        p.notes << QStringLiteral("one message of 349,525 U+2029, %1 bytes").arg(text.size());
        return p;
    }
    return std::nullopt;
}

std::optional<Plan> plan_for(const QString& name, bool big) {
    Plan p;
    if (std::optional<Plan> chat = chat_flood_plan(name)) return chat;
    if (name == "idle") {
        p.look_ms = IDLE_MS;
        return p;
    }
    if (name == "jpeg16k" || name == "jpeg30k" || name == "progressive16k" || name == "four16k") {
        const int side = name == "jpeg30k" ? 30000 : 16384;
        const QByteArray jpeg = fake_jpeg(side, side, name == "progressive16k");
        if (jpeg.isEmpty()) return std::nullopt;
        QByteArray payload;
        for (int i = 0; i < (name == "four16k" ? 4 : 1); ++i)
            append_media_chunk(payload, VIDEO_TAG, jpeg);
        p.blocks.push_back({media_packet(payload)});
        p.packets = 1;
        p.notes << QStringLiteral("each frame %1, packet %2")
                       .arg(kib_text(jpeg.size()), kib_text(payload.size()));
        return p;
    }
    if (name == "png16k") {
        QByteArray png;
        {
            const cv::Mat image(16000, 16000, CV_8UC3, cv::Scalar(40, 120, 200));
            png = encode(image, ".png", {cv::IMWRITE_PNG_COMPRESSION, 9});
        }
        if (png.isEmpty()) return std::nullopt;
        QByteArray payload;
        append_media_chunk(payload, VIDEO_TAG, png);
        p.blocks.push_back({media_packet(payload)});
        p.packets = 1;
        p.notes << QStringLiteral("PNG of %1").arg(kib_text(png.size()));
        return p;
    }
    if (name == "chat") return big_packet(DataPacketType::CHAT, (big ? 1024 : 64) * MIB, 'a');
    if (name == "nickname") return big_packet(DataPacketType::NICKNAME, (big ? 256 : 64) * MIB, 'x');
    if (name == "nicks-chats") {
        constexpr int NAMES = 5, CHATS = 2000;
        QByteArray bytes;
        for (int i = 0; i < NAMES; ++i)
            bytes += header(DataPacketType::NICKNAME, 1000000) + QByteArray(1000000, char('m' + i));
        for (int i = 0; i < CHATS; ++i) {
            const QByteArray text = QByteArray::number(i).rightJustified(10, '.');
            bytes += header(DataPacketType::CHAT, text.size()) + text;
        }
        p.blocks.push_back({bytes});
        p.packets = NAMES + CHATS;
        return p;
    }
    if (name == "audio200k" || name == "audio1m") {
        const bool many = name == "audio1m";
        const int count = many ? 1000000 : 200000;
        const QByteArray one = glw::test::chunk(AUDIO_TAG, QByteArray(many ? 3 : 1, '\x01'));
        const QByteArray payload = one.repeated(count);
        p.blocks.push_back({media_packet(payload)});
        p.packets = 1;
        p.notes << QStringLiteral("packet %1").arg(kib_text(payload.size()));
        return p;
    }
    if (name == "random") {
        std::mt19937 random(20240611);
        QByteArray noise(256 * 1024, Qt::Uninitialized);
        for (char& c : noise)
            c = char(random() & 0xFF);
        p.blocks.push_back({noise});
        p.look_ms = RANDOM_LOOK_MS;
        const PacketHeader first = decode_header(noise.constData());
        p.notes << QStringLiteral("the first header the reader sees: type %1, claimed length %2 bytes")
                       .arg(first.type)
                       .arg(first.length);
        return p;
    }
    if (name == "scanbomb") {
        // 30,000 scans that carry nothing, over a 4096 x 4096 progressive frame: about 300 KB.
        constexpr int SCANS = 30000;
        const QByteArray bomb =
            glw::test::scan_bomb(glw::test::jpeg_frame(4096, 4096, Qt::gray, true), SCANS);
        if (bomb.isEmpty()) return std::nullopt;
        QByteArray payload;
        append_media_chunk(payload, VIDEO_TAG, bomb);
        p.good_frame = QColor(20, 200, 60);
        QByteArray good;
        append_media_chunk(good, VIDEO_TAG, glw::test::jpeg_frame(480, 360, *p.good_frame));
        // The good frame a second later: sent at once, it would replace the bomb before its decode.
        p.blocks.push_back({media_packet(payload)});
        p.blocks.push_back({media_packet(good), 1, 1000});
        p.packets = 2;
        p.look_ms = 5000;
        p.notes << QStringLiteral("the bomb %1 (%2 scans), a second later a good 480 x 360 frame")
                       .arg(kib_text(bomb.size()))
                       .arg(SCANS);
        return p;
    }
    if (name == "frames500") {
        constexpr int FRAMES = 500;
        const QByteArray frame = camera_frame();
        QByteArray payload;
        append_media_chunk(payload, VIDEO_TAG, frame);
        p.blocks.push_back({media_packet(payload), FRAMES});
        p.packets = FRAMES;
        p.notes << QStringLiteral("frame %1, %2 in all")
                       .arg(kib_text(frame.size()),
                            kib_text(qint64(FRAMES) * (payload.size() + HEADER_SIZE)));
        return p;
    }
    if (name == "record4k") {
        // A camera-like picture blown up to 4096 x 4096 with grain, so the encoder has real work.
        cv::Mat small(360, 480, CV_8UC3);
        for (int y = 0; y < small.rows; ++y)
            for (int x = 0; x < small.cols; ++x)
                small.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x / 2), uchar(y * 2 / 3), uchar((x + y) / 4));
        cv::circle(small, {160, 180}, 70, {20, 200, 240}, cv::FILLED);
        cv::Mat big;
        cv::resize(small, big, {4096, 4096}, 0, 0, cv::INTER_LINEAR);
        cv::Mat grain(big.size(), big.type());
        cv::randu(grain, cv::Scalar::all(0), cv::Scalar::all(96));
        big += grain;
        const QByteArray jpeg = encode(big, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 55});
        if (jpeg.isEmpty()) return std::nullopt;
        std::vector<float> tone(FRAMES_PER_CHUNK);
        for (int i = 0; i < FRAMES_PER_CHUNK; ++i)
            tone[std::size_t(i)] = 0.3f * float(std::sin(2 * M_PI * 440 * i / SAMPLE_RATE));
        QByteArray payload;
        append_media_chunk(payload, AUDIO_TAG,
                           QByteArray(reinterpret_cast<const char*>(tone.data()), CHUNK_BYTES));
        append_media_chunk(payload, VIDEO_TAG, jpeg);
        // 15 a second for 3 s, each with a chunk of sound, as the peer's sender paces them.
        constexpr int FRAMES = 45;
        Block frames{media_packet(payload), FRAMES};
        frames.interval_ms = 1000 / 15;
        p.blocks.push_back(frames);
        p.packets = FRAMES;
        p.record = true;
        p.notes << QStringLiteral("%1 frames of 4096 x 4096 (%2 each) at 15 a second, recorded, then Stop")
                       .arg(FRAMES)
                       .arg(kib_text(jpeg.size()));
        return p;
    }
    return std::nullopt;
}

// The peer's two directions: one thread writes the probe, one reads (and drops) whatever the
// window sends, so that its media sender never blocks on us.
class Peer {
public:
    explicit Peer(int port)
        : raw(port) {}
    ~Peer() { hang_up(); }

    void start_draining() {
        _drain = std::thread([this] {
            char buffer[65536];
            while (sockets::recv_some(raw.fd, buffer, sizeof buffer) > 0) {
            }
        });
    }
    void send(const std::vector<Block>& blocks) {
        _send = std::thread([this, &blocks] {
            try {
                for (const Block& b : blocks) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(b.pause_before_ms));
                    for (qint64 i = 0; i < b.repeat; ++i) {
                        if (i > 0 && b.interval_ms > 0)
                            std::this_thread::sleep_for(std::chrono::milliseconds(b.interval_ms));
                        glw::test::write_all(raw.fd, b.bytes);
                        sent += b.bytes.size();
                    }
                }
            } catch (const std::exception&) {
                failed = true;
            }
            done_ns = now_ns();
            sending_done = true;
        });
    }
    void hang_up() {
        if (raw.fd == sockets::INVALID_HANDLE) return;
        sockets::shutdown_both(raw.fd);
        if (_send.joinable()) _send.join();
        if (_drain.joinable()) _drain.join();
        raw.close();
    }

    glw::test::RawPeer raw;
    std::atomic<bool> sending_done{false};
    std::atomic<bool> failed{false};
    std::atomic<qint64> sent{0};
    std::atomic<qint64> done_ns{0};

private:
    std::thread _send;
    std::thread _drain;
};

// Whether an ordinary caller gets the prompt after a probe: "after N s", or why not.
QString real_caller_rings(Gloamwire& w) {
    const qint64 begin = now_ns();
    glw::test::RawPeer caller(w.server_port);
    if (!caller.connected || !caller.send_packet(3, "Real caller"))
        return QStringLiteral("no: could not connect");
    const bool rang =
        wait_until([&] { return glw::test::prompt_button(w, "Accept") != nullptr; }, REAL_CALLER_WAIT_MS);
    const double s = double(now_ns() - begin) / 1e9;
    return rang ? QStringLiteral("yes, after %1 s").arg(s, 0, 'f', 2)
                : QStringLiteral("no, not within %1 s").arg(REAL_CALLER_WAIT_MS / 1000);
}

QString plain(const QString& status) {
    QString s = status;
    if (s.startsWith(QLatin1String("Status: "))) s.remove(0, 8);
    return s.simplified();
}

[[noreturn]] void child_fails(const QString& why) {
    say(QStringLiteral("error %1").arg(why));
    std::_Exit(2);
}

int run_probe(const QString& name, bool big, int cap_s) {
    std::optional<Plan> made = plan_for(name, big);
    if (!made) child_fails(QStringLiteral("no probe \"%1\" (or its data could not be made)").arg(name));
    const Plan plan = std::move(*made);

    std::unique_ptr<Gloamwire> w;
    StallMeter meter([&w] { return w ? w->status_label->text() : QString(); });
    say(QStringLiteral("phase window"));
    w = glw::test::make_window(glw::test::free_port(), QStringLiteral("Bench"));
    if (!w) child_fails(QStringLiteral("the window did not start listening"));

    say(QStringLiteral("phase ring"));
    Peer peer(w->server_port);
    if (!peer.raw.connected || !peer.raw.send_packet(3, "Hostile"))
        child_fails(QStringLiteral("the raw peer could not call"));
    if (!wait_until([&] { return glw::test::prompt_button(*w, "Accept") != nullptr; }, 10000))
        child_fails(QStringLiteral("the call did not ring"));
    glw::test::prompt_button(*w, "Accept")->click();
    if (!wait_until(
            [&] { return w->peer_nickname == QLatin1String("Hostile") && w->disconnect_button->isEnabled(); },
            10000))
        child_fails(QStringLiteral("the call did not become active"));
    peer.start_draining();
    // No merge: the recording's own files stay, to be measured.
    QTemporaryDir no_programs;
    if (plan.record) {
        qputenv("PATH", no_programs.path().toLocal8Bit());
        if (!wait_until([&] { return w->record_button->isEnabled(); }, 10000))
            child_fails(QStringLiteral("the Record button was not enabled"));
        w->record_button->click();
    }
    spin(500); // a span: the call's and the recording's start-up is left out of the figures

    const bool reset = reset_high_water_mark();
    const long hwm_begin = own_hwm_kib();
    const int lines_begin = w->chat_history->document()->blockCount();
    qint64 total_bytes = 0;
    for (const Block& b : plan.blocks)
        total_bytes += b.bytes.size() * b.repeat;
    say(QStringLiteral("begin %1 %2 %3 %4").arg(hwm_begin).arg(reset ? 1 : 0).arg(now_ns()).arg(total_bytes));
    std::atomic<bool> reporting{true};
    std::thread reporter([&] {
        while (reporting) {
            say(QStringLiteral("tick %1 %2 %3 %4 %5 %6\t%7")
                    .arg(meter.last_tick.load())
                    .arg(meter.longest.load())
                    .arg(meter.frozen.load())
                    .arg(own_hwm_kib())
                    .arg(peer.sent.load())
                    .arg(peer.sending_done ? 1 : 0)
                    .arg(plain(meter.status())));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    // Looked at a few times a second, not on every pass: a grab of the view costs the GUI thread.
    qint64 shown_ns = 0;
    QTimer look;
    if (plan.good_frame) {
        QObject::connect(&look, &QTimer::timeout, [&] {
            const QColor c = glw::test::centre_of(w->video_display);
            const QColor& want = *plan.good_frame;
            if (shown_ns == 0 && std::abs(c.red() - want.red()) < 30 &&
                std::abs(c.green() - want.green()) < 30 && std::abs(c.blue() - want.blue()) < 30)
                shown_ns = now_ns();
        });
        look.start(100);
    }
    const double cpu_begin = own_cpu_s();
    meter.begin();
    peer.send(plan.blocks);
    // The child's own limit comes a little before the parent's kill, so a window that still
    // answers reports its state itself.
    const qint64 limit_ms = std::max(5000LL, cap_s * 1000LL - 3000);
    const qint64 begin_ns = now_ns();
    qint64 ended_ns = 0;
    // The status, not the reader's signals: a call the window gave up on is handled.
    const auto call_active = [&] {
        const QString s = w->status_label->text();
        return s.contains(QLatin1String("Call active")) ||
               (plan.record &&
                (s.contains(QLatin1String("Recording")) || s.contains(QLatin1String("recording"))));
    };
    qint64 stop_ns = 0, saved_ns = 0;
    const auto recording_done = [&] {
        if (!peer.sending_done) return false;
        if (stop_ns == 0) {
            // Pressed from inside the event loop, as a user's click is.
            stop_ns = now_ns();
            w->record_button->click();
        }
        const QString s = w->status_label->text();
        if (saved_ns == 0 &&
            (s.contains(QLatin1String("Recording saved")) || s.contains(QLatin1String("Recording stopped")) ||
             s.contains(QLatin1String("❌"))))
            saved_ns = now_ns();
        return saved_ns != 0 &&
               now_ns() - std::max(meter.last_late.load(), saved_ns) >= SETTLE_MS * 1000000LL;
    };
    const bool done = wait_until(
        [&] {
            if (plan.record && (GloamwireTestAccess::is_recording(*w) || stop_ns != 0))
                return recording_done();
            if (!call_active()) {
                ended_ns = now_ns();
                return true;
            }
            if (!peer.sending_done) return false;
            const qint64 sent_ns = peer.done_ns;
            if (plan.look_ms > 0) return now_ns() - sent_ns >= plan.look_ms * 1000000LL;
            return now_ns() - std::max(meter.last_late.load(), sent_ns) >= SETTLE_MS * 1000000LL;
        },
        limit_ms);
    const qint64 longest = meter.longest, frozen = meter.frozen;
    const long hwm_end = own_hwm_kib();
    const double cpu_probe = own_cpu_s() - cpu_begin;
    look.stop();
    const QString status = plain(w->status_label->text());
    reporting = false;
    reporter.join();

    QStringList notes = plan.notes;
    if (ended_ns != 0)
        notes << QStringLiteral("the call ended %1 s in, after %2 of %3 MB were sent")
                     .arg(double(ended_ns - begin_ns) / 1e9, 0, 'f', 2)
                     .arg(double(peer.sent) / MIB, 0, 'f', 1)
                     .arg(double(total_bytes) / MIB, 0, 'f', 1);
    else if (peer.sending_done && total_bytes > 0)
        notes << QStringLiteral("the peer's send of all %1 packets (%2) completed after %3 s")
                     .arg(plan.packets)
                     .arg(kib_text(total_bytes))
                     .arg(double(peer.done_ns - begin_ns) / 1e9, 0, 'f', 2);
    if (plan.record) {
        if (stop_ns != 0)
            notes << (saved_ns != 0
                          ? QStringLiteral("Stop pressed %1 s in; the files were complete %2 s later")
                                .arg(double(stop_ns - begin_ns) / 1e9, 0, 'f', 2)
                                .arg(double(saved_ns - stop_ns) / 1e9, 0, 'f', 2)
                          : QStringLiteral("Stop pressed %1 s in; the files were not complete")
                                .arg(double(stop_ns - begin_ns) / 1e9, 0, 'f', 2));
        else
            notes << QStringLiteral("Stop was never pressed");
        for (const QFileInfo& f : QDir::home().entryInfoList({"GLW_Recording_*"}, QDir::Files, QDir::Name)) {
            QString what =
                QStringLiteral("%1: %2 MB").arg(f.fileName()).arg(double(f.size()) / MIB, 0, 'f', 1);
            if (f.suffix() == QLatin1String("avi")) {
                cv::VideoCapture avi(f.filePath().toStdString(), cv::CAP_FFMPEG);
                if (avi.isOpened())
                    what += QStringLiteral(", %1 x %2, %3 frames")
                                .arg(avi.get(cv::CAP_PROP_FRAME_WIDTH))
                                .arg(avi.get(cv::CAP_PROP_FRAME_HEIGHT))
                                .arg(avi.get(cv::CAP_PROP_FRAME_COUNT));
            }
            notes << what;
        }
    }
    if (plan.packets > 0 && (name.startsWith("chat") || name.startsWith("nick") || name == "u2029"))
        notes << QStringLiteral("chat history: %1 new lines, %2 characters in all; peer name %3 characters")
                     .arg(w->chat_history->document()->blockCount() - lines_begin)
                     .arg(w->chat_history->document()->characterCount())
                     .arg(w->peer_nickname.size());
    notes << QStringLiteral("the process used %1 CPU s in the probe's %2 s")
                 .arg(cpu_probe, 0, 'f', 2)
                 .arg(double(now_ns() - begin_ns) / 1e9, 0, 'f', 2);
    if (plan.good_frame)
        notes << (shown_ns != 0
                      ? QStringLiteral("the good frame was shown %1 s after the peer's send completed")
                            .arg(double(shown_ns - peer.done_ns) / 1e9, 0, 'f', 2)
                      : QStringLiteral("the good frame was never shown"));
    if (!peer.sending_done || peer.failed)
        notes << QStringLiteral("the peer %1 after sending %2 MB")
                     .arg(peer.failed ? "could not send on" : "was still sending")
                     .arg(double(peer.sent) / MIB, 0, 'f', 1);
    for (const QString& n : notes)
        say(QStringLiteral("note %1").arg(n));
    say(QStringLiteral("result %1 %2 %3 %4\t%5")
            .arg(longest)
            .arg(frozen)
            .arg(done ? 0 : 1)
            .arg(hwm_end - hwm_begin)
            .arg(status));

    // The peer hangs up; the window should notice and go back to listening.
    if (ended_ns != 0) {
        peer.hang_up();
        say(QStringLiteral("after 2\t%1").arg(plain(w->status_label->text())));
    } else {
        peer.hang_up();
        const QString before = w->status_label->text();
        const bool noticed = wait_until([&] { return w->status_label->text() != before; }, HANG_UP_WAIT_MS);
        say(QStringLiteral("after %1\t%2").arg(noticed ? 1 : 0).arg(plain(w->status_label->text())));
    }
    if (plan.good_frame) {
        // Work the call left behind (a decode still running) shows as CPU time with no call.
        const double cpu_hung_up = own_cpu_s();
        spin(AFTER_CALL_MS);
        say(QStringLiteral("note the process used %1 CPU s in the %2 s after the hang-up")
                .arg(own_cpu_s() - cpu_hung_up, 0, 'f', 2)
                .arg(AFTER_CALL_MS / 1000));
    }
    say(QStringLiteral("rang %1").arg(real_caller_rings(*w)));
    // Tearing the window down is not what is measured, and may itself take long after a probe.
    std::_Exit(0);
}

// --- ring probes: callers that try to hold the one ring slot --------------------------------

// A blocking connection from a chosen loopback address, so callers can differ by address as
// machines do; -1 when it could not connect.
int dial_from(const char* source_ip, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_ip, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool closed_by_far_end(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c[256];
    return ::recv(fd, c, sizeof c, MSG_DONTWAIT) <= 0;
}

constexpr int RING_PROBE_MS = 20000;
constexpr int REAL_CALL_EVERY_MS = 3000;

// One hostile pattern from 127.0.0.1 for RING_PROBE_MS, while every few seconds a real caller
// from an address of its own dials: whether it rings or is shown waiting within a second.
int run_ring_probe(const QString& name) {
    std::unique_ptr<Gloamwire> w;
    StallMeter meter([&w] { return w ? w->status_label->text() : QString(); });
    say(QStringLiteral("phase window"));
    w = glw::test::make_window(glw::test::free_port(), QStringLiteral("Bench"));
    if (!w) child_fails(QStringLiteral("the window did not start listening"));
    const int port = w->server_port;
    spin(300); // a span: the window's start-up work is left out of the figures
    const bool reset = reset_high_water_mark();
    const long hwm_begin = own_hwm_kib();
    say(QStringLiteral("begin %1 %2 %3 0").arg(hwm_begin).arg(reset ? 1 : 0).arg(now_ns()));
    std::atomic<bool> reporting{true};
    std::thread reporter([&] {
        while (reporting) {
            say(QStringLiteral("tick %1 %2 %3 %4 0 0\t%5")
                    .arg(meter.last_tick.load())
                    .arg(meter.longest.load())
                    .arg(meter.frozen.load())
                    .arg(own_hwm_kib())
                    .arg(plain(meter.status())));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    std::atomic<bool> attacking{true};
    std::atomic<long> connections{0};
    std::thread attacker([&] {
        QByteArray nick = glw::test::packet_bytes(3, "Pest");
        if (name == "dribble") {
            // 100 connections, each sending the next byte of its nickname every 3 s and
            // reconnecting as soon as it is closed.
            struct Dribbler {
                int fd = -1;
                int sent = 0;
                qint64 next_ns = 0;
            };
            std::vector<Dribbler> all(100);
            while (attacking) {
                const qint64 t = now_ns();
                for (Dribbler& d : all) {
                    if (d.fd >= 0 && closed_by_far_end(d.fd)) {
                        ::close(d.fd);
                        d.fd = -1;
                    }
                    if (d.fd < 0) {
                        d.fd = dial_from("127.0.0.1", port);
                        d.sent = 0;
                        d.next_ns = t;
                        ++connections;
                    }
                    if (d.fd >= 0 && t >= d.next_ns && d.sent < nick.size()) {
                        ::send(d.fd, nick.constData() + d.sent, 1, MSG_NOSIGNAL);
                        ++d.sent;
                        d.next_ns = t + 3000000000LL;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            for (Dribbler& d : all)
                if (d.fd >= 0) ::close(d.fd);
        } else if (name == "redial") {
            // Rings, and rings again the moment it is turned away.
            while (attacking) {
                const int fd = dial_from("127.0.0.1", port);
                if (fd < 0) continue;
                ++connections;
                ::send(fd, nick.constData(), size_t(nick.size()), MSG_NOSIGNAL);
                while (attacking && !closed_by_far_end(fd))
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ::close(fd);
            }
        } else {
            // One byte and gone, as fast as connections can be made.
            while (attacking) {
                const int fd = dial_from("127.0.0.1", port);
                if (fd < 0) continue;
                ++connections;
                ::send(fd, "\x03", 1, MSG_NOSIGNAL);
                ::close(fd);
            }
        }
    });

    // The user declines every ring of the pest at once; a real caller is counted and declined.
    int real_calls = 0, real_seen = 0;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        QMessageBox* prompt = GloamwireTestAccess::incoming_prompt(*w);
        if (prompt && prompt->text().contains("Pest")) glw::test::prompt_button(*w, "Decline")->click();
    });
    answer.start(20);
    const qint64 begin_ns = now_ns();
    meter.begin();
    const double cpu_begin = own_cpu_s();
    std::vector<int> real_fds;
    while (now_ns() - begin_ns < RING_PROBE_MS * 1000000LL) {
        spin(REAL_CALL_EVERY_MS);
        const QString from = QStringLiteral("127.0.1.%1").arg(++real_calls);
        const int fd = dial_from(from.toLatin1().constData(), port);
        if (fd < 0) continue;
        real_fds.push_back(fd);
        const QByteArray real = glw::test::packet_bytes(3, "Real");
        ::send(fd, real.constData(), size_t(real.size()), MSG_NOSIGNAL);
        const bool seen = wait_until(
            [&] {
                QMessageBox* prompt = GloamwireTestAccess::incoming_prompt(*w);
                return prompt && (prompt->text().contains(from) || prompt->informativeText().contains(from));
            },
            1000);
        if (seen) ++real_seen;
        if (QMessageBox* prompt = GloamwireTestAccess::incoming_prompt(*w);
            prompt && prompt->text().contains(from))
            glw::test::prompt_button(*w, "Decline")->click();
    }
    attacking = false;
    attacker.join();
    const qint64 longest = meter.longest, frozen = meter.frozen;
    const long hwm_end = own_hwm_kib();
    const double cpu_probe = own_cpu_s() - cpu_begin;
    reporting = false;
    reporter.join();
    spin(500); // a span in which the prompts still ringing are declined before the sockets close
    answer.stop();
    for (const int fd : real_fds)
        ::close(fd);
    say(QStringLiteral("note %1 hostile connections in %2 s; the process used %3 CPU s")
            .arg(connections.load())
            .arg(RING_PROBE_MS / 1000)
            .arg(cpu_probe, 0, 'f', 2));
    say(QStringLiteral("note real callers during the probe: %1 of %2 rang or were shown waiting within 1 s")
            .arg(real_seen)
            .arg(real_calls));
    say(QStringLiteral("result %1 %2 0 %3\t%4")
            .arg(longest)
            .arg(frozen)
            .arg(hwm_end - hwm_begin)
            .arg(plain(w->status_label->text())));
    say(QStringLiteral("after 1\t%1").arg(plain(w->status_label->text())));
    // Afterwards, from an address of its own as a real caller's is.
    const qint64 rang_begin = now_ns();
    const int fd = dial_from("127.0.2.1", port);
    const QByteArray real = glw::test::packet_bytes(3, "After");
    if (fd >= 0) ::send(fd, real.constData(), size_t(real.size()), MSG_NOSIGNAL);
    const bool rang = fd >= 0 && wait_until(
                                     [&] {
                                         QMessageBox* p = GloamwireTestAccess::incoming_prompt(*w);
                                         return p && p->text().contains("127.0.2.1");
                                     },
                                     REAL_CALLER_WAIT_MS);
    say(QStringLiteral("rang %1").arg(
        rang ? QStringLiteral("yes, after %1 s").arg(double(now_ns() - rang_begin) / 1e9, 0, 'f', 2)
             : QStringLiteral("no, not within %1 s").arg(REAL_CALLER_WAIT_MS / 1000)));
    std::_Exit(0);
}

int child_main(int argc, char** argv, const QString& name, bool big, bool verbose, int cap_s) {
    glw::test::isolate_environment();
    // The window's log lines go to stdout; the protocol keeps it to itself.
    g_out = fdopen(::dup(STDOUT_FILENO), "w");
    if (!verbose) {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName(ORG_NAME);
    try {
        if (name == "dribble" || name == "redial" || name == "byteflood") return run_ring_probe(name);
        return run_probe(name, big, cap_s);
    } catch (const std::exception& e) {
        // What the program's own guard would put in its fatal-error dialog.
        int failed = 0;
        char* type = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &failed);
        say(QStringLiteral("exception %1 escaped the event loop: %2")
                .arg(QString::fromUtf8(failed == 0 ? type : typeid(e).name()), QString::fromUtf8(e.what())));
        std::free(type);
        std::_Exit(4);
    }
}

// --- the parent: one child a probe --------------------------------------------------------

struct Probe {
    const char* name;
    QString title;
};

struct Outcome {
    QString title;
    qint64 longest_ns = 0;
    qint64 frozen_ns = 0;
    bool at_least = false; // a cap was hit: the real figures are larger
    long rss_growth_kib = -1;
    QString ended;
    QStringList notes;
    bool reset = false;
};

struct Options {
    bool big = false;
    bool verbose = false;
    // Long enough for the 2000 chat lines under 1 MB names to land here; the whole run stays
    // within a few minutes.
    int cap_s = 90;
    long rss_cap_kib = 8L << 20;
    QStringList only;
};

QString signal_text(int sig) {
    return QStringLiteral("%1 (%2)")
        .arg(QString::fromUtf8(sigabbrev_np(sig) ? sigabbrev_np(sig) : "?"))
        .arg(sig);
}

QStringList stderr_tail(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    if (f.size() > 65536) f.seek(f.size() - 65536);
    QStringList lines;
    for (const QByteArray& l : f.readAll().split('\n')) {
        const QString s = QString::fromUtf8(l).trimmed();
        // The sound and decoder noise says nothing about how the probe ended.
        if (s.isEmpty() || s.contains("alsa", Qt::CaseInsensitive) ||
            s.contains("jack", Qt::CaseInsensitive) || s.startsWith("Cannot connect to server") ||
            s.contains("JPEG") || s.contains("propagateSizeHints"))
            continue;
        lines << s;
    }
    return lines.mid(std::max<qsizetype>(0, lines.size() - 4));
}

Outcome run_child(const Probe& probe, const Options& o) {
    Outcome out;
    out.title = probe.title;
    QTemporaryDir dir(QDir::tempPath() + "/glw-hostile-XXXXXX");
    const QString err_path = dir.filePath("stderr.txt");
    int pipe_fds[2];
    if (!dir.isValid() || ::pipe(pipe_fds) != 0) {
        out.ended = QStringLiteral("could not start the child");
        return out;
    }
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string cap = std::to_string(o.cap_s);
    const std::string tmp = dir.path().toStdString();
    const std::string err = err_path.toStdString();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        if (!o.verbose) {
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
        // The child's HOME goes under this directory, which is removed even if it is killed.
        ::setenv("TMPDIR", tmp.c_str(), 1);
        std::vector<const char*> args = {exe.c_str(), "--probe", probe.name, "--cap", cap.c_str()};
        if (o.big) args.push_back("--big");
        if (o.verbose) args.push_back("-v");
        args.push_back(nullptr);
        ::execv(exe.c_str(), const_cast<char* const*>(args.data()));
        std::_Exit(127);
    }
    ::close(pipe_fds[1]);
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";

    qint64 begin_ns = 0, child_begin_ns = 0, last_tick_ns = 0;
    qint64 total_bytes = 0, sent_bytes = 0;
    bool sent_all = false;
    long hwm_begin = -1, hwm_seen = -1;
    bool have_result = false, hang_up_done = false;
    QString phase = QStringLiteral("data"), last_status, after, rang;
    QStringList child_notes;
    const qint64 start_ns = now_ns();
    QByteArray pending;
    int wait_status = 0;
    bool exited = false;
    QString killed;

    const auto handle = [&](const QString& line) {
        if (!line.startsWith(QLatin1String(MARK))) {
            if (o.verbose) std::fprintf(stderr, "%s\n", qPrintable(line));
            return;
        }
        const QString body = line.mid(int(std::strlen(MARK)));
        const QString head = body.section('\t', 0, 0);
        const QString tail = body.section('\t', 1);
        const QStringList f = head.split(' ');
        if (f[0] == "phase") {
            phase = f.value(1);
        } else if (f[0] == "begin") {
            begin_ns = now_ns();
            hwm_begin = f.value(1).toLong();
            out.reset = f.value(2) == "1";
            child_begin_ns = f.value(3).toLongLong();
            total_bytes = f.value(4).toLongLong();
            phase = QStringLiteral("probe");
        } else if (f[0] == "tick") {
            last_tick_ns = f.value(1).toLongLong();
            out.longest_ns = f.value(2).toLongLong();
            out.frozen_ns = f.value(3).toLongLong();
            hwm_seen = std::max(hwm_seen, f.value(4).toLong());
            sent_bytes = f.value(5).toLongLong();
            sent_all = f.value(6) == "1";
            last_status = tail;
        } else if (f[0] == "note") {
            child_notes << head.mid(5);
        } else if (f[0] == "result") {
            have_result = true;
            out.longest_ns = f.value(1).toLongLong();
            out.frozen_ns = f.value(2).toLongLong();
            out.at_least = f.value(3) == "1";
            out.rss_growth_kib = f.value(4).toLong();
            out.ended = tail;
            phase = QStringLiteral("hang-up");
        } else if (f[0] == "after") {
            hang_up_done = true;
            after = f.value(1) == "2"
                        ? QStringLiteral("the call had ended before the peer hung up: %1").arg(tail)
                    : f.value(1) == "1"
                        ? QStringLiteral("after the peer hung up: %1").arg(tail)
                        : QStringLiteral("the peer hung up; 5 s later the status still read: %1").arg(tail);
        } else if (f[0] == "rang") {
            rang = QStringLiteral("a real caller rang afterwards: %1").arg(body.mid(5));
        } else if (f[0] == "error" || f[0] == "exception") {
            out.ended = head.section(' ', 1, -1);
            out.notes << body;
        }
    };

    while (true) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[65536];
            const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (got > 0) pending.append(buffer, got);
            qsizetype nl;
            while ((nl = pending.indexOf('\n')) >= 0) {
                handle(QString::fromUtf8(pending.left(nl)));
                pending.remove(0, nl + 1);
            }
        }
        if (::waitpid(pid, &wait_status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        hwm_seen = std::max(hwm_seen, proc_status_kib(status_path, "VmHWM:"));
        const long rss = proc_status_kib(status_path, "VmRSS:");
        const qint64 t = now_ns();
        if (rss > o.rss_cap_kib)
            killed = QStringLiteral("killed at the memory cap of %1 GB")
                         .arg(double(o.rss_cap_kib) / (1 << 20), 0, 'f', 0);
        else if (begin_ns == 0 && t - start_ns > SETUP_CAP_MS * 1000000LL)
            killed = QStringLiteral("killed: the set-up took over %1 s").arg(SETUP_CAP_MS / 1000);
        else if (begin_ns != 0 && !have_result && t - begin_ns > o.cap_s * 1000000000LL)
            killed = QStringLiteral("killed at the %1 s cap").arg(o.cap_s);
        else if (have_result && !hang_up_done && t - begin_ns > (o.cap_s + 15) * 1000000000LL)
            killed = QStringLiteral("killed: the hang-up did not finish");
        if (!killed.isEmpty()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wait_status, 0);
            break;
        }
    }
    ::close(pipe_fds[0]);
    const qint64 end_ns = now_ns();

    if (!have_result) {
        // The last report, and the GUI thread's silence since, bound the figures from below.
        out.at_least = true;
        if (last_tick_ns > 0) {
            const qint64 ongoing = end_ns - last_tick_ns - PERIOD_NS;
            out.longest_ns = std::max(out.longest_ns, ongoing);
            if (ongoing >= PERIOD_NS) out.frozen_ns += ongoing;
        }
        if (hwm_begin >= 0 && hwm_seen >= 0) out.rss_growth_kib = hwm_seen - hwm_begin;
        QString how;
        if (!killed.isEmpty())
            how = killed;
        else if (WIFSIGNALED(wait_status))
            how = QStringLiteral("crashed: signal %1").arg(signal_text(WTERMSIG(wait_status)));
        else if (exited)
            how = QStringLiteral("exited with status %1").arg(WEXITSTATUS(wait_status));
        if (phase != QLatin1String("probe")) how += QStringLiteral(" during %1").arg(phase);
        if (out.ended.isEmpty())
            out.ended = how;
        else
            out.ended = how + QStringLiteral(": ") + out.ended;
        if (!last_status.isEmpty()) out.notes << QStringLiteral("last status seen: %1").arg(last_status);
        if (child_begin_ns != 0 && last_tick_ns != 0)
            out.notes << QStringLiteral("the GUI thread last ran %1 s into the probe, %2 s before the end")
                             .arg(double(std::max<qint64>(0, last_tick_ns - child_begin_ns)) / 1e9, 0, 'f', 1)
                             .arg(double(end_ns - last_tick_ns) / 1e9, 0, 'f', 1);
        if (total_bytes > 0)
            out.notes << QStringLiteral("%1 of %2 MB sent by then%3")
                             .arg(double(sent_bytes) / MIB, 0, 'f', 1)
                             .arg(double(total_bytes) / MIB, 0, 'f', 1)
                             .arg(sent_all ? ", the send complete" : "");
    } else if (!exited || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
        out.notes
            << (killed.isEmpty()
                    ? QStringLiteral("after the probe the process %1")
                          .arg(WIFSIGNALED(wait_status)
                                   ? "crashed: signal " + signal_text(WTERMSIG(wait_status))
                                   : QStringLiteral("exited with status %1").arg(WEXITSTATUS(wait_status)))
                    : killed);
    }
    out.notes = child_notes + out.notes;
    if (!after.isEmpty()) out.notes << after;
    if (!rang.isEmpty()) out.notes << rang;
    if (killed.isEmpty() && (!have_result || WIFSIGNALED(wait_status)))
        for (const QString& l : stderr_tail(err_path))
            out.notes << QStringLiteral("stderr: %1").arg(l);
    return out;
}

void print(FILE* f, const Outcome& o) {
    const char* ge = o.at_least ? "≥" : "";
    std::fprintf(f, "%s: longest stall %s%.1f ms, frozen %s%.1f ms, peak RSS %s+%s MB, ended: %s\n",
                 qPrintable(o.title), ge, ms(o.longest_ns), ge, ms(o.frozen_ns), ge,
                 o.rss_growth_kib < 0 ? "?"
                                      : qPrintable(QString::number(double(o.rss_growth_kib) / 1024, 'f', 1)),
                 qPrintable(o.ended));
    for (const QString& n : o.notes)
        std::fprintf(f, "    %s\n", qPrintable(n));
    std::fflush(f);
}

int parent_main(const Options& o) {
    const QString chat = o.big ? QStringLiteral("1 GiB") : QStringLiteral("64 MiB");
    const QString nick = o.big ? QStringLiteral("256 MiB") : QStringLiteral("64 MiB");
    const std::vector<Probe> probes = {
        {"jpeg16k", QStringLiteral("1. fake JPEG claiming 16384 x 16384")},
        {"jpeg30k", QStringLiteral("2. fake JPEG claiming 30000 x 30000")},
        {"progressive16k", QStringLiteral("3. progressive JPEG claiming 16384 x 16384")},
        {"four16k", QStringLiteral("4. four 16384 x 16384 fake JPEGs in one packet")},
        {"png16k", QStringLiteral("5. real 16000 x 16000 PNG")},
        {"chat", QStringLiteral("6. one chat of %1").arg(chat)},
        {"nickname", QStringLiteral("7. one nickname of %1").arg(nick)},
        {"nicks-chats", QStringLiteral("8. five 1 MB nicknames, then 2000 ten-byte chats")},
        {"audio200k", QStringLiteral("9. 200,000 one-byte audio chunks in one packet")},
        {"audio1m", QStringLiteral("9b. 1,000,000 three-byte audio chunks in one packet")},
        {"random", QStringLiteral("10. 256 KiB of random bytes after the nickname")},
        {"frames500", QStringLiteral("11. 500 MEDIA packets of one 480 x 360 JPEG, back to back")},
        {"scanbomb", QStringLiteral("12. progressive 4096 x 4096 JPEG of 30,000 scans, then a good frame")},
        {"chatflood", QStringLiteral("13. chat flood 1 MiB")},
        {"chat100k", QStringLiteral("14. 100 KB messages")},
        {"u2029", QStringLiteral("15. U+2029 bomb")},
        {"dribble", QStringLiteral("16. 100 callers dribbling a byte every 3 s, reconnecting, 20 s")},
        {"redial", QStringLiteral("17. a caller that rings again as soon as it is declined, 20 s")},
        {"byteflood", QStringLiteral("18. one byte and close, as fast as it can, 20 s")},
        {"record4k",
         QStringLiteral("19. recording while the peer sends 4096 x 4096 frames for 3 s, then Stop")},
    };
    for (const QString& n : o.only)
        if (std::none_of(probes.begin(), probes.end(), [&](const Probe& p) { return n == p.name; })) {
            std::fprintf(stderr, "bench_hostile_peer: no probe \"%s\"\n", qPrintable(n));
            return 1;
        }
    std::printf("each probe in a child of its own; cap %d s a probe, memory cap %.0f GB\n", o.cap_s,
                double(o.rss_cap_kib) / (1 << 20));
    std::fflush(stdout);
    QElapsedTimer total;
    total.start();

    const Outcome idle = run_child({"idle", QStringLiteral("idle call, 2 s (baseline)")}, o);
    print(stdout, idle);
    std::printf("    high-water mark reset before each probe: %s\n",
                idle.reset ? "yes (/proc/self/clear_refs)" : "no (fresh process only)");
    std::vector<Outcome> outcomes;
    for (const Probe& p : probes) {
        if (!o.only.isEmpty() && !o.only.contains(p.name)) continue;
        outcomes.push_back(run_child(p, o));
        print(stdout, outcomes.back());
    }
    // A floor keeps the ratio finite should the idle loop ever tick exactly on time.
    const double idle_ms = std::max(ms(idle.longest_ns), 0.01);
    for (const Outcome& out : outcomes) {
        const char* ge = out.at_least ? "≥" : "";
        std::printf("RATIO %s: stall / %d ms period %s%.1f, stall / idle stall (%.2f ms) %s%.0f\n",
                    qPrintable(out.title), PERIOD_MS, ge, ms(out.longest_ns) / PERIOD_MS, idle_ms, ge,
                    ms(out.longest_ns) / idle_ms);
    }
    // The same figures for one table across the benchmarks (scripts/bench.sh): the stall against
    // the timer's period, and the memory a probe cost against the idle call's.
    const auto mb = [](long kib) {
        return kib < 0 ? QStringLiteral("?") : QString::number(double(kib) / 1024, 'f', 1);
    };
    for (const Outcome& out : outcomes) {
        const char* ge = out.at_least ? ">=" : "";
        std::printf("TABLE\thostile_peer\t%s: longest stall (ms)\t%s%.1f\t%d\t%s%.1f\t-\n",
                    qPrintable(out.title), ge, ms(out.longest_ns), PERIOD_MS, ge,
                    ms(out.longest_ns) / PERIOD_MS);
        std::printf("TABLE\thostile_peer\t%s: peak RSS growth (MB)\t%s%s\t%s\t-\t-\n", qPrintable(out.title),
                    ge, qPrintable(mb(out.rss_growth_kib)), qPrintable(mb(idle.rss_growth_kib)));
    }
    std::printf("total %.0f s\n", double(total.elapsed()) / 1000);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    QString probe;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a == "-v")
            o.verbose = true;
        else if (a == "--big")
            o.big = true;
        else if (a == "--cap" && i + 1 < argc)
            o.cap_s = std::max(10, std::atoi(argv[++i]));
        else if (a == "--rss-cap-gb" && i + 1 < argc)
            o.rss_cap_kib = std::max(1L, std::atol(argv[++i])) << 20;
        else if (a == "--probe" && i + 1 < argc)
            probe = QString::fromUtf8(argv[++i]);
        else
            o.only << QString::fromUtf8(a);
    }
    if (!probe.isEmpty()) return child_main(argc, argv, probe, o.big, o.verbose, o.cap_s);
    return parent_main(o);
}
