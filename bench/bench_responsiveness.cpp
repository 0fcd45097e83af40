// How long the window's GUI thread stops answering in situations that involve the network or
// a device, measured on real loopback. A 10 ms repeating timer runs on the event loop; each
// timeout's interval since the previous one is recorded, and a scenario's stall is the worst
// interval minus 10 ms while the scenario runs and for a moment after it settles. Every figure
// is also printed as a ratio against the timer period and against the stall of an idle window
// measured in the same run.
// The window is driven through its buttons and fields, offscreen, in a temporary HOME.
// Usage: bench_responsiveness [-v] [silent connections, default 50]   (-v keeps the log lines)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <opencv2/videoio.hpp>

#include "app/gloamwire.h"
#include "base/constants.h"
#include "media/camera_source.h"
#include "media/hardware_manager.h"
#include "net/packet.h"
#include "support/media_fixture.h"
#include "support/test_env.h"
#include "support/window_access.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int PERIOD_MS = 10;
constexpr qint64 PERIOD_NS = PERIOD_MS * 1000000LL;
// A GUI thread that has not ticked for this long is beyond any scenario's bound: give up.
// Raised with the number of silent connections, which may hold it 2 s each in one stretch.
qint64 g_hard_limit_ns = 150 * 1000000000LL;
constexpr int SILENT_CAP_MS = 120000;
constexpr int DEAD_CALL_CAP_MS = 16000;
constexpr int SEND_CAP_MS = 25000;
constexpr int LINE_BYTES = 1 << 20;
constexpr int MAX_FILL_LINES = 32;
constexpr int SLOW_OPEN_MS = 300;

FILE* g_out = stdout;

qint64 now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double ms(qint64 ns) {
    return double(ns) / 1e6;
}

struct Stall {
    qint64 longest_ns = 0;
    // Lateness summed over the intervals that missed at least one whole period: the time the
    // window was frozen, without the timer's own sub-millisecond jitter.
    qint64 frozen_ns = 0;
    bool cap_hit = false;
};

// The 10 ms timer. It runs for the whole program, so its ticks double as the heartbeat the
// watchdog reads; begin() and end() frame what a scenario is charged with.
class StallMeter {
public:
    StallMeter() {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(PERIOD_MS);
        QObject::connect(&_timer, &QTimer::timeout, [this] { tick(); });
        _last = now_ns();
        heartbeat = _last;
        _timer.start();
    }
    void begin() { _stall = {}; }
    Stall end() const { return _stall; }

    std::atomic<qint64> heartbeat{0};

private:
    void tick() {
        const qint64 t = now_ns();
        const qint64 late = (t - _last) - PERIOD_NS;
        _last = t;
        heartbeat = t;
        _stall.longest_ns = std::max(_stall.longest_ns, late);
        if (late >= PERIOD_NS) _stall.frozen_ns += late;
    }

    QTimer _timer;
    qint64 _last = 0;
    Stall _stall;
};

StallMeter* g_meter = nullptr;

// Keeps the run bounded when the GUI thread blocks with no end of its own: a send to a peer
// that reads nothing is released by reading from that peer once the cap has passed.
class Watchdog {
public:
    Watchdog() {
        _thread = std::thread([this] { run(); });
    }
    ~Watchdog() {
        _quit = true;
        _thread.join();
    }
    void arm(int peer_fd, int cap_ms) {
        _cap_ns = cap_ms * 1000000LL;
        _fired = false;
        _peer_fd = peer_fd;
    }
    void disarm() { _peer_fd = -1; }
    bool fired() const { return _fired; }

private:
    qint64 stale_ns() const { return now_ns() - g_meter->heartbeat.load(); }

    void run() {
        while (!_quit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (stale_ns() > g_hard_limit_ns) {
                std::fprintf(stderr,
                             "bench_responsiveness: the GUI thread has not run for %.0f s; giving up\n",
                             ms(stale_ns()) / 1000);
                std::_Exit(3);
            }
            const int fd = _peer_fd;
            if (fd >= 0 && stale_ns() > _cap_ns) {
                _fired = true;
                release(fd);
                _peer_fd = -1;
            }
        }
    }

