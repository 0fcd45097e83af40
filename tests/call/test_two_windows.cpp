#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>

#include "media/media_streamer.h"
#include "net/peer_socket.h"
#include "support/call_harness.h"
#include "support/test_env.h"
#include "support/test_main.h"
#include "support/window_access.h"

using namespace glw::test;

namespace {
constexpr int LIMIT = 15000;

// The latest "Connected to" line for `address` in the history, followed by the peer's name line.
bool connected_to(Gloamwire& w, const QString& address, const QString& peer_name) {
    const QStringList lines = history_lines(w);
    const qsizetype a = lines.lastIndexOf(QStringLiteral("--- Connected to %1 ---").arg(address));
    return a >= 0 && lines.indexOf(QStringLiteral("--- Peer name: %1 ---").arg(peer_name), a + 1) > a;
}

} // namespace

// Two real windows in this process call each other over loopback, driven through their widgets.
class TestTwoWindows : public QObject {
    Q_OBJECT

    // Caller dials callee's port and the callee rings; returns the callee's view of the
    // caller's address.
    QString ring(Gloamwire& caller, Gloamwire& callee, int callee_port) {
        set_field(caller.peer_ip_input, "127.0.0.1");
        set_field(caller.peer_port_input, QString::number(callee_port));
        QTest::mouseClick(caller.connect_button, Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return prompt_button(callee, "Accept") != nullptr; }, LIMIT)) return {};
        return GloamwireTestAccess::ringing_socket(callee)->peer_address();
    }
    // As ring(), and the callee accepts.
    QString call(Gloamwire& caller, Gloamwire& callee, int callee_port) {
        const QString address = ring(caller, callee, callee_port);
        if (!address.isEmpty()) QTest::mouseClick(prompt_button(callee, "Accept"), Qt::LeftButton);
        return address;
    }

