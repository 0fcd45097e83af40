#include <mutex>
#include <optional>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "diag/local_addresses.h"
#include "diag/winsock_repair.h"
#include "media/media_streamer.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "support/call_harness.h"
#include "support/test_main.h"
#include "support/window_access.h"
#include "ui/video_widget.h"

using namespace glw::test;

namespace {

// Upper bound in milliseconds for a wait, not a delay: the QTRY macros go on as soon as their
// condition holds. It has to stay above the slowest thing awaited, the time-outs in
// tests_run_off_the_gui_thread.
constexpr int LIMIT = 15000;

// The error result is checked only at its two ends, since the text between the "Error: " prefix
// and this tail is left open.
const QString REPAIR_FAILED_TAIL = QStringLiteral("\nRun manually as Admin: netsh winsock reset");

// Stands in for the Windows shell: answers the launch with a fixed code, a turn of the event
// loop later as the real one does, and names the program that plays `shutdown`.
class FakeShell : public WinsockShell {
public:
    FakeShell(long long code, QString program)
        : code(code)
        , program(std::move(program)) {}
    // The answer is queued, so the click handler returns first and a test can still see the
    // "Running repair" text and the disabled button. The lambda holds its own copy of the code and
    // does not touch this object again. Qt drops the call if context is destroyed before the timer
    // fires.
    void launch_reset(QObject* context, std::function<void(long long)> done) override {
        ++launches;
        QTimer::singleShot(0, context, [done = std::move(done), c = code] { done(c); });
    }
    QString shutdown_program() const override { return program; }

    long long code;
    QString program;
    // Lets winsock_repair check that one click leads to exactly one launch.
    int launches = 0;
};

// Null means no question is on screen, so this serves both as a wait condition and as the check
// that the box has gone. Visibility counts because a closed box can remain a child of the window
// until it is deleted. The caller does not own the result.
QMessageBox* reboot_question(Gloamwire& w) {
    for (QMessageBox* box : w.findChildren<QMessageBox*>())
        if (box->isVisible() && box->windowTitle() == "Winsock Reset") return box;
    return nullptr;
}

// What the window is doing when the self-test runs.
enum class Busy { Idle, Ringing, InCall };

QString refused_text(int port) {
    return QStringLiteral(
               "❌  FAIL — Connection refused on port %1. Server not running? Click Apply Port to restart.")
        .arg(port);
}

} // namespace

// addColumn and QFETCH pass Busy through Qt's meta-type system. The macro specialises a Qt
// template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Busy)

class TestDiagnostics : public QObject {
    Q_OBJECT

    std::unique_ptr<Gloamwire> w;
    // Set by open_window; the expected messages are built from it.
    int port = 0;

    // The window is expected to come up even when its server cannot bind: two tests pass a port
    // that is already held by something else.
    void open_window(int listen_port) {
        port = listen_port;
        w = make_window(port, "Dora");
        QVERIFY(w);
    }

private slots:
    void initTestCase() {
        // The panel shows these, whatever this machine has; loopback is dropped as usual.
        set_address_findings_source([] {
            // Four addresses go in and three interface lines come out in
            // panel_follows_the_listener, because the loopback one is dropped.
            AddressFindings f;
            f.host_name = {"127.0.0.1", "100.64.1.2", "10.147.17.5", "8.8.4.4"};
            return f;
        });
    }
    void cleanupTestCase() { set_address_findings_source({}); }
    // Qt Test runs this after each data row, failed ones included. The pointer is null when a test
    // opened no window, as in shell_asks_for_netsh_elevated. Closing comes first so that the
    // window handles its close event before it is destroyed.
    void cleanup() {
        if (w) w->close();
        w.reset();
    }