    // Reads what the blocked send needs to finish, 2 MB at a time, until the GUI ticks again;
    // the rest stays unread, so the buffers stay close to full.
    void release(int fd) {
        std::vector<char> buffer(256 * 1024);
        for (int round = 0; round < 10; ++round) {
            long long taken = 0;
            const auto until = Clock::now() + std::chrono::seconds(3);
            while (taken < 2 * LINE_BYTES && Clock::now() < until) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 10) <= 0) continue;
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got <= 0) return;
                taken += got;
            }
            const auto wait = Clock::now() + std::chrono::seconds(3);
            while (Clock::now() < wait) {
                if (stale_ns() < 50 * 1000000LL) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    std::thread _thread;
    std::atomic<bool> _quit{false};
    std::atomic<int> _peer_fd{-1};
    std::atomic<qint64> _cap_ns{0};
    std::atomic<bool> _fired{false};
};

Watchdog* g_watchdog = nullptr;

// Runs the event loop for ms milliseconds; the meter ticks meanwhile.
void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

bool wait_until(const std::function<bool()>& done, int limit_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() >= limit_ms) return false;
        spin(5);
    }
    return true;
}

// --- raw sockets on 127.0.0.1 -----------------------------------------------------------

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int listen_local(int backlog, int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Non-blocking, so that a dropped SYN never holds the benchmark's own (GUI) thread.
int connect_local(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in a = loopback(port);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return fd;
}

int accept_now(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return -1;
    return ::accept(listener, nullptr, nullptr);
}

bool connected(int fd) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// The far end closed (or reset) the connection. The window sends nothing to a caller it has
// not admitted, so anything readable is the end of the stream.
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

long long unread_bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

bool port_taken(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool taken = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(s);
    return taken;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// --- the window, through its widgets -----------------------------------------------------

std::unique_ptr<Gloamwire> open_window() {
    const int port = glw::test::free_port();
    {
        QSettings s(ORG_NAME, APP_NAME);
        s.setValue("server_port", port);
        s.setValue("nickname", "Bench");
        s.sync();
    }
    auto w = std::make_unique<Gloamwire>();
    w->show();
    if (!wait_until([&] { return port_taken(port) && GloamwireTestAccess::devices_detected(*w); }, 15000)) {
        std::fprintf(stderr, "bench_responsiveness: the window did not start listening\n");
        std::exit(1);
    }
    spin(500);
    return w;
}

void close_window(std::unique_ptr<Gloamwire>& w) {
    if (!w) return;
    w->close();
    w.reset();
    spin(200);
}

// A button by its caption, ignoring the symbols in front of it.
QPushButton* button(QWidget& root, const QString& caption) {
    for (QPushButton* b : root.findChildren<QPushButton*>()) {
        QString text = b->text();
        text.remove(QLatin1Char('&'));
        while (!text.isEmpty() && !text.front().isLetterOrNumber())
            text.remove(0, 1);
        if (text.trimmed() == caption) return b;
    }
    std::fprintf(stderr, "bench_responsiveness: no \"%s\" button\n", qPrintable(caption));
    std::exit(1);
}

QString status(Gloamwire& w) {
    return w.status_label->text();
}

bool ringing(Gloamwire& w) {
    for (QMessageBox* box : w.findChildren<QMessageBox*>())
        if (box->isVisible() && box->text().startsWith(QLatin1String("Incoming call"))) return true;
    return false;
}

// Calls 127.0.0.1:port from the window's Connection tab and waits for the call to be up.
bool call_out(Gloamwire& w, int port) {
    w.peer_ip_input->setText(QStringLiteral("127.0.0.1"));
    w.peer_port_input->setText(QString::number(port));
    button(w, "Call")->click();
    return wait_until([&] { return button(w, "Hang Up")->isEnabled(); }, 20000);
}

struct Click {
    Stall stall;
    bool done = false;
    qint64 elapsed_ms = 0; // from the click until done
};

// Clicks the button from the event loop, as a user would, and measures until done() holds
// (or the cap passes), then settle_ms more.
Click measure_click(QPushButton* b, const std::function<bool()>& done, int cap_ms, int settle_ms) {
    if (!b->isEnabled())
        std::fprintf(stderr, "bench_responsiveness: \"%s\" is disabled\n", qPrintable(b->text()));
    spin(50);
    bool pressed = false;
    QElapsedTimer since;
    const QMetaObject::Connection seen = QObject::connect(b, &QPushButton::pressed, [&] {
        pressed = true;
        since.start();
    });
    g_meter->begin();
    QTimer::singleShot(0, b, &QPushButton::click);
    Click c;
    c.done = wait_until([&] { return pressed && done(); }, cap_ms);
    c.elapsed_ms = pressed ? since.elapsed() : 0;
    QObject::disconnect(seen);
    spin(settle_ms);
    c.stall = g_meter->end();
    c.stall.cap_hit = !c.done;
    return c;
}

struct Figure {
    QString name;
    Stall stall;
    QStringList notes;
};

std::vector<Figure> g_figures;

void report(Figure f) {
    std::fprintf(g_out, "%s: longest stall %s%.1f ms (baseline %d ms timer)\n", qPrintable(f.name),
                 f.stall.cap_hit ? ">=" : "", ms(f.stall.longest_ns), PERIOD_MS);
    for (const QString& note : f.notes)
        std::fprintf(g_out, "    %s\n", qPrintable(note));
    std::fflush(g_out);
    g_figures.push_back(std::move(f));
}

QString seconds(qint64 ms_value) {
    return QString::number(double(ms_value) / 1000.0, 'f', 1) + " s";
}

QString at_least(bool capped) {
    return capped ? QStringLiteral(">=") : QString();
}

QString megabytes(long long bytes) {
    return QString::number(double(bytes) / (1 << 20), 'f', 1) + " MB";
}

// --- scenarios ---------------------------------------------------------------------------

Stall idle_baseline() {
    auto w = open_window();
    g_meter->begin();
    spin(2000);
    const Stall s = g_meter->end();
    close_window(w);
    return s;
}

void silent_connections(int count) {
    auto w = open_window();
    const int port = w->server_port;
    std::vector<int> silent(size_t(count), -1);
    std::atomic<int> opened{0};
    std::atomic<int> caller{-1};
    std::atomic<qint64> caller_ms{-1};
    g_meter->begin();
    QElapsedTimer since;
    since.start();
    // Paced, from a thread of their own: a burst beyond the listener's backlog is partly lost
    // in the kernel (the client believes it connected, the listener never sees it), and the
    // window's thread may be held up meanwhile.
    std::thread connector([&] {
        for (int i = 0; i < count; ++i) {
            silent[size_t(i)] = connect_local(port);
            opened = i + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A real caller right behind them: it sends its name at once, as the window does.
        const int fd = connect_local(port);
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 5000);
        caller_ms = since.elapsed();
        const QByteArray packet = encode_header(DataPacketType::NICKNAME, 6) + "Caller";
        ::send(fd, packet.constData(), size_t(packet.size()), MSG_NOSIGNAL);
        caller = fd;
    });
    const auto closed_count = [&] {
        int n = 0;
        for (int i = 0; i < opened; ++i)
            n += closed_by_peer(silent[size_t(i)]) ? 1 : 0;
        return n;
    };
    qint64 rang_ms = -1, handled_ms = -1;
    const bool done = wait_until(
        [&] {
            if (rang_ms < 0 && ringing(*w)) rang_ms = since.elapsed();
            if (handled_ms < 0 && opened == count && closed_count() == count) handled_ms = since.elapsed();
            return rang_ms >= 0 && handled_ms >= 0;
        },
        SILENT_CAP_MS);
    const qint64 measured = since.elapsed();
    spin(500);
    connector.join();
    Figure f{QStringLiteral("1. %1 silent connections").arg(count), g_meter->end(), {}};
    f.stall.cap_hit = !done;
    f.notes << QStringLiteral("GUI frozen %1 in total (intervals late by a period or more) over %2%3")
                   .arg(seconds(f.stall.frozen_ns / 1000000), at_least(!done), seconds(measured));
    f.notes << (handled_ms >= 0 ? QStringLiteral("all %1 silent connections closed by the window after %2")
                                      .arg(count)
                                      .arg(seconds(handled_ms))
                                : QStringLiteral("%1 of %2 silent connections closed by the window within %3")
                                      .arg(closed_count())
                                      .arg(count)
                                      .arg(seconds(SILENT_CAP_MS)));
    f.notes << (rang_ms >= 0
                    ? QStringLiteral(
                          "a real caller that connected right behind them rang %1 after it sent its name")
                          .arg(seconds(rang_ms - caller_ms))
                    : QStringLiteral("a real caller that connected right behind them had not rung after %1")
                          .arg(seconds(SILENT_CAP_MS)));
    if (count != 50)
        f.notes << QStringLiteral("scaled to 50 connections: frozen %1")
                       .arg(seconds(f.stall.frozen_ns / 1000000 * 50 / count));
    for (int& fd : silent)
        close_fd(fd);
    int last = caller;
    close_fd(last);
    close_window(w);
    report(std::move(f));
}

void call_dead_address() {
    // listen(0) holds one connection that is never accepted; further SYNs are dropped.
    int port = 0;
    int listener = listen_local(0, &port);
    int holder = connect_local(port);
    const bool slot_taken = wait_until([&] { return connected(holder); }, 2000);
    auto w = open_window();
    w->peer_ip_input->setText(QStringLiteral("127.0.0.1"));
    w->peer_port_input->setText(QString::number(port));
    const Click c = measure_click(
        button(*w, "Call"), [&] { return !status(*w).startsWith(QLatin1String("Status: Connecting")); },
        DEAD_CALL_CAP_MS, 500);
    Figure f{QStringLiteral("2. call to a dead address"), c.stall, {}};
    f.notes
        << QStringLiteral("status after %1%2: %3").arg(at_least(!c.done), seconds(c.elapsed_ms), status(*w));
    if (!slot_taken)
        f.notes << QStringLiteral("caveat: the backlog slot was not taken; the address was not dead");
    close_window(w);
    close_fd(holder);
    close_fd(listener);
    report(std::move(f));
}

// A line of about LINE_BYTES of ordinary words, so that the chat history lays it out as text.
QString long_line(int n) {
    const QString words = QStringLiteral("the quick brown fox jumps over the lazy dog ");
    QString line = QStringLiteral("line %1: ").arg(n);
    line.reserve(LINE_BYTES + words.size());
    while (line.size() < LINE_BYTES)
        line += words;
    return line;
}

void send_and_hang_up_to_stopped_reader() {
    int port = 0;
    int listener = listen_local(1, &port);
    auto w = open_window();
    if (!call_out(*w, port)) {
        std::fprintf(stderr, "bench_responsiveness: the call to the raw listener did not start\n");
        std::exit(1);
    }
    int peer = -1;
    wait_until([&] { return (peer = accept_now(listener)) >= 0; }, 2000);
    spin(300);

    // A line box takes 32767 characters by default; lines of a megabyte fill the buffers in a
    // dozen clicks instead of hundreds.
    w->chat_input->setMaxLength(4 * LINE_BYTES);
    QPushButton* send = button(*w, "Send");
    Stall worst, fill_worst;
    int fitted = 0;
    bool blocked = false;
    qint64 blocked_ms = 0;
    for (int i = 0; i < MAX_FILL_LINES && !blocked; ++i) {
        w->chat_input->setText(long_line(i));
        spin(100);
        g_watchdog->arm(peer, SEND_CAP_MS);
        const Click c = measure_click(
            send, [&] { return w->chat_input->text().isEmpty(); }, SEND_CAP_MS + 20000, 200);
        g_watchdog->disarm();
        blocked = g_watchdog->fired() || c.stall.longest_ns > 1000 * 1000000LL;
        if (blocked) blocked_ms = c.elapsed_ms;
        if (!blocked && c.done) {
            ++fitted;
            fill_worst.longest_ns = std::max(fill_worst.longest_ns, c.stall.longest_ns);
        }
        worst.longest_ns = std::max(worst.longest_ns, c.stall.longest_ns);
        worst.cap_hit = worst.cap_hit || g_watchdog->fired();
    }
    const long long unread = unread_bytes(peer);
    Figure f{QStringLiteral("3. send while the peer reads nothing"), worst, {}};
    if (blocked) {
        f.notes << QStringLiteral(
                       "%1 lines of 1 MB fitted in the buffers; the next Send held the window %2%3")
                       .arg(fitted)
                       .arg(at_least(g_watchdog->fired()), seconds(blocked_ms));
        if (g_watchdog->fired())
            f.notes << QStringLiteral("capped at %1: the peer then read a few MB so that the send could end")
                           .arg(seconds(SEND_CAP_MS));
    } else {
        f.notes << QStringLiteral("no Send click stalled over 1 s in %1 lines of 1 MB").arg(MAX_FILL_LINES);
    }
    f.notes << QStringLiteral("the clicks whose line fitted stalled at most %1 ms")
                   .arg(ms(fill_worst.longest_ns), 0, 'f', 1);
    f.notes << QStringLiteral("the peer's receive buffer holds %1 unread; the window's send buffer the rest")
                   .arg(megabytes(unread));
    report(std::move(f));

    const Click h = measure_click(
        button(*w, "Hang Up"), [&] { return button(*w, "Call")->isEnabled(); }, 10000, 500);
    Figure g{QStringLiteral("4a. hang up with a peer that stopped reading"), h.stall, {}};
    g.notes << QStringLiteral("Call enabled again after %1%2").arg(at_least(!h.done), seconds(h.elapsed_ms));
    close_window(w);
    close_fd(peer);
    close_fd(listener);
    report(std::move(g));
}

void hang_up_silent_peer() {
    int port = 0;
    int listener = listen_local(1, &port);
    auto w = open_window();
    if (!call_out(*w, port)) {
        std::fprintf(stderr, "bench_responsiveness: the call to the raw listener did not start\n");
        std::exit(1);
    }
    int peer = -1;
    wait_until([&] { return (peer = accept_now(listener)) >= 0; }, 2000);
    spin(500);
    const Click c = measure_click(
        button(*w, "Hang Up"), [&] { return button(*w, "Call")->isEnabled(); }, 10000, 500);
    Figure f{QStringLiteral("4b. hang up with a silent peer"), c.stall, {}};
    f.notes << QStringLiteral("Call enabled again after %1%2").arg(at_least(!c.done), seconds(c.elapsed_ms));
    close_window(w);
    close_fd(peer);
    close_fd(listener);
    report(std::move(f));
}

void apply_port() {
    auto w = open_window();
    const int port = glw::test::free_port();
    w->port_input->setText(QString::number(port));
    const Click c = measure_click(
        button(*w, "Apply Port"), [&] { return port_taken(port); }, 10000, 500);
    Figure f{QStringLiteral("5. apply port"), c.stall, {}};
    f.notes << QStringLiteral("listening on the new port after %1%2")
                   .arg(at_least(!c.done), seconds(c.elapsed_ms));
    close_window(w);
    report(std::move(f));
}

void slow_camera_call_set_up(const QString& video) {
    // Camera 0 is the video file and takes SLOW_OPEN_MS to open, like a slow device; the other
    // indices have nothing behind them.
    set_camera_opener([video](int index, int) -> std::unique_ptr<cv::VideoCapture> {
        if (index != 0) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(SLOW_OPEN_MS));
        return glw::test::open_file_camera(video);
    });
    int port = 0;
    int listener = listen_local(1, &port);
    auto w = open_window();
    QComboBox* cameras = nullptr;
    for (QComboBox* combo : w->findChildren<QComboBox*>())
        if (combo->findText(NO_CAMERA) >= 0) cameras = combo;
    int index = -1;
    wait_until([&] { return cameras && (index = cameras->findText("[0]", Qt::MatchEndsWith)) >= 0; }, 10000);
    if (index < 0) {
        std::fprintf(stderr, "bench_responsiveness: the file camera was not detected\n");
        std::exit(1);
    }
    cameras->setCurrentIndex(index);
    spin(200);
    w->peer_ip_input->setText(QStringLiteral("127.0.0.1"));
    w->peer_port_input->setText(QString::number(port));
    const Click c = measure_click(
        button(*w, "Call"), [&] { return button(*w, "Hang Up")->isEnabled(); }, 20000, 1000);
    int peer = accept_now(listener);
    Figure f{QStringLiteral("6. call set-up with a slow camera (%1 ms open)").arg(SLOW_OPEN_MS), c.stall, {}};
    f.notes << QStringLiteral("call up after %1%2; camera \"%3\"; the peer got %4 of media meanwhile")
                   .arg(at_least(!c.done), seconds(c.elapsed_ms), cameras->currentText(),
                        megabytes(peer >= 0 ? unread_bytes(peer) : 0));
    close_window(w);
    close_fd(peer);
    close_fd(listener);
    set_camera_opener({});
    report(std::move(f));
}

void refresh_ips() {
    auto w = open_window();
    const Click c = measure_click(
        button(*w, "Refresh IPs"), [] { return true; }, 10000, 1000);
    Figure f{QStringLiteral("7. refresh IPs"), c.stall, {}};
    f.notes << w->local_ip_label->text().simplified();
    close_window(w);
    report(std::move(f));
}

} // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    int silent = 50;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "-v")
            verbose = true;
        else
            silent = std::max(1, std::atoi(argv[i]));
    }
    g_hard_limit_ns = std::max<qint64>(g_hard_limit_ns, (3LL * silent + 30) * 1000000000LL);
    glw::test::isolate_environment();
    // The window's log lines go to stdout; the figures keep it to themselves.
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

    const QString video =
        glw::test::make_video(QDir::home().filePath("camera.avi"), "testsrc=size=480x360:rate=15", 30);
    if (video.isEmpty()) return 1;

    StallMeter meter;
    g_meter = &meter;
    Watchdog watchdog;
    g_watchdog = &watchdog;

    const Stall idle = idle_baseline();
    std::fprintf(g_out, "idle window: longest stall %.2f ms over 2 s (baseline %d ms timer)\n",
                 ms(idle.longest_ns), PERIOD_MS);
    std::fflush(g_out);

    silent_connections(silent);
    call_dead_address();
    send_and_hang_up_to_stopped_reader();
    hang_up_silent_peer();
    apply_port();
    slow_camera_call_set_up(video);
    refresh_ips();

    // A floor keeps the ratio finite should the idle loop ever tick exactly on time.
    const double idle_ms = std::max(ms(idle.longest_ns), 0.01);
    std::sort(g_figures.begin(), g_figures.end(),
              [](const Figure& a, const Figure& b) { return a.name < b.name; });
    for (const Figure& f : g_figures) {
        const char* capped = f.stall.cap_hit ? ">=" : "";
        std::fprintf(g_out, "RATIO %s: stall / %d ms period %s%.1f, stall / idle stall (%.2f ms) %s%.0f\n",
                     qPrintable(f.name), PERIOD_MS, capped, ms(f.stall.longest_ns) / PERIOD_MS, idle_ms,
                     capped, ms(f.stall.longest_ns) / idle_ms);
    }
    std::fflush(g_out);
    return 0;
}