private slots:
    void call_chat_rename_hang_up_and_call_again() {
        const int port_a = glw::test::free_port();
        const int port_b = glw::test::free_port();
        auto a = make_window(port_a, "Alice");
        auto b = make_window(port_b, "Bob");
        QVERIFY(a && b);
        QCOMPARE(a->server_port, port_a);
        QCOMPARE(b->local_nickname, QStringLiteral("Bob"));

        const QString a_seen_by_b = call(*a, *b, port_b);
        QVERIFY(!a_seen_by_b.isEmpty());
        const QString b_seen_by_a = QStringLiteral("127.0.0.1:%1").arg(port_b);
        QTRY_VERIFY_WITH_TIMEOUT(connected_to(*a, b_seen_by_a, "Bob"), LIMIT);
        QTRY_VERIFY_WITH_TIMEOUT(connected_to(*b, a_seen_by_b, "Alice"), LIMIT);
        for (Gloamwire* w : {a.get(), b.get()}) {
            QCOMPARE(w->tabs->currentIndex(), 1);
            QVERIFY(!w->connect_button->isEnabled());
            QVERIFY(w->disconnect_button->isEnabled());
            QVERIFY(w->send_button->isEnabled());
        }
        QVERIFY(untimed_status(a->status_label->text())
                    .startsWith(QStringLiteral(
                        "Status: ✅  Call active — Bob (127.0.0.1) — 🔒  Encrypted — fingerprint ")));
        QCOMPARE(b->peer_list->item(0)->text(), QStringLiteral("👤  Alice  (connected)"));

        // Markup typed on either end arrives as text on both.
        set_field(a->chat_input, "  hello <b>there</b> & \"you\"  ");
        QTest::mouseClick(a->send_button, Qt::LeftButton);
        QVERIFY(a->chat_input->text().isEmpty());
        const QString a_line = QStringLiteral("Alice: hello <b>there</b> & \"you\"");
        QCOMPARE(history_lines(*a).last(), a_line);
        QTRY_COMPARE_WITH_TIMEOUT(history_lines(*b).last(), a_line, LIMIT);
        set_field(b->chat_input, "<i>back</i>");
        QTest::keyClick(b->chat_input, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(history_lines(*a).last(), QStringLiteral("Bob: <i>back</i>"), LIMIT);
        QCOMPARE(history_lines(*b).last(), QStringLiteral("Bob: <i>back</i>"));

        // White space only: nothing sent, the input keeps it, and the status says why.
        set_field(a->chat_input, "   ");
        QTest::keyClick(a->chat_input, Qt::Key_Return);
        QCOMPARE(a->chat_input->text(), QStringLiteral("   "));
        QCOMPARE(a->status_label->text(), QStringLiteral("Status: Nothing to send: the message is empty"));
        QCOMPARE(history_lines(*a).last(), QStringLiteral("Bob: <i>back</i>"));

        // A new nickname mid-call reaches the peer and names the following lines.
        set_field(a->nickname_input, " A&nn ");
        QTest::mouseClick(button_with_text(a.get(), "Set"), Qt::LeftButton);
        QCOMPARE(a->status_label->text(), QStringLiteral("Status: Nickname set to 'A&nn'"));
        QTRY_COMPARE_WITH_TIMEOUT(history_lines(*b).last(), QStringLiteral("--- Peer name: A&nn ---"), LIMIT);
        QCOMPARE(b->peer_list->item(0)->text(), QStringLiteral("👤  A&nn  (connected)"));
        set_field(a->chat_input, "renamed");
        QTest::keyClick(a->chat_input, Qt::Key_Return);
        QCOMPARE(history_lines(*a).last(), QStringLiteral("A&nn: renamed"));
        QTRY_COMPARE_WITH_TIMEOUT(history_lines(*b).last(), QStringLiteral("A&nn: renamed"), LIMIT);

        // Hang up on A: A is idle and listening, B reads a hang-up, not a failure.
        QTest::mouseClick(a->disconnect_button, Qt::LeftButton);
        QCOMPARE(a->status_label->text(),
                 QStringLiteral("Status: Disconnected — listening on port %1").arg(port_a));
        QVERIFY2(ends_call(history_lines(*a).last(), "Disconnected"), qPrintable(history_lines(*a).last()));
        QTRY_VERIFY_WITH_TIMEOUT(!GloamwireTestAccess::current_peer_socket(*b), LIMIT);
        // Named by the nickname A had at the end, not by A's temporary port.
        QCOMPARE(b->status_label->text(), QStringLiteral("Status: 📵  A&nn (127.0.0.1) ended the call"));
        QVERIFY2(ends_call(history_lines(*b).last(), "A&nn (127.0.0.1) ended the call"),
                 qPrintable(history_lines(*b).last()));
        QCOMPARE(last_line_colour(*b), QColor("grey"));
        QVERIFY(!b->chat_history->toPlainText().contains("Connection lost"));
        QVERIFY(history_lines(*b).filter(QRegularExpression("^--- Disconnected")).isEmpty());
        for (Gloamwire* w : {a.get(), b.get()}) {
            QVERIFY(w->connect_button->isEnabled());
            QVERIFY(!w->disconnect_button->isEnabled());
            QVERIFY(!w->send_button->isEnabled());
            QCOMPARE(w->peer_nickname, QStringLiteral("Peer"));
            QCOMPARE(w->peer_list->item(0)->text(), QStringLiteral("(not connected)"));
        }

        // And again, the other way round; the histories carry on.
        const QString b_seen_by_a2 = call(*b, *a, port_a);
        QVERIFY(!b_seen_by_a2.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(connected_to(*a, b_seen_by_a2, "Bob"), LIMIT);
        QTRY_VERIFY_WITH_TIMEOUT(connected_to(*b, QStringLiteral("127.0.0.1:%1").arg(port_a), "A&nn"), LIMIT);
        QVERIFY(history_lines(*b).contains(a_line));

        // Closing B's window hangs up too.
        b->close();
        QTRY_VERIFY_WITH_TIMEOUT(!GloamwireTestAccess::current_peer_socket(*a), LIMIT);
        QCOMPARE(a->status_label->text(), QStringLiteral("Status: 📵  Bob (127.0.0.1) ended the call"));
        QCOMPARE(last_line_colour(*a), QColor("grey"));
        a->close();
    }

    // Until B answers, A only calls: no media, no call shown. B's Decline reads as no answer.
    void declined_call_was_not_answered() {
        const int port_a = glw::test::free_port();
        const int port_b = glw::test::free_port();
        auto a = make_window(port_a, "Alice");
        auto b = make_window(port_b, "Bob");
        QVERIFY(a && b);
        const QString b_seen_by_a = QStringLiteral("127.0.0.1:%1").arg(port_b);
        set_field(a->peer_ip_input, "127.0.0.1");
        set_field(a->peer_port_input, QString::number(port_b));
        QTest::mouseClick(a->connect_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(prompt_button(*b, "Decline") != nullptr, LIMIT);
        QTRY_COMPARE_WITH_TIMEOUT(a->status_label->text(),
                                  QStringLiteral("Status: 📞  Calling %1…").arg(b_seen_by_a), LIMIT);
        QTest::qWait(500); // a span in which nothing may start before the answer
        QVERIFY(!a->media_streamer);
        QCOMPARE(a->peer_list->item(0)->text(), QStringLiteral("(not connected)"));
        QVERIFY(!a->chat_history->toPlainText().contains("Connected to"));
        QVERIFY(!a->connect_button->isEnabled());
        QVERIFY(a->disconnect_button->isEnabled());

        QTest::mouseClick(prompt_button(*b, "Decline"), Qt::LeftButton);
        const QString text = QStringLiteral("%1 did not answer").arg(b_seen_by_a);
        QTRY_COMPARE_WITH_TIMEOUT(a->status_label->text(), QStringLiteral("Status: 📵  %1").arg(text), LIMIT);
        QCOMPARE(history_lines(*a).last(), QStringLiteral("--- %1 ---").arg(text));
        QVERIFY(!a->chat_history->toPlainText().contains("Connection lost"));
        QVERIFY(a->connect_button->isEnabled());
        a->close();
        b->close();
    }

    // A ring that ends unanswered, because the caller gave up or because nobody answered in
    // time, leaves B a missed call that names the caller, and leaves B as it was.
    void unanswered_ring_is_a_missed_call_data() {
        QTest::addColumn<bool>("caller_hangs_up");
        QTest::newRow("caller hangs up") << true;
        QTest::newRow("ring times out") << false;
    }
    void unanswered_ring_is_a_missed_call() {
        QFETCH(bool, caller_hangs_up);
        const int port_a = glw::test::free_port();
        const int port_b = glw::test::free_port();
        auto a = make_window(port_a, "Alice");
        auto b = make_window(port_b, "Bob");
        QVERIFY(a && b);
        StdoutCapture out;
        const QString before = b->status_label->text();
        QVERIFY(!ring(*a, *b, port_b).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(GloamwireTestAccess::incoming_prompt(*b)->text().startsWith(
                                     "Incoming call from Alice (127.0.0.1)\n🔒  Encrypted — fingerprint "),
                                 LIMIT);
        QCOMPARE(b->status_label->text(), QStringLiteral("Status: 📞  Incoming call from Alice (127.0.0.1)…"));
        QTRY_VERIFY_WITH_TIMEOUT(a->status_label->text().startsWith("Status: 📞  Calling"), LIMIT);
        QTimer* alert = GloamwireTestAccess::alert_timer(*b);
        QVERIFY(alert && alert->isActive());

        if (caller_hangs_up)
            QTest::mouseClick(a->disconnect_button, Qt::LeftButton);
        else
            GloamwireTestAccess::ring_timer(*b)->start(200);
        QTRY_VERIFY_WITH_TIMEOUT(!GloamwireTestAccess::incoming_prompt(*b), LIMIT);
        const QString missed = QStringLiteral("Missed call from Alice (127.0.0.1)");
        QCOMPARE(history_lines(*b).last(), QStringLiteral("--- %1 ---").arg(missed));
        QVERIFY(out.has_line(missed));
        QVERIFY(!out.text().contains("Declined call"));
        QCOMPARE(b->status_label->text(), before);
        QVERIFY(!alert->isActive());
        QVERIFY(!GloamwireTestAccess::current_peer_socket(*b));
        QVERIFY(!GloamwireTestAccess::ringing_socket(*b));
        if (!caller_hangs_up) {
            // The caller reads the closed ring as no answer.
            const QString text = QStringLiteral("127.0.0.1:%1 did not answer").arg(port_b);
            QTRY_COMPARE_WITH_TIMEOUT(a->status_label->text(), QStringLiteral("Status: 📵  %1").arg(text),
                                      LIMIT);
            QVERIFY(a->connect_button->isEnabled());
        }
        a->close();
        b->close();
    }

    // A connection that breaks is still a loss, in red: here the caller's machine resets it.
    void reset_mid_call_is_a_loss() {
        const int port_b = glw::test::free_port();
        auto b = make_window(port_b, "Bob");
        QVERIFY(b);
        RawPeer caller(port_b);
        QVERIFY(caller.connected && caller.send_packet(3, "Raw"));
        QTRY_VERIFY_WITH_TIMEOUT(prompt_button(*b, "Accept") != nullptr, LIMIT);
        QTest::mouseClick(prompt_button(*b, "Accept"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(b->media_streamer, LIMIT);
        close_with_reset(caller.fd);
        caller.fd = sockets::INVALID_HANDLE;
        QTRY_VERIFY_WITH_TIMEOUT(!GloamwireTestAccess::current_peer_socket(*b), LIMIT);
        QCOMPARE(b->status_label->text(), QStringLiteral("Status: ❌  Connection lost: ConnectionResetError"));
        QCOMPARE(last_line_colour(*b), QColor(Qt::red));
        b->close();
    }
};

GLW_TEST_MAIN(TestTwoWindows)
#include "test_two_windows.moc"