    // The panel right after start-up already knows the server listens, and follows it when
    // the accept thread stops and when a new one starts.
    void panel_follows_the_listener() {
        open_window(free_port());
        // Kept in a variable because the very same line has to return after the restart. The
        // server status is the panel's last line, which is why the checks use endsWith.
        const QString running = QStringLiteral("  ✅  Port %1 — server thread running").arg(port);
        QTRY_VERIFY_WITH_TIMEOUT(w->netinfo_label->text().endsWith(running), LIMIT);
        const QStringList lines = w->netinfo_label->text().split('\n');
        // The heading and three addresses make four lines. The comparison is exact down to the
        // blanks, including those that end the untagged line.
        QCOMPARE(lines.mid(0, 4),
                 (QStringList{"=== Your Network Interfaces ===",
                              "  100.64.1.2          subnet: 100.64.1.x      ← Tailscale",
                              "  10.147.17.5         subnet: 10.147.17.x     ← ZeroTier / VPN",
                              "  8.8.4.4             subnet: 8.8.4.x         "}));

        // Nothing is clicked between the stop and the wait, so the panel has to notice the end of
        // the thread by itself.
        w->server_listener->stop();
        QTRY_VERIFY_WITH_TIMEOUT(
            w->netinfo_label->text().endsWith(
                QStringLiteral("  ❌  Port %1 — server not running, click Apply Port").arg(port)),
            LIMIT);

        // The blanks around the address must be trimmed: the line expected below shows it without
        // them.
        set_field(w->peer_ip_input, " 100.64.1.77 ");
        w->start_server();
        QTRY_VERIFY_WITH_TIMEOUT(w->netinfo_label->text().endsWith(running), LIMIT);
        // The running line was awaited first, so this click refreshes a panel that already knows
        // the new server.
        QTest::mouseClick(button_with_text(w.get(), "Refresh Network Info"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            w->netinfo_label->text().contains(
                "  ✅  100.64.1.2  and  100.64.1.77  are on the same /24 — direct connect should work"),
            LIMIT);
    }

    // PASS, and the test's own connection goes no further than the window, which knows it:
    // no call is shown, and a call running or ringing goes on as if nothing had happened.
    void self_test_leaves_calls_alone_data() {
        QTest::addColumn<Busy>("busy");
        QTest::newRow("idle") << Busy::Idle;
        QTest::newRow("ringing") << Busy::Ringing;
        QTest::newRow("in a call") << Busy::InCall;
    }
    void self_test_leaves_calls_alone() {
        QFETCH(Busy, busy);
        open_window(free_port());
        std::unique_ptr<RawPeer> caller;
        if (busy == Busy::Ringing) {
            caller = std::make_unique<RawPeer>(port);
            QVERIFY(caller->connected && caller->send_packet(3, "Cleo"));
            QTRY_VERIFY_WITH_TIMEOUT(prompt_button(*w, "Accept"), LIMIT);
            QTRY_VERIFY_WITH_TIMEOUT(w->status_label->text().contains("Cleo"), LIMIT);
        } else if (busy == Busy::InCall) {
            caller = answered_caller(*w, port, "Cleo", LIMIT);
            QVERIFY(caller);
            QTRY_COMPARE_WITH_TIMEOUT(w->peer_nickname, QStringLiteral("Cleo"), LIMIT);
        }
        w->tabs->setCurrentIndex(3);
        const QString status = w->status_label->text();
        const QStringList history = history_lines(*w);
        const std::shared_ptr<PeerSocket> socket = GloamwireTestAccess::current_peer_socket(*w);
        const QPointer<QMessageBox> prompt = GloamwireTestAccess::incoming_prompt(*w);
        // Idle, the view shows what it showed at start-up ("Stream stopped" is a call's end).
        const QImage view = w->video_display->grab().toImage();
        StdoutCapture out;

        QTest::mouseClick(w->selftest_button, Qt::LeftButton);
        QCOMPARE(w->selftest_result->text(), QStringLiteral("Testing…"));
        QVERIFY(!w->selftest_button->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(
            w->selftest_result->text(),
            QStringLiteral("✅  PASS — Server is listening on port %1. Your server is working correctly.")
                .arg(port),
            LIMIT);
        QVERIFY(w->selftest_button->isEnabled());
        // The server has had the connection and let it go.
        QTRY_VERIFY_WITH_TIMEOUT(out.text().contains("✓ Test connection from 127.0.0.1:"), LIMIT);
        QVERIFY(!out.text().contains("Real connection"));
        QVERIFY(!out.text().contains("Replacing existing connection"));

        QCOMPARE(w->tabs->currentIndex(), 3);
        QCOMPARE(w->status_label->text(), status);
        QCOMPARE(history_lines(*w), history);
        QCOMPARE(GloamwireTestAccess::current_peer_socket(*w), socket);
        QCOMPARE(GloamwireTestAccess::incoming_prompt(*w), prompt);
        if (busy == Busy::Idle) {
            QVERIFY(!w->media_streamer);
            QCOMPARE(w->video_display->grab().toImage(), view);
            return;
        }
        QVERIFY(caller->pending() >= 0); // not closed
        if (busy == Busy::Ringing) {
            QTest::mouseClick(prompt_button(*w, "Accept"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(w->peer_nickname, QStringLiteral("Cleo"), LIMIT);
        }
        QVERIFY(caller->send_packet(1, "still here"));
        QTRY_COMPARE_WITH_TIMEOUT(history_lines(*w).last(), QStringLiteral("Cleo: still here"), LIMIT);
        QVERIFY(GloamwireTestAccess::current_peer_socket(*w));
    }

    void self_test_refused_when_nothing_listens() {
        open_window(free_port());
        w->server_listener->stop();
        // The return of stop() is not taken as proof that the port is released. A click before
        // then could still find the old listener and get a different answer.
        QTRY_VERIFY_WITH_TIMEOUT(!port_taken(port), LIMIT);
        QTest::mouseClick(w->selftest_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w->selftest_result->text(), refused_text(port), LIMIT);
    }

    // Another program holds the port, so our server could not bind: the port answers, but the
    // test fails, sends that program nothing, and the panel agrees.
    void self_test_fails_when_another_program_holds_the_port() {
        // Has to be created before the window, so that it owns the port when our server tries to
        // bind.
        RawListener other;
        open_window(other.port);
        QTRY_VERIFY_WITH_TIMEOUT(!w->server_listener, LIMIT); // its thread gave up and went
        QTest::mouseClick(w->selftest_button, Qt::LeftButton);
        // The button coming back marks the end of the test whatever the verdict, so the text can
        // then be compared once.
        QTRY_VERIFY_WITH_TIMEOUT(w->selftest_button->isEnabled(), LIMIT);
        QCOMPARE(
            w->selftest_result->text(),
            QStringLiteral("❌  FAIL — Port %1 answers, but this program's server is not listening on it. "
                           "Another program may hold the port: change the Listen Port and click Apply Port.")
                .arg(port));
        // The system completes the connection and queues it on the listening socket, so it can
        // still be collected after the self-test is over.
        auto accepted = other.accept(LIMIT);
        QVERIFY(accepted);
        QTRY_COMPARE_WITH_TIMEOUT(accepted->pending(), -1, LIMIT); // closed, no byte first
        QVERIFY(w->netinfo_label->text().endsWith(
            QStringLiteral("  ❌  Port %1 — server not running, click Apply Port").arg(port)));
    }

    void reach_test_data() {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("port_text"); // {open}, {closed}: ports found at run time
        QTest::addColumn<QString>("expected");
        // Both fields are unusable here, and the port's message has to win.
        QTest::newRow("port checked before address") << ""
                                                     << "abc"
                                                     << "⚠  Invalid port.";
        // 65535 is the highest TCP port, so this value is the first one past the range.
        QTest::newRow("port out of range") << "127.0.0.1"
                                           << "65536"
                                           << "⚠  Invalid port.";
        QTest::newRow("negative port") << "127.0.0.1"
                                       << "-1"
                                       << "⚠  Invalid port.";
        // Blanks alone count as no address, while the port is valid, so the check gets past the
        // port and stops here.
        QTest::newRow("no address") << "  "
                                    << "8765"
                                    << "⚠  Enter peer IP in the Connection tab first.";
        QTest::newRow("closed") << "127.0.0.1"
                                << "{closed}"
                                << "❌  FAIL — Connection refused.  Port {closed} is closed on 127.0.0.1.  Is "
                                   "Gloamwire running on the peer?";
        QTest::newRow("open, fields trimmed")
            << " 127.0.0.1 "
            << " {open} "
            << "✅  PASS — Port {open} is open on 127.0.0.1. The peer's server is reachable.";
    }
    // One body serves the rejected inputs and the real connections. Rejected rows must also leave
    // the button enabled.
    void reach_test() {
        QFETCH(QString, ip);
        QFETCH(QString, port_text);
        QFETCH(QString, expected);
        open_window(free_port());
        RawListener open;
        // Picked while the listener above already holds its own port, so the two numbers cannot
        // coincide.
        const QString closed = QString::number(free_port());
        // Applied to both the input and the expected text so that they name the same port. If the
        // listener got 5000, the field receives " 5000 " and the message must say "Port 5000".
        // Text without a placeholder passes through unchanged.
        const auto fill = [&](QString s) {
            return s.replace("{open}", QString::number(open.port)).replace("{closed}", closed);
        };
        w->peer_ip_input->setText(ip);
        w->peer_port_input->setText(fill(port_text));
        QTest::mouseClick(w->reach_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w->reach_result->text(), fill(expected), LIMIT);
        QTRY_VERIFY_WITH_TIMEOUT(w->reach_button->isEnabled(), LIMIT);
        // Only this row reaches the listener, so only here is there a connection to collect.
        if (port_text.contains("{open}")) {
            auto accepted = open.accept(LIMIT);
            QVERIFY(accepted);
            QTRY_COMPARE_WITH_TIMEOUT(accepted->pending(), -1, LIMIT); // nothing sent
        }
    }

    // Both tests wait out their time-outs on a port that never answers while the window goes
    // on: its timers fire, and each result label says the test is running.
    void tests_run_off_the_gui_thread() {
        DeadAddress dead;
        open_window(dead.port); // our server cannot bind there either
        w->peer_ip_input->setText("127.0.0.1");
        w->peer_port_input->setText(QString::number(dead.port));
        // Both tests are started back to back, so they overlap and each has to look after its own
        // label and button.
        QTest::mouseClick(w->selftest_button, Qt::LeftButton);
        QTest::mouseClick(w->reach_button, Qt::LeftButton);
        QCOMPARE(w->selftest_result->text(), QStringLiteral("Testing…"));
        QCOMPARE(w->reach_result->text(), QStringLiteral("Testing 127.0.0.1:%1 …").arg(dead.port));
        QVERIFY(!w->selftest_button->isEnabled());
        QVERIFY(!w->reach_button->isEnabled());

        // Three seconds at one tick per 100 ms would give about 30. A blocked window would give
        // next to none, since a QTimer does not make up for missed ticks. Asking for 10 leaves
        // room for a slow machine.
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(100);
        QTRY_COMPARE_WITH_TIMEOUT(w->selftest_result->text(),
                                  QStringLiteral("❌  FAIL — Timeout on port %1.").arg(dead.port), LIMIT);
        // Some two seconds of the self-test's three passed with the window free.
        QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
        // Relies on the reach test having the longer time-out of the two. If they were made equal,
        // this check would become a race.
        QVERIFY(!w->reach_button->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(
            w->reach_result->text(),
            QStringLiteral("❌  FAIL — Timeout reaching 127.0.0.1:%1.  Most likely: (1) not on "
                           "the same VPN, (2) firewall on peer, (3) wrong IP.")
                .arg(dead.port),
            LIMIT);
        QVERIFY(w->selftest_button->isEnabled());
        QVERIFY(w->reach_button->isEnabled());
    }

    // A peer name the resolver never answers: the reach test reports a time-out at its own
    // deadline, and a window closed during such a test closes at once; the lookup is left behind.
    void reach_test_with_a_resolver_that_never_answers_data() {
        QTest::addColumn<bool>("close_during");
        QTest::newRow("waits out its time-out") << false;
        QTest::newRow("window closed meanwhile") << true;
    }
    void reach_test_with_a_resolver_that_never_answers() {
        QFETCH(bool, close_during);
        StuckResolver resolver;
        open_window(free_port());
        w->peer_ip_input->setText("peer.test");
        w->peer_port_input->setText("8765");
        QTest::mouseClick(w->reach_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(resolver.asked(), 1, LIMIT);
        if (close_during) {
            w->close();
            w.reset();
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(
                w->reach_result->text(),
                QStringLiteral("❌  FAIL — Timeout reaching peer.test:8765.  Most likely: (1) "
                               "not on the same VPN, (2) firewall on peer, (3) wrong IP."),
                LIMIT);
            QVERIFY(w->reach_button->isEnabled());
        }
        QCOMPARE(resolver.answered(), 0);
    }

    void winsock_off_windows() {
#ifdef Q_OS_WIN
        QSKIP("the Windows build has the repair");
#endif
        open_window(free_port());
        QVERIFY(!w->winsock_shell);
        QVERIFY(!w->winsock_group->isVisibleTo(w.get()));
        // Called directly because the group with its button is hidden. With no shell set, the
        // method has to answer with a message instead of using the null pointer.
        w->repair_winsock();
        QCOMPARE(w->winsock_result->text(), QStringLiteral("This repair tool is Windows-only."));
    }

#ifdef Q_OS_WIN
    // The real Windows shell layer, with only ShellExecuteW itself stood in for: what it is
    // asked to start, off the window's thread, and the code coming back on it.
    void shell_asks_for_netsh_elevated() {
        struct Launch {
            QString verb, file, parameters;
            int show = 0;
            bool on_gui_thread = true;
        };
        // The launcher runs on another thread and captures copies of these pointers, so the record
        // and its mutex outlive this function even if a check ends it early. An empty optional
        // means that the launcher was never called.
        auto seen = std::make_shared<std::optional<Launch>>();
        auto mutex = std::make_shared<std::mutex>();
        QThread* const gui = QThread::currentThread();
        const auto shell = make_winsock_shell(
            [=](const QString& verb, const QString& file, const QString& parameters, int show) {
                const std::lock_guard guard(*mutex);
                *seen = Launch{verb, file, parameters, show, QThread::currentThread() == gui};
                return 2LL; // ERROR_FILE_NOT_FOUND: a failed start
            });
        QVERIFY(shell);
        QCOMPARE(shell->shutdown_program(), QStringLiteral("shutdown"));
        QObject context;
        std::optional<long long> code;
        bool done_on_gui_thread = false;
        // The locals are captured by reference and need no lock as long as the callback arrives on
        // this thread, which the flag verifies.
        shell->launch_reset(&context, [&](long long c) {
            code = c;
            done_on_gui_thread = QThread::currentThread() == gui;
        });
        // Waiting here also runs the event loop, which the returning code needs in order to be
        // delivered on this thread.
        QTRY_VERIFY_WITH_TIMEOUT(code.has_value(), LIMIT);
        QCOMPARE(*code, 2LL);
        QVERIFY(done_on_gui_thread);
        const std::lock_guard guard(*mutex);
        QVERIFY(seen->has_value());
        // This verb makes Windows ask for elevation; without it netsh would start with the
        // program's own rights.
        QCOMPARE((*seen)->verb, QStringLiteral("runas"));
        QCOMPARE((*seen)->file, QStringLiteral("netsh"));
        QCOMPARE((*seen)->parameters, QStringLiteral("winsock reset"));
        QCOMPARE((*seen)->show, 1);
        QVERIFY(!(*seen)->on_gui_thread);
    }
#endif

    // The Windows branch's steps, driven through a stand-in shell and a stand-in `shutdown`
    // that writes down its arguments one a line.
    void winsock_repair_data() {
        // ShellExecuteW reports success with a value above 32, so 42 plays a launch that worked
        // and 5 one that failed.
        QTest::addColumn<long long>("code");
        QTest::addColumn<int>("answer"); // QMessageBox::Yes / No; 0: no question expected
        QTest::addColumn<bool>("program_exists");
        QTest::addColumn<QString>("expected"); // the start of the result text
        QTest::newRow("elevation declined")
            << 5LL << 0 << true
            << "❌  Failed to launch elevated command (code 5).  Run manually as Admin: netsh winsock reset";
        QTest::newRow("reboot") << 42LL << int(QMessageBox::Yes) << true
                                << "Rebooting in 10 seconds… Save your work!";
        QTest::newRow("no reboot") << 42LL << int(QMessageBox::No) << true
                                   << "✅  Winsock reset complete — remember to reboot before retrying.";
        // The launch succeeds and the user says Yes, but no program exists at the path, so the
        // failure comes from starting `shutdown`.
        QTest::newRow("shutdown missing") << 42LL << int(QMessageBox::Yes) << false << "❌  Error: ";
    }
    void winsock_repair() {
        QFETCH(long long, code);
        QFETCH(int, answer);
        QFETCH(bool, program_exists);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString program = dir.filePath("shutdown");
        // Must match the name the script writes to: its own path, $0, followed by ".args".
        const QString recorded = program + ".args";
#ifdef Q_OS_WIN
        // The stand-in `shutdown` is a shell script.
        if (program_exists && answer == int(QMessageBox::Yes)) QSKIP("needs a POSIX shell for its stand-in");
#endif
        if (program_exists) {
            QFile script(program);
            QVERIFY(script.open(QIODevice::WriteOnly));
            // Quoting "$@" keeps an argument with blanks in one piece, so five arguments give five
            // lines even though the last is a whole sentence.
            script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n");
            // Closing writes the data out, and Linux refuses to execute a file that is still open
            // for writing.
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        open_window(free_port());
        auto shell = std::make_shared<FakeShell>(code, program);
        // Swapped in before the click, so no real repair is started. The test keeps its own
        // reference in order to read launches afterwards.
        w->winsock_shell = shell;

        QTest::mouseClick(w->winsock_button, Qt::LeftButton);
        QCOMPARE(w->winsock_result->text(), QStringLiteral("Running repair — a UAC prompt will appear…"));
        QVERIFY(!w->winsock_button->isEnabled());
        // After a failed launch no box may appear, so the row with answer 0 goes straight to the
        // result.
        if (answer != 0) {
            QTRY_VERIFY_WITH_TIMEOUT(reboot_question(*w), LIMIT);
            QMessageBox* box = reboot_question(*w);
            QCOMPARE(box->text(),
                     QStringLiteral(
                         "Winsock reset command sent.\n\nYou MUST reboot for the fix to take effect.\n\n"
                         "Reboot now?"));
            QTest::mouseClick(box->button(QMessageBox::StandardButton(answer)), Qt::LeftButton);
        }
        // The button is enabled again at the end of every path, which makes it the one signal that
        // fits all rows.
        QTRY_VERIFY_WITH_TIMEOUT(w->winsock_button->isEnabled(), LIMIT);
        const QString result = w->winsock_result->text();
        QVERIFY2(result.startsWith(expected), qPrintable(result));
        if (expected.startsWith("❌  Error")) QVERIFY(result.endsWith(REPAIR_FAILED_TAIL));
        QVERIFY(!reboot_question(*w));
        QCOMPARE(shell->launches, 1);

        // A recording may exist only when the user said Yes and there was a program to run; the
        // other rows must leave no file.
        const bool rebooted = answer == QMessageBox::Yes && program_exists;
        // Checked without waiting, so the repair has to let the program finish before it enables
        // the button.
        QCOMPARE(QFile::exists(recorded), rebooted);
        if (rebooted) {
            QFile args(recorded);
            QVERIFY(args.open(QIODevice::ReadOnly));
            // The 10 is the delay in seconds and has to agree with "Rebooting in 10 seconds" in
            // the result text.
            QCOMPARE(QString::fromUtf8(args.readAll()),
                     QStringLiteral("/r\n/t\n10\n/c\nRebooting to complete Winsock repair…\n"));
        }
    }
};

GLW_TEST_MAIN(TestDiagnostics)
#include "test_diagnostics.moc"
