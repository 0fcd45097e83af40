// How long the window's GUI thread stops answering in situations that involve the network or
// a device, measured on real loopback. A 10 ms repeating timer runs on the event loop; each
// timeout's interval since the previous one is recorded, and a scenario's stall is the worst
// interval minus 10 ms while the scenario runs and for a moment after it settles. Every figure
// is also printed as a ratio against the timer period and against the stall of an idle window
// measured in the same run.
// The window is driven through its buttons and fields, offscreen, in a temporary HOME.
// Where a figure of the window from before its waits left the GUI thread exists, it is printed
// beside the measured one as a labelled reference; it is not measured here.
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
#include <linux/sockios.h>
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
#include <QTextEdit>
#include <QTimer>

#include <opencv2/videoio.hpp>

#include "base/constants.h"
#include "call/chat_lines.h"
#include "media/camera_source.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "net/packet.h"
#include "net/peer_socket.h"
#include "support/event_wait.h"
#include "support/media_fixture.h"
#include "support/test_env.h"
#include "support/window_access.h"
#include "ui/gloamwire.h"

namespace {

using Clock = std::chrono::steady_clock;
using glw::test::spin;
using glw::test::wait_until;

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
constexpr int SHORT_LINES = 5;
// A line counts as in the kernel's buffers when all but this much of what was sent is there.
constexpr long long FIT_SLACK = 16 * 1024;
// From the first Send that did not fit until the window gives the peer up; its limit is 10 s.
constexpr int LOSS_CAP_MS = 30000;
constexpr int SLOW_OPEN_MS = 300;
// The longest stall each scenario should stay within on an idle machine.
constexpr double GOAL_MS = 50.0;

// The longest stalls of the window before connecting, screening, sending and the camera left
// the GUI thread: two runs of this benchmark (50 silent connections), in ms.
struct Before {
    const char* scenario; // the figure's name up to its first space
    const char* run_1;
    const char* run_2;
};
constexpr Before BEFORE[] = {
    {"idle", "0.57", "0.45"},         {"1.", "100993.1", "101025.1"}, {"2.", "15009.1", "15016.8"},
    {"3.", ">=25188.6", ">=25197.1"}, {"4a.", "2094.9", "2010.9"},    {"4b.", "2143.3", "2048.9"},
    {"5.", "947.8", "945.6"},         {"6.", "518.8", "515.5"},       {"7.", "0.5", "0.5"},
};

QString before(const QString& name) {
    const QString key = name.section(QLatin1Char(' '), 0, 0);
    for (const Before& b : BEFORE)
        if (key == QLatin1String(b.scenario)) return QStringLiteral("%1 / %2").arg(b.run_1, b.run_2);
    return QStringLiteral("-");
}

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
    // A probe that needs the moment something shows, to the tick.
    std::function<void()> on_tick;

private:
    void tick() {
        const qint64 t = now_ns();
        const qint64 late = (t - _last) - PERIOD_NS;
        _last = t;
        heartbeat = t;
        _stall.longest_ns = std::max(_stall.longest_ns, late);
        if (late >= PERIOD_NS) _stall.frozen_ns += late;
        if (on_tick) on_tick();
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

// Sent by the window and not yet taken by the peer's kernel.
long long unsent_bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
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
    spin(500); // a span: start-up work posted after listening is left out of the first figure
    return w;
}

void close_window(std::unique_ptr<Gloamwire>& w) {
    if (!w) return;
    w->close();
    w.reset();
    spin(200); // a span: the closed window's deferred deletions run before the next one opens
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

// Hang Up is enabled while the connect runs too; Send only once the call is up.
bool call_up(Gloamwire& w) {
    return w.send_button->isEnabled();
}

// The raw callee takes the connection once it is there and answers with its name, which is
// what starts the call on the window's side.
bool answer(int listener, int* peer) {
    if (*peer < 0 && (*peer = accept_now(listener)) >= 0) {
        const QByteArray name = encode_header(DataPacketType::NICKNAME, 3) + "Raw";
        (void)::send(*peer, name.constData(), size_t(name.size()), MSG_NOSIGNAL);
    }
    return *peer >= 0;
}

// Calls 127.0.0.1:port from the window's Connection tab, answers from the raw listener and
// waits for the call to be up. The raw end's descriptor, or -1.
int call_out(Gloamwire& w, int listener, int port) {
    w.peer_ip_input->setText(QStringLiteral("127.0.0.1"));
    w.peer_port_input->setText(QString::number(port));
    button(w, "Call")->click();
    int peer = -1;
    if (wait_until([&] { return answer(listener, &peer) && call_up(w); }, 20000)) return peer;
    close_fd(peer);
    return -1;
}

struct Click {
    Stall stall;
    bool done = false;
    qint64 elapsed_ms = 0; // from the click until done
    QElapsedTimer pressed_at;
};

// Clicks the button from the event loop, as a user would, and measures until done() holds
// (or the cap passes), then settle_ms more.
Click measure_click(QPushButton* b, const std::function<bool()>& done, int cap_ms, int settle_ms) {
    if (!b->isEnabled())
        std::fprintf(stderr, "bench_responsiveness: \"%s\" is disabled\n", qPrintable(b->text()));
    spin(50); // a span: what is already posted runs before the click is measured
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
    if (pressed) c.pressed_at = since;
    QObject::disconnect(seen);
    spin(settle_ms); // the span after it, whose stalls the click caused as well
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
    std::fprintf(g_out, "%s: longest stall %s%.1f ms (baseline %d ms timer; before %s ms)\n",
                 qPrintable(f.name), f.stall.cap_hit ? ">=" : "", ms(f.stall.longest_ns), PERIOD_MS,
                 qPrintable(before(f.name)));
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
    spin(2000); // the span measured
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
    spin(500); // the span after them, whose stalls they caused as well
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
    QString meanwhile;
    const auto connecting = [&] {
        const bool still = status(*w).startsWith(QLatin1String("Status: Connecting"));
        if (still && meanwhile.isEmpty()) meanwhile = status(*w);
        return still;
    };
    const Click c = measure_click(
        button(*w, "Call"),
        [&] {
            const bool still = connecting();
            return !meanwhile.isEmpty() && !still;
        },
        DEAD_CALL_CAP_MS, 500);
    Figure f{QStringLiteral("2. call to a dead address"), c.stall, {}};
    f.notes << QStringLiteral("status meanwhile: %1")
                   .arg(meanwhile.isEmpty() ? QStringLiteral("(none seen)") : meanwhile);
    f.notes
        << QStringLiteral("status after %1%2: %3").arg(at_least(!c.done), seconds(c.elapsed_ms), status(*w));

    // Hang Up cancels a connect under way.
    button(*w, "Call")->click();
    spin(1000); // the figure is a Hang Up one second into the connect
    const bool was_connecting = connecting();
    const Click h = measure_click(
        button(*w, "Hang Up"), [&] { return button(*w, "Call")->isEnabled(); }, 10000, 500);
    f.notes << QStringLiteral(
                   "Hang Up 1 s into a second call%1: longest stall %2 ms, Call enabled again after "
                   "%3%4: %5")
                   .arg(was_connecting ? QString() : QStringLiteral(" (not connecting then)"))
                   .arg(ms(h.stall.longest_ns), 0, 'f', 1)
                   .arg(at_least(!h.done), seconds(h.elapsed_ms), status(*w));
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

// The kernel's buffers of the call: the window's sent bytes not yet taken by the peer's kernel
// and the peer's unread ones.
long long buffered(Gloamwire& w, int peer) {
    if (!GloamwireTestAccess::current_peer_socket(w)) return -1;
    return unsent_bytes(GloamwireTestAccess::current_peer_socket(w)->poll_handle()) + unread_bytes(peer);
}

bool refused(Gloamwire& w) {
    return status(w).startsWith(QStringLiteral("Status: ❌  Send error"));
}

enum class Outcome { TAKEN, REFUSED, CALL_ENDED };

struct Sent {
    Click click;
    Outcome outcome = Outcome::CALL_ENDED;
};

// Types the line and clicks Send. The box empties when the window took the line; a refusal
// leaves it and says why in the status.
Sent send_line(Gloamwire& w, int peer, const QString& text) {
    w.chat_input->setText(text);
    spin(50); // a span: the edit's own work runs before Send is measured
    Sent s;
    if (!call_up(w)) return s;
    // Only a Send that blocks, which it no longer should, leaves the watchdog anything to do.
    g_watchdog->arm(peer, SEND_CAP_MS);
    s.click = measure_click(
        w.send_button, [&] { return w.chat_input->text().isEmpty() || refused(w) || !call_up(w); },
        SEND_CAP_MS + 20000, 150);
    g_watchdog->disarm();
    s.click.stall.cap_hit = s.click.stall.cap_hit || g_watchdog->fired();
    s.outcome = w.chat_input->text().isEmpty() ? Outcome::TAKEN
                : refused(w)                   ? Outcome::REFUSED
                                               : Outcome::CALL_ENDED;
    return s;
}

void merge(Stall& into, const Stall& s) {
    into.longest_ns = std::max(into.longest_ns, s.longest_ns);
    into.frozen_ns += s.frozen_ns;
    into.cap_hit = into.cap_hit || s.cap_hit;
}

struct Fill {
    int fitted = 0; // lines that went whole into the kernel's buffers
    Stall fitted_worst;
    // The first line that did not fit: the call's writer is inside its send from then on,
    // and the peer's reading nothing starts the window's stall clock.
    bool full = false;
    Stall full_click;
    QElapsedTimer since_full;
    long long buffered = 0;
};

// Sends lines of 1 MB until one stays out of the kernel's buffers.
Fill fill_buffers(Gloamwire& w, int peer) {
    // A line box takes 32767 characters by default; lines of a megabyte fill the buffers in a
    // dozen clicks instead of hundreds.
    w.chat_input->setMaxLength(4 * LINE_BYTES);
    Fill f;
    const long long start = buffered(w, peer);
    long long posted = 0;
    for (int i = 0; i < MAX_FILL_LINES; ++i) {
        const QString line = long_line(i);
        const Sent s = send_line(w, peer, line);
        if (s.outcome != Outcome::TAKEN) break;
        posted += HEADER_SIZE + line.size(); // ASCII: one byte a character
        if (buffered(w, peer) - start < posted - FIT_SLACK) {
            f.full = true;
            f.full_click = s.click.stall;
            f.since_full = s.click.pressed_at;
            break;
        }
        ++f.fitted;
        merge(f.fitted_worst, s.click.stall);
    }
    f.buffered = buffered(w, peer);
    return f;
}

QString stall_text(const Stall& s) {
    return QStringLiteral("%1%2 ms").arg(at_least(s.cap_hit)).arg(ms(s.longest_ns), 0, 'f', 1);
}

// A call to a raw listener whose end accepts and then reads nothing.
struct RawCall {
    int listener = -1;
    int peer = -1;
    std::unique_ptr<Gloamwire> w;

    RawCall() {
        int port = 0;
        listener = listen_local(1, &port);
        w = open_window();
        peer = call_out(*w, listener, port);
        if (peer < 0) {
            std::fprintf(stderr, "bench_responsiveness: the call to the raw listener did not start\n");
            std::exit(1);
        }
        spin(300); // a span: the call's start-up work is left out of the figures
    }
    ~RawCall() {
        close_window(w);
        close_fd(peer);
        close_fd(listener);
    }
};

void send_to_stopped_reader() {
    RawCall call;
    Gloamwire& w = *call.w;
    const Fill fill = fill_buffers(w, call.peer);
    Figure f{QStringLiteral("3. send while the peer reads nothing"), fill.full_click, {}};
    if (!fill.full) {
        f.stall = fill.fitted_worst;
        f.notes << QStringLiteral("caveat: %1 lines of 1 MB all fitted; the buffers never filled")
                       .arg(fill.fitted);
        report(std::move(f));
        return;
    }

    // The window's verdict on the peer can come during any of the clicks below.
    qint64 lost_ms = -1;
    g_meter->on_tick = [&] {
        if (lost_ms < 0 && status(w).contains(QLatin1String("the peer stopped receiving")))
            lost_ms = fill.since_full.elapsed();
    };
    Stall short_worst;
    int short_taken = 0;
    for (int i = 0; i < SHORT_LINES; ++i) {
        const Sent s = send_line(w, call.peer, QStringLiteral("a short line %1").arg(i));
        merge(short_worst, s.click.stall);
        if (s.outcome != Outcome::TAKEN) break;
        ++short_taken;
    }
    Stall queued_worst;
    int queued = 0;
    Sent last;
    for (int i = 0; i < MAX_FILL_LINES; ++i) {
        last = send_line(w, call.peer, long_line(100 + i));
        if (last.outcome != Outcome::TAKEN) break;
        ++queued;
        merge(queued_worst, last.click.stall);
    }
    const QString last_status = status(w);
    // When the last Send was clicked, counted from the first that did not fit.
    const qint64 last_send_ms =
        fill.since_full.elapsed() - (last.click.pressed_at.isValid() ? last.click.pressed_at.elapsed() : 0);
    merge(f.stall, short_worst);
    merge(f.stall, queued_worst);
    merge(f.stall, last.click.stall);

    g_meter->begin();
    const bool lost = wait_until([&] { return lost_ms >= 0; },
                                 int(std::max<qint64>(0, LOSS_CAP_MS - fill.since_full.elapsed())));
    spin(500); // the span after the loss, whose stalls it caused as well
    const Stall loss_wait = g_meter->end();
    g_meter->on_tick = {};

    // The same line put into the chat history with no connection behind it: what a 1 MB Send
    // costs the GUI thread whatever the peer does.
    g_meter->begin();
    QTimer::singleShot(0, w.chat_history,
                       [&w] { w.chat_history->append(own_chat_line(w.local_nickname, long_line(999))); });
    spin(300); // the span measured: the append and the layout and painting it brings
    const Stall history_only = g_meter->end();

    f.notes << QStringLiteral("%1 lines of 1 MB fitted in the buffers whole (before: 7 / 8); their Sends "
                              "stalled at most %2 (before: 67.1 / 99.1 ms)")
                   .arg(fill.fitted)
                   .arg(stall_text(fill.fitted_worst));
    f.notes << QStringLiteral(
                   "the buffers then held %1 (the window's unsent and the peer's unread); the Send "
                   "of the next line, which did not fit, stalled %2")
                   .arg(megabytes(fill.buffered), stall_text(fill.full_click));
    f.notes << QStringLiteral("once full: %1 of %2 short lines taken, worst Send %3; %4 more lines of 1 MB "
                              "queued, worst Send %5")
                   .arg(short_taken)
                   .arg(SHORT_LINES)
                   .arg(stall_text(short_worst))
                   .arg(queued)
                   .arg(stall_text(queued_worst));
    if (last.outcome == Outcome::REFUSED)
        f.notes << QStringLiteral("the Send after them was refused, stall %1: %2")
                       .arg(stall_text(last.click.stall), last_status);
    else if (last.outcome == Outcome::CALL_ENDED)
        f.notes << QStringLiteral("the call ended during the Sends (last one %1): %2")
                       .arg(stall_text(last.click.stall), last_status);
    else
        f.notes << QStringLiteral("no Send was refused in %1 more lines of 1 MB").arg(MAX_FILL_LINES);
    f.notes << (lost ? QStringLiteral(
                           "status said the peer stopped receiving %1 after the first Send that did "
                           "not fit (%2 after the last Send): %3")
                           .arg(seconds(lost_ms), seconds(lost_ms - last_send_ms), status(w))
                     : QStringLiteral("status did not say the peer stopped receiving within %1: %2")
                           .arg(seconds(LOSS_CAP_MS), status(w)));
    f.notes << QStringLiteral("waiting for that verdict and the teardown after it stalled at most %1")
                   .arg(stall_text(loss_wait));
    f.notes << QStringLiteral(
                   "one 1 MB line appended to the chat history afterwards, no network involved: %1")
                   .arg(stall_text(history_only));
    report(std::move(f));
}

void hang_up_stopped_reader() {
    RawCall call;
    Gloamwire& w = *call.w;
    const Fill fill = fill_buffers(w, call.peer);
    // One more behind it, so the writer's queue holds something too.
    const Sent queued = send_line(w, call.peer, long_line(200));
    const bool still_up = call_up(w);
    const qint64 full_for_ms = fill.since_full.isValid() ? fill.since_full.elapsed() : 0;
    const Click h = measure_click(
        button(w, "Hang Up"), [&] { return button(w, "Call")->isEnabled(); }, 10000, 500);
    Figure g{QStringLiteral("4a. hang up with a peer that stopped reading"), h.stall, {}};
    g.notes << QStringLiteral(
                   "buffers full (%1), one more line %3; Hang Up %2 after the first line that did not "
                   "fit; Call enabled again after %4%5")
                   .arg(fill.full ? megabytes(fill.buffered) : QStringLiteral("no: caveat"),
                        seconds(full_for_ms))
                   .arg(queued.outcome == Outcome::TAKEN ? QStringLiteral("queued")
                                                         : QStringLiteral("not queued"))
                   .arg(at_least(!h.done), seconds(h.elapsed_ms));
    if (!still_up)
        g.notes << QStringLiteral("caveat: the call had already ended before Hang Up: %1").arg(status(w));
    report(std::move(g));
}

void hang_up_silent_peer() {
    int port = 0;
    int listener = listen_local(1, &port);
    auto w = open_window();
    int peer = call_out(*w, listener, port);
    if (peer < 0) {
        std::fprintf(stderr, "bench_responsiveness: the call to the raw listener did not start\n");
        std::exit(1);
    }
    spin(500); // a span: the call's start-up work is left out of the figure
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
    // Start-up detection opens each camera once, on the GUI thread; shown, not part of the figure.
    g_meter->begin();
    auto w = open_window();
    const Stall start_up = g_meter->end();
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
    spin(200); // a span: the selection's own work is left out of the figure
    w->peer_ip_input->setText(QStringLiteral("127.0.0.1"));
    w->peer_port_input->setText(QString::number(port));
    // Set up means up and sending pictures: the sender opens the camera on its own thread.
    qint64 up_ms = -1;
    QElapsedTimer since;
    int peer = -1;
    const Click c = measure_click(
        button(*w, "Call"),
        [&] {
            if (!since.isValid()) since.start();
            answer(listener, &peer);
            if (up_ms < 0 && call_up(*w)) up_ms = since.elapsed();
            return up_ms >= 0 && w->media_streamer && w->media_streamer->frames_sent > 0;
        },
        20000, 1000);
    Figure f{QStringLiteral("6. call set-up with a slow camera (%1 ms open)").arg(SLOW_OPEN_MS), c.stall, {}};
    f.notes << QStringLiteral(
                   "call up after %1, first picture sent after %2%3; camera \"%4\"; the peer got %5 "
                   "of media meanwhile")
                   .arg(seconds(up_ms), at_least(!c.done), seconds(c.elapsed_ms), cameras->currentText(),
                        megabytes(peer >= 0 ? unread_bytes(peer) : 0));
    f.notes << QStringLiteral("start-up with this camera (window and device detection) stalled %1; not part "
                              "of the figure")
                   .arg(stall_text(start_up));
    close_window(w);
    close_fd(peer);
    close_fd(listener);
    set_camera_opener({});
    report(std::move(f));
}

void refresh_ips() {
    auto w = open_window();
    // The line keeps its text while the lookup runs and is rewritten when it answers; emptied
    // here, it shows that moment.
    w->local_ip_label->clear();
    const Click c = measure_click(
        button(*w, "Refresh IPs"), [&] { return !w->local_ip_label->text().isEmpty(); }, 10000, 1000);
    Figure f{QStringLiteral("7. refresh IPs"), c.stall, {}};
    f.notes << QStringLiteral("address line filled in after %1%2: %3")
                   .arg(at_least(!c.done), seconds(c.elapsed_ms), w->local_ip_label->text().simplified());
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
    // Each scenario closes its window before the next opens one.
    QApplication::setQuitOnLastWindowClosed(false);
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
    std::fprintf(g_out, "idle window: longest stall %.2f ms over 2 s (baseline %d ms timer; before %s ms)\n",
                 ms(idle.longest_ns), PERIOD_MS, qPrintable(before(QStringLiteral("idle"))));
    std::fflush(g_out);

    silent_connections(silent);
    call_dead_address();
    send_to_stopped_reader();
    hang_up_stopped_reader();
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
        std::fprintf(
            g_out,
            "RATIO %s: stall / %d ms period %s%.1f, stall / idle stall (%.2f ms) %s%.0f; before %s ms; "
            "%s %.0f ms\n",
            qPrintable(f.name), PERIOD_MS, capped, ms(f.stall.longest_ns) / PERIOD_MS, idle_ms, capped,
            ms(f.stall.longest_ns) / idle_ms, qPrintable(before(f.name)),
            !f.stall.cap_hit && ms(f.stall.longest_ns) <= GOAL_MS ? "within" : "OVER", GOAL_MS);
    }
    // The same figures for one table across the benchmarks (scripts/bench.sh).
    std::fprintf(g_out, "TABLE\tresponsiveness\tidle window: longest stall (ms)\t%.2f\t%d\t%.2f\t-\n",
                 ms(idle.longest_ns), PERIOD_MS, ms(idle.longest_ns) / PERIOD_MS);
    for (const Figure& f : g_figures) {
        const char* capped = f.stall.cap_hit ? ">=" : "";
        std::fprintf(g_out, "TABLE\tresponsiveness\t%s: longest stall (ms)\t%s%.1f\t%d\t%s%.1f\t<= %.0f\n",
                     qPrintable(f.name), capped, ms(f.stall.longest_ns), PERIOD_MS, capped,
                     ms(f.stall.longest_ns) / PERIOD_MS, GOAL_MS / PERIOD_MS);
    }
    std::fflush(g_out);
    return 0;
}
