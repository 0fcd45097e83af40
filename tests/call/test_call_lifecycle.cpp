#include <atomic>
#include <chrono>
#include <thread>

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTimer>

#include "call/chat_lines.h"
#include "media/media_streamer.h"
#include "net/peer_connector.h"
#include "net/server_listener.h"
#include "net/socket_listener.h"
#include "support/call_harness.h"
#include "support/media_fixture.h"
#include "support/test_main.h"
#include "support/window_access.h"
#include "ui/video_widget.h"

using namespace glw::test;

namespace {
constexpr int LIMIT = 15000;
constexpr quint8 NICKNAME = 3;

// How a ringing call ends without being accepted.
enum class RingEnd { DeclineButton, TimeOut, WindowCloses };
} // namespace

Q_DECLARE_METATYPE(RingEnd)
Q_DECLARE_METATYPE(std::optional<int>)

class TestCallLifecycle : public QObject {
    Q_OBJECT

    std::unique_ptr<Gloamwire> w;
    int port = 0;

    // A raw caller that passes screening and is accepted, leaving the window in a call.
    std::unique_ptr<RawPeer> accepted_caller(const QByteArray& nickname) {
        auto peer = std::make_unique<RawPeer>(port);
        if (!peer->connected || !peer->send_packet(NICKNAME, nickname)) return nullptr;
        if (!QTest::qWaitFor([&] { return prompt_button(*w, "Accept") != nullptr; }, LIMIT)) return nullptr;
        QTest::mouseClick(prompt_button(*w, "Accept"), Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return w->peer_nickname == QString::fromUtf8(nickname).trimmed(); },
                             LIMIT))
            return nullptr;
        return peer;
    }

private slots:
    void init() {
        port = glw::test::free_port();
        w = make_window(port, "Wendy");
        QVERIFY(w);
        QCOMPARE(w->status_label->text(),
                 QStringLiteral("Status: Listening on port %1 — awaiting peer…").arg(port));
    }
    void cleanup() {
        if (w) w->close();
        w.reset();
    }

    void restart_server_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<int>>("accepted"); // none: refused
        const int free = glw::test::free_port();
        const std::optional<int> refused;
        QTest::newRow("1023") << "1023" << refused;
        QTest::newRow("65536") << "65536" << refused;
        QTest::newRow("word") << "eighty" << refused;
        QTest::newRow("1024") << "1024" << std::optional<int>(1024);
        QTest::newRow("65535") << "65535" << std::optional<int>(65535);
        QTest::newRow("blanks around") << QStringLiteral(" %1 ").arg(free) << std::optional<int>(free);
    }
    void restart_server() {
        QFETCH(QString, text);
        QFETCH(std::optional<int>, accepted);
        set_field(w->peer_port_input, "4321");
        set_field(w->port_input, text);
        QTest::mouseClick(button_with_text(w.get(), "Apply Port"), Qt::LeftButton);
        const QSettings stored(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME);
        if (!accepted) {
            QCOMPARE(w->status_label->text(), QStringLiteral("Status: ❌ Invalid port (must be 1024–65535)"));
            QCOMPARE(w->server_port, port);
            QCOMPARE(stored.value("server_port").toInt(), port);
            QCOMPARE(w->peer_port_input->text(), QStringLiteral("4321"));
            return;
        }
        QCOMPARE(w->status_label->text(),
                 QStringLiteral("Status: Server restarted on port %1").arg(*accepted));
        QCOMPARE(w->server_port, *accepted);
        QCOMPARE(stored.value("server_port").toInt(), *accepted);
        QCOMPARE(w->peer_port_input->text(), QString::number(*accepted));
        QVERIFY(w->server_listener);
        QCOMPARE(w->server_listener->port, *accepted);
    }

    // A port someone else holds: the success text first, then the bind failure replaces it.
    // A replaced listener's failure arriving late must not overwrite the current status.
    void bind_failure_shows_on_status() {
        const int held = glw::test::free_port();
        const sockets::Handle holder = sockets::listen_tcp("0.0.0.0", held, 1);

        set_field(w->port_input, QString::number(held));
        QTest::mouseClick(button_with_text(w.get(), "Apply Port"), Qt::LeftButton);
        QCOMPARE(w->status_label->text(), QStringLiteral("Status: Server restarted on port %1").arg(held));
        const QString failure = QStringLiteral("Status: ❌ Cannot listen on port %1: ").arg(held);
        QTRY_VERIFY_WITH_TIMEOUT(w->status_label->text().startsWith(failure), LIMIT);
        QVERIFY(w->status_label->text().size() > failure.size());

        set_field(w->port_input, QString::number(held));
        QTest::mouseClick(button_with_text(w.get(), "Apply Port"), Qt::LeftButton);
        const int fresh = glw::test::free_port();
        set_field(w->port_input, QString::number(fresh));
        QTest::mouseClick(button_with_text(w.get(), "Apply Port"), Qt::LeftButton);
        const QString restarted = QStringLiteral("Status: Server restarted on port %1").arg(fresh);
        // Once the new listener holds its port the old one's failure has long been handed over.
        QTRY_VERIFY_WITH_TIMEOUT(port_taken(fresh), LIMIT);
        QTest::qWait(300); // room for a late failure text, which must not come
        QCOMPARE(w->status_label->text(), restarted);
        sockets::close(holder);
    }

    // At start-up the failure comes before the deferred detection, which must not cover it
    // with a listening text.
    void bind_failure_at_start_up_outlives_detection() {
        const int held = glw::test::free_port();
        const sockets::Handle holder = sockets::listen_tcp("0.0.0.0", held, 1);
        auto other = make_window(held, "Held");
        QVERIFY(other);
        const QString failure = QStringLiteral("Status: ❌ Cannot listen on port %1: ").arg(held);
        QTRY_VERIFY_WITH_TIMEOUT(other->status_label->text().startsWith(failure), LIMIT);
        QTRY_VERIFY_WITH_TIMEOUT(GloamwireTestAccess::devices_detected(*other), LIMIT);
        QVERIFY2(other->status_label->text().startsWith(failure), qPrintable(other->status_label->text()));
        other->close();
        sockets::close(holder);
    }

    void connect_to_peer_data() {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("port_text");
        QTest::addColumn<QString>("status");
        QTest::newRow("port checked before address") << ""
                                                     << "abc"
                                                     << "Status: ❌ Invalid port number";
        QTest::newRow("port with inner blank") << "127.0.0.1"
                                               << "80 80"
                                               << "Status: ❌ Invalid port number";
        QTest::newRow("empty address") << "   "
                                       << "8765"
                                       << "Status: ❌ Enter peer IP address first";
        QTest::newRow("refused") << "127.0.0.1" << QString::number(glw::test::free_port())
                                 << "Status: ❌ Connection refused — is the app running on the peer?";
        QTest::newRow("refused, blanks around")
            << " 127.0.0.1 " << QString(" %1 ").arg(glw::test::free_port())
            << "Status: ❌ Connection refused — is the app running on the peer?";
        QTest::newRow("port 70000") << "127.0.0.1"
                                    << "70000"
                                    << "Status: ❌ Connect error: *";
    }
    void connect_to_peer() {
        QFETCH(QString, ip);
        QFETCH(QString, port_text);
        QFETCH(QString, status);
        set_field(w->peer_ip_input, ip);
        set_field(w->peer_port_input, port_text);
        QTest::mouseClick(w->connect_button, Qt::LeftButton);
        // The connect runs off the GUI thread; its outcome arrives as a status.
        QTRY_VERIFY_WITH_TIMEOUT(!w->status_label->text().startsWith("Status: Connecting"), LIMIT);
        if (status.endsWith('*')) {
            status.chop(1);
            QVERIFY2(w->status_label->text().startsWith(status), qPrintable(w->status_label->text()));
            QVERIFY(w->status_label->text().size() > status.size());
        } else {
            QCOMPARE(w->status_label->text(), status);
        }
        QVERIFY(w->connect_button->isEnabled());
        QVERIFY(!w->disconnect_button->isEnabled());
        QVERIFY(!GloamwireTestAccess::current_peer_socket(*w));
    }

    void probes_are_screened_out() {
        StdoutCapture out;
        auto call = accepted_caller("Cal");
        QVERIFY(call);
        const auto socket = GloamwireTestAccess::current_peer_socket(*w);
        const QString status = w->status_label->text();
        const int lines = history_lines(*w).size();

        RawPeer empty(port);
        QVERIFY(empty.connected);
        empty.close();
        const QString empty_line =
            QStringLiteral("Probe / empty connection from %1 — ignored").arg(empty.address());
        QTRY_VERIFY_WITH_TIMEOUT(out.has_line(empty_line), LIMIT);

        RawPeer silent(port);
        QVERIFY(silent.connected);
        QVERIFY(silent.closed_by_peer(LIMIT));
        QTRY_VERIFY_WITH_TIMEOUT(
            out.has_line(QStringLiteral("No data from %1 within 2 s — probe ignored").arg(silent.address())),
            LIMIT);

        // The call is exactly as it was: same connection, status, history, no prompt.
        QCOMPARE(GloamwireTestAccess::current_peer_socket(*w), socket);
        QCOMPARE(untimed_status(w->status_label->text()), untimed_status(status));
        QCOMPARE(history_lines(*w).size(), lines);
        QVERIFY(!GloamwireTestAccess::incoming_prompt(*w));
        QCOMPARE(call->pending(), 1); // only our own nickname packet, still unread
        quint8 type = 0;
        QByteArray payload;
        QVERIFY(call->read_packet(&type, &payload));
        QCOMPARE(payload, QByteArray("Wendy"));
    }

    // Until Accept the caller gets nothing and no reader runs; Accept sets the call up.
    void ringing_admits_only_on_accept() {
        StdoutCapture out;
        const QString before = w->status_label->text();
        RawPeer caller(port);
        QVERIFY(caller.connected);
        QVERIFY(caller.send_packet(NICKNAME, "  <i>Rae</i>  "));
        QTRY_VERIFY_WITH_TIMEOUT(GloamwireTestAccess::incoming_prompt(*w), LIMIT);
        QMessageBox* prompt = GloamwireTestAccess::incoming_prompt(*w);
        QCOMPARE(prompt->windowTitle(), QStringLiteral("Incoming Call"));
        // Named once its name has come, by host only: the caller's port is a passing one.
        QTRY_COMPARE_WITH_TIMEOUT(
            prompt->text(), QStringLiteral("Incoming call from <i>Rae</i> (127.0.0.1)\n") + plain_call_text(),
            LIMIT);
        // The caller's name is its characters, not markup, in the prompt and on the status line.
        for (QLabel* label : {prompt->findChild<QLabel*>("qt_msgbox_label"), w->status_label}) {
            QVERIFY(label);
            QVERIFY(!paints_like(label, Qt::RichText));
            QVERIFY(paints_like(label, Qt::PlainText));
        }
        QVERIFY(prompt->isVisible());
        QCOMPARE(prompt->defaultButton(), prompt_button(*w, "Accept"));
        QVERIFY(prompt_button(*w, "Decline"));
        QCOMPARE(w->status_label->text(),
                 QStringLiteral("Status: 📞  Incoming call from <i>Rae</i> (127.0.0.1)…"));

        QTest::qWait(500); // a span in which nothing may start while it rings
        QCOMPARE(caller.pending(), 0);
        QVERIFY(!GloamwireTestAccess::current_peer_socket(*w));
        QVERIFY(!GloamwireTestAccess::listener_thread(*w));
        QVERIFY(w->connect_button->isEnabled());
        QVERIFY(!out.has_line(QStringLiteral("✓ Real connection from %1").arg(caller.address())));
        QVERIFY(before.startsWith("Status: Listening"));

        QTest::mouseClick(prompt_button(*w, "Accept"), Qt::LeftButton);
        QVERIFY(!GloamwireTestAccess::incoming_prompt(*w));
        quint8 type = 0;
        QByteArray payload;
        QVERIFY(caller.read_packet(&type, &payload));
        QCOMPARE(type, NICKNAME);
        QCOMPARE(payload, QByteArray("Wendy"));
        QVERIFY(out.has_line(QStringLiteral("✓ Real connection from %1").arg(caller.address())));
        // Named as the ringing caller was, by the nickname it sent.
        QCOMPARE(untimed_status(w->status_label->text()),
                 QStringLiteral("Status: ✅  Call active — <i>Rae</i> (127.0.0.1) — ") + plain_call_text());
        QCOMPARE(w->tabs->currentIndex(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(w->peer_nickname, QStringLiteral("<i>Rae</i>"), LIMIT);
        const QStringList lines = history_lines(*w);
        QCOMPARE(lines.mid(lines.size() - 2),
                 (QStringList{QStringLiteral("--- Connected to %1 ---").arg(caller.address()),
                              QStringLiteral("--- Peer name: <i>Rae</i> ---")}));
    }

    // Decline and the window closing end the ring the same way; a ring that runs out is a
    // missed call, not a declined one.
    void ring_ends_unanswered_data() {
        QTest::addColumn<RingEnd>("how");
        QTest::addColumn<QString>("event");
        QTest::newRow("Decline button") << RingEnd::DeclineButton << "Declined call from Dee (127.0.0.1)";
        QTest::newRow("time-out") << RingEnd::TimeOut << "Missed call from Dee (127.0.0.1)";
        QTest::newRow("window closes") << RingEnd::WindowCloses << "Declined call from Dee (127.0.0.1)";
    }
    void ring_ends_unanswered() {
        QFETCH(RingEnd, how);
        QFETCH(QString, event);
        StdoutCapture out;
        const QString before = w->status_label->text();
        RawPeer caller(port);
        QVERIFY(caller.connected);
        QVERIFY(caller.send_packet(NICKNAME, "Dee"));
        QTRY_VERIFY_WITH_TIMEOUT(GloamwireTestAccess::incoming_prompt(*w), LIMIT);
        QTRY_COMPARE_WITH_TIMEOUT(GloamwireTestAccess::incoming_prompt(*w)->text(),
                                  QStringLiteral("Incoming call from Dee (127.0.0.1)\n") + plain_call_text(),
                                  LIMIT);
        // The window asks for attention while it rings, and stops asking however it ends.
        QTimer* alert = GloamwireTestAccess::alert_timer(*w);
        QVERIFY(alert && alert->isActive());
        QTimer* ring = GloamwireTestAccess::ring_timer(*w);
        QCOMPARE(ring->interval(), 30000);
        if (how == RingEnd::DeclineButton) QTest::mouseClick(prompt_button(*w, "Decline"), Qt::LeftButton);
        if (how == RingEnd::WindowCloses) w->close();
        // The 30 s themselves are not waited for: the timer's interval is what counts.
        if (how == RingEnd::TimeOut) ring->start(200);
        QVERIFY(caller.closed_by_peer(LIMIT));
        QVERIFY(!alert->isActive());
        QVERIFY2(out.has_line(event), qPrintable(out.text()));
        const bool missed = how == RingEnd::TimeOut;
        QCOMPARE(history_lines(*w).contains(QStringLiteral("--- Missed call from Dee (127.0.0.1) ---")),
                 missed);
        QCOMPARE(out.text().contains("Declined call"), !missed);
        QVERIFY(!GloamwireTestAccess::incoming_prompt(*w));
        QVERIFY(!GloamwireTestAccess::ringing_socket(*w));
        QVERIFY(!GloamwireTestAccess::current_peer_socket(*w));
        if (how != RingEnd::WindowCloses) QCOMPARE(w->status_label->text(), before);
        ring->setInterval(30000);
    }

    // Callers that arrive while one rings wait their turn, without a reader of their own, and
    // are shown; beyond the bound they are turned away as busy.
    void callers_wait_while_one_rings() {
        StdoutCapture out;
        RawPeer first(port);
        QVERIFY(first.send_packet(NICKNAME, "One"));
        QTRY_VERIFY_WITH_TIMEOUT(GloamwireTestAccess::incoming_prompt(*w), LIMIT);
        QPointer<QMessageBox> prompt = GloamwireTestAccess::incoming_prompt(*w);
        std::vector<std::unique_ptr<RawPeer>> waiting;
        for (const char* name : {"Two", "Three", "Four"}) {
            waiting.push_back(std::make_unique<RawPeer>(port));
            QVERIFY(waiting.back()->send_packet(NICKNAME, name));
            QTRY_VERIFY_WITH_TIMEOUT(
                out.has_line(QStringLiteral("Another call is waiting: %1 (127.0.0.1)").arg(name)), LIMIT);
        }
        QCOMPARE(prompt->informativeText(),
                 QStringLiteral("Another call is waiting: Two (127.0.0.1), and 2 more"));
        RawPeer busy(port);
        QVERIFY(busy.send_packet(NICKNAME, "Five"));
        QVERIFY(busy.closed_by_peer(LIMIT));
        QVERIFY(out.has_line(QStringLiteral("Busy — declined call from %1").arg(busy.address())));
        // The first still rings, and nobody has a reader yet but it.
        QCOMPARE(GloamwireTestAccess::incoming_prompt(*w), prompt);
        QCOMPARE(first.pending(), 0);
        for (const auto& peer : waiting)
            QCOMPARE(peer->pending(), 0);

        // Accepting the first makes the next ring, during the call.
        QTest::mouseClick(prompt_button(*w, "Accept"), Qt::LeftButton);
        quint8 type = 0;
        QByteArray payload;
        QVERIFY(first.read_packet(&type, &payload));
        QTRY_VERIFY_WITH_TIMEOUT(GloamwireTestAccess::incoming_prompt(*w), LIMIT);
        QTRY_COMPARE_WITH_TIMEOUT(GloamwireTestAccess::incoming_prompt(*w)->text(),
                                  QStringLiteral("Incoming call from Two (127.0.0.1)\n") + plain_call_text(),
                                  LIMIT);
        QCOMPARE(GloamwireTestAccess::incoming_prompt(*w)->informativeText(),
                 QStringLiteral("Another call is waiting: Three (127.0.0.1), and 1 more"));

        // Declined, its address must wait: the two behind it come from the same address here,
        // so they are turned away, and so is a new call from it.
        QTest::mouseClick(prompt_button(*w, "Decline"), Qt::LeftButton);
        QVERIFY(waiting[0]->closed_by_peer(LIMIT));
        QVERIFY(waiting[1]->closed_by_peer(LIMIT));
        QVERIFY(waiting[2]->closed_by_peer(LIMIT));
        QVERIFY(!GloamwireTestAccess::incoming_prompt(*w));
        RawPeer again(port);
        QVERIFY(again.send_packet(NICKNAME, "Two"));
        QVERIFY(again.closed_by_peer(LIMIT));
        QVERIFY2(out.text().contains(QStringLiteral("Declined call from %1: its last call went unanswered — "
                                                    "127.0.0.1 may call again in ")
                                         .arg(again.address())),
                 qPrintable(out.text()));
        // The call itself went on throughout.
        QVERIFY(GloamwireTestAccess::current_peer_socket(*w));
        QCOMPARE(first.pending(), 0);
    }

    // Each unanswered ring from one address doubles its wait before the next may ring.
    void unanswered_rings_back_off() {
        StdoutCapture out;
        for (int round = 0; round < 3; ++round) {
            RawPeer caller(port);
            QVERIFY(caller.send_packet(NICKNAME, "Again"));
            QTRY_VERIFY_WITH_TIMEOUT(GloamwireTestAccess::incoming_prompt(*w), LIMIT);
            QTest::mouseClick(prompt_button(*w, "Decline"), Qt::LeftButton);
            QVERIFY(caller.closed_by_peer(LIMIT));
            RawPeer too_soon(port);
            QVERIFY(too_soon.send_packet(NICKNAME, "Again"));
            QVERIFY(too_soon.closed_by_peer(LIMIT));
            // The pause left, rounded up: all of it on a quick machine, more than the last
            // round's whole pause on any.
            const int wait_s = 2 << round;
            const QRegularExpression told(
                QStringLiteral("Declined call from %1: its last call went unanswered — "
                               "127.0.0.1 may call again in (\\d+) s")
                    .arg(QRegularExpression::escape(too_soon.address())));
            const QRegularExpressionMatch said = told.match(out.text());
            QVERIFY2(said.hasMatch(), qPrintable(out.text()));
            const int left_s = said.captured(1).toInt();
            QVERIFY2(left_s <= wait_s && left_s > wait_s / 2, qPrintable(said.captured(0)));
            if (round < 2) QTest::qWait(wait_s * 1000 + 100); // the pause itself is what is tested
        }
    }

    void accepted_second_caller_replaces_call() {
        StdoutCapture out;
        auto first = accepted_caller("First");
        QVERIFY(first);
        RawPeer second(port);
        QVERIFY(second.send_packet(NICKNAME, "Second"));
        QTRY_VERIFY_WITH_TIMEOUT(GloamwireTestAccess::incoming_prompt(*w), LIMIT);
        // Still the first call while the second rings.
        QVERIFY(GloamwireTestAccess::current_peer_socket(*w));
        const QPointer<SocketListener> first_reader = GloamwireTestAccess::listener_thread(*w);
        QVERIFY(first_reader);
        QTest::mouseClick(prompt_button(*w, "Accept"), Qt::LeftButton);
        QVERIFY(out.has_line("Replacing existing connection"));
        QVERIFY(first->closed_by_peer(LIMIT));
        QTRY_COMPARE_WITH_TIMEOUT(w->peer_nickname, QStringLiteral("Second"), LIMIT);
        const QStringList lines = history_lines(*w);
        QVERIFY(lines.filter(QRegularExpression("^--- Disconnected")).isEmpty());
        QVERIFY(lines.contains(QStringLiteral("--- Connected to %1 ---").arg(second.address())));
        QCOMPARE(untimed_status(w->status_label->text()),
                 QStringLiteral("Status: ✅  Call active — Second (127.0.0.1) — ") + plain_call_text());
        // The replaced call's reader ended without a loss report on this side: it is gone, and
        // whatever it emitted has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(first_reader.isNull(), LIMIT);
        QCoreApplication::processEvents();
        QVERIFY(!w->chat_history->toPlainText().contains("Connection lost"));
        QVERIFY(GloamwireTestAccess::current_peer_socket(*w));
    }

    // The self-test's one zero byte is no caller's first packet: the server closes it without
    // a call or a ring, and the window never sees it.
    void selftest_connection_is_closed_unseen() {
        StdoutCapture out;
        const QString status = w->status_label->text();
        RawPeer self(port);
        QVERIFY(self.send_raw(QByteArray(1, '\0')));
        QVERIFY(self.closed_by_peer(LIMIT));
        QTRY_VERIFY_WITH_TIMEOUT(
            out.has_line(
                QStringLiteral("✓ Test connection from %1 reached the server — closed").arg(self.address())),
            LIMIT);
        QVERIFY(!out.text().contains(QStringLiteral("Real connection from %1").arg(self.address())));
        QVERIFY(!GloamwireTestAccess::current_peer_socket(*w));
        QVERIFY(!GloamwireTestAccess::incoming_prompt(*w));
        QVERIFY(w->chat_history->toPlainText().isEmpty());
        QCOMPARE(w->status_label->text(), status);
        QCOMPARE(w->tabs->currentIndex(), 0);
    }

    // Return in either peer field is a click on Call, and only while Call may be clicked; a
    // chat line typed before the callee answers stays home and the status says so.
    void return_places_the_call_data() {
        QTest::addColumn<bool>("in_port_field");
        QTest::newRow("Return in Peer IP") << false;
        QTest::newRow("Return in Port") << true;
    }
    void return_places_the_call() {
        QFETCH(bool, in_port_field);
        RawListener listener;
        set_field(w->peer_ip_input, "127.0.0.1");
        set_field(w->peer_port_input, QString::number(listener.port));
        QLineEdit* field = in_port_field ? w->peer_port_input : w->peer_ip_input;
        QTest::keyClick(field, Qt::Key_Return);
        std::unique_ptr<RawPeer> peer = listener.accept(LIMIT);
        QVERIFY(peer && peer->connected);
        QTRY_COMPARE_WITH_TIMEOUT(w->status_label->text(),
                                  QStringLiteral("Status: 📞  Calling 127.0.0.1:%1…").arg(listener.port),
                                  LIMIT);
        quint8 type = 0;
        QByteArray payload;
        QVERIFY(peer->read_offer());

        // Call is off while calling: a second Return starts no second connect.
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(w->status_label->text(),
                 QStringLiteral("Status: 📞  Calling 127.0.0.1:%1…").arg(listener.port));
        set_field(w->chat_input, "too early");
        QTest::keyClick(w->chat_input, Qt::Key_Return);
        QCOMPARE(w->status_label->text(),
                 QStringLiteral("Status: The call is not answered yet: the message was not sent"));
        QCOMPARE(w->chat_input->text(), QStringLiteral("too early"));
        QVERIFY(w->chat_history->toPlainText().isEmpty());
        // Everything the callee gets up to the hang-up holds no chat line.
        QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
        while (peer->read_packet(&type, &payload))
            QVERIFY2(type != 1, payload.constData());
        QVERIFY(peer->closed_by_peer(LIMIT));
    }

    void hang_up_returns_to_idle() {
        auto call = accepted_caller("Hal");
        QVERIFY(call);
        QTRY_COMPARE_WITH_TIMEOUT(w->peer_nickname, QStringLiteral("Hal"), LIMIT);
        QVERIFY(w->send_button->isEnabled());
        const QPointer<SocketListener> reader = GloamwireTestAccess::listener_thread(*w);
        QVERIFY(reader);
        QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
        QCOMPARE(w->status_label->text(),
                 QStringLiteral("Status: Disconnected — listening on port %1").arg(port));
        QVERIFY2(ends_call(history_lines(*w).last(), "Disconnected"), qPrintable(history_lines(*w).last()));
        QCOMPARE(w->peer_nickname, QStringLiteral("Peer"));
        QVERIFY(w->connect_button->isEnabled());
        QVERIFY(!w->disconnect_button->isEnabled());
        QVERIFY(!w->send_button->isEnabled());
        QCOMPARE(w->peer_list->count(), 1);
        QCOMPARE(w->peer_list->item(0)->text(), QStringLiteral("(not connected)"));
        QVERIFY(call->closed_by_peer(LIMIT));
        // The reader is gone, and whatever it emitted has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(reader.isNull(), LIMIT);
        QCoreApplication::processEvents();
        QVERIFY(!w->chat_history->toPlainText().contains("Connection lost"));
    }

    // Peer lines show the peer's markup as text; invalid UTF-8 is dropped without a trace.
    void incoming_text_is_shown_literally() {
        auto call = accepted_caller("<i>Eve</i>");
        QVERIFY(call);
        QTRY_COMPARE_WITH_TIMEOUT(w->peer_nickname, QStringLiteral("<i>Eve</i>"), LIMIT);
        QVERIFY(call->send_packet(1, QByteArray("caf\xe9")));
        QVERIFY(call->send_packet(1, "<b>hi</b> & </span>"));
        QTRY_COMPARE_WITH_TIMEOUT(history_lines(*w).last(), QStringLiteral("<i>Eve</i>: <b>hi</b> & </span>"),
                                  LIMIT);
        QVERIFY(!w->chat_history->toPlainText().contains("caf"));
        QCOMPARE(w->peer_list->item(0)->text(), QStringLiteral("👤  <i>Eve</i>  (connected)"));
    }

    // While a connect runs the window goes on; Hang Up cancels it.
    void hang_up_cancels_a_connect() {
        DeadAddress dead;
        set_field(w->peer_ip_input, "127.0.0.1");
        set_field(w->peer_port_input, QString::number(dead.port));
        QTest::mouseClick(w->connect_button, Qt::LeftButton);
        const QString connecting = QStringLiteral("Status: Connecting to 127.0.0.1:%1…").arg(dead.port);
        QCOMPARE(w->status_label->text(), connecting);
        QVERIFY(!w->connect_button->isEnabled());
        QVERIFY(w->disconnect_button->isEnabled());
        QTest::qWait(1000); // a second of the hanging connect, through which the window goes on
        QCOMPARE(w->status_label->text(), connecting);
        const QPointer<PeerConnector> connector = GloamwireTestAccess::connector(*w);
        QVERIFY(connector);
        QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
        QCOMPARE(w->status_label->text(),
                 QStringLiteral("Status: Call cancelled — listening on port %1").arg(port));
        QVERIFY(w->connect_button->isEnabled());
        QVERIFY(!w->disconnect_button->isEnabled());
        // The cancelled connect is gone, and nothing it might have sent has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(connector.isNull(), LIMIT);
        QCoreApplication::processEvents();
        QVERIFY(!GloamwireTestAccess::current_peer_socket(*w));
        QVERIFY(w->chat_history->toPlainText().isEmpty());
    }

    // Frames still arriving when the call ends are dropped: the view says the stream stopped
    // and shows no frame of the call that ended.
    void nothing_is_painted_after_the_call_ends() {
        RawListener listener;
        set_field(w->peer_ip_input, "127.0.0.1");
        set_field(w->peer_port_input, QString::number(listener.port));
        QTest::mouseClick(w->connect_button, Qt::LeftButton);
        std::unique_ptr<RawPeer> peer = listener.accept(LIMIT);
        QVERIFY(peer && peer->connected);
        QVERIFY(peer->send_packet(NICKNAME, "Raw"));
        QTRY_VERIFY_WITH_TIMEOUT(w->send_button->isEnabled(), LIMIT);
        QByteArray frame;
        append_media_chunk(frame, VIDEO_TAG, jpeg_frame(160, 120, Qt::red));
        const QByteArray packet = packet_bytes(2, frame);
        QVERIFY(peer->send_raw(packet));
        QTRY_VERIFY_WITH_TIMEOUT(centre_of(w->video_display).red() > 150, LIMIT);

        std::atomic<bool> sending{true};
        std::atomic<int> sent{0};
        std::thread frames([&] {
            // A peer's camera pace, kept up through the hang-up.
            while (sending && peer->send_raw(packet)) {
                ++sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(sent >= 10, LIMIT);
        const QPointer<SocketListener> reader = GloamwireTestAccess::listener_thread(*w);
        QVERIFY(reader);
        QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
        // The reader is gone and the decoder idle, and whatever they passed on has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(reader.isNull(), LIMIT);
        QTRY_VERIFY_WITH_TIMEOUT(
            !GloamwireTestAccess::frame_decoder(*w) || GloamwireTestAccess::frame_decoder(*w)->idle(), LIMIT);
        QCoreApplication::processEvents();
        sending = false;
        frames.join();
        // Not red: the grey of the view's text may cross the centre, depending on the font.
        const QColor centre = centre_of(w->video_display);
        QVERIFY2(centre.red() < centre.green() + 40, qPrintable(centre.name()));
        QVERIFY(!GloamwireTestAccess::pending_frame(*w));
    }

    // A callee that closes unanswered, resets, or never answers did not answer.
    void unanswered_call_data() {
        QTest::addColumn<bool>("reset");
        QTest::addColumn<bool>("time_out");
        QTest::newRow("closed") << false << false;
        QTest::newRow("reset") << true << false;
        QTest::newRow("40 s pass") << false << true;
    }
    void unanswered_call() {
        QFETCH(bool, reset);
        QFETCH(bool, time_out);
        RawListener listener;
        set_field(w->peer_ip_input, "127.0.0.1");
        set_field(w->peer_port_input, QString::number(listener.port));
        QTest::mouseClick(w->connect_button, Qt::LeftButton);
        std::unique_ptr<RawPeer> peer = listener.accept(LIMIT);
        QVERIFY(peer && peer->connected);
        QTRY_VERIFY_WITH_TIMEOUT(w->status_label->text().startsWith("Status: 📞  Calling"), LIMIT);
        if (time_out) {
            // The 40 s themselves are not waited for here: the timer's interval is what counts.
            QTimer* timer = GloamwireTestAccess::answer_timer(*w);
            QVERIFY(timer && timer->isActive());
            QCOMPARE(timer->interval(), 40000);
            timer->setInterval(200);
            timer->start();
            QVERIFY(peer->closed_by_peer(LIMIT));
        } else if (reset) {
            close_with_reset(peer->fd);
            peer->fd = sockets::INVALID_HANDLE;
        } else {
            peer->close();
        }
        const QString text = QStringLiteral("127.0.0.1:%1 did not answer").arg(listener.port);
        QTRY_COMPARE_WITH_TIMEOUT(w->status_label->text(), QStringLiteral("Status: 📵  %1").arg(text), LIMIT);
        QCOMPARE(history_lines(*w).last(), QStringLiteral("--- %1 ---").arg(text));
        QCOMPARE(last_line_colour(*w), QColor("grey"));
        QVERIFY(!GloamwireTestAccess::current_peer_socket(*w));
        QVERIFY(w->connect_button->isEnabled());
        QVERIFY(!w->disconnect_button->isEnabled());
        if (time_out) GloamwireTestAccess::answer_timer(*w)->setInterval(40000);
    }

    void hang_up_while_calling_cancels() {
        RawListener listener;
        set_field(w->peer_ip_input, "127.0.0.1");
        set_field(w->peer_port_input, QString::number(listener.port));
        QTest::mouseClick(w->connect_button, Qt::LeftButton);
        std::unique_ptr<RawPeer> peer = listener.accept(LIMIT);
        QVERIFY(peer && peer->connected);
        QTRY_VERIFY_WITH_TIMEOUT(w->status_label->text().startsWith("Status: 📞  Calling"), LIMIT);
        // The callee has the caller's offer (awaited here rather than raced by the click), and
        // nothing more until it answers; then the caller gives up: a clean end.
        QVERIFY(peer->read_offer());
        QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
        QCOMPARE(w->status_label->text(),
                 QStringLiteral("Status: Call cancelled — listening on port %1").arg(port));
        QVERIFY(w->connect_button->isEnabled());
        QVERIFY(!GloamwireTestAccess::current_peer_socket(*w));
        QVERIFY(peer->closed_by_peer(LIMIT));
    }

    // Chat lines never wait on the GUI thread: typed while the peer reads nothing, they are
    // shown at once and reach the peer whole and in order once it reads again. A peer that
    // drains nothing for the stall bound is a lost call.
    void chat_waits_for_a_peer_that_stopped_reading() {
        RawListener listener(64 * 1024);
        set_field(w->peer_ip_input, "127.0.0.1");
        set_field(w->peer_port_input, QString::number(listener.port));
        QTest::mouseClick(w->connect_button, Qt::LeftButton);
        std::unique_ptr<RawPeer> peer = listener.accept(LIMIT);
        QVERIFY(peer && peer->connected);
        quint8 type = 0;
        QByteArray payload;
        QVERIFY(peer->read_offer());
        QVERIFY(peer->send_packet(NICKNAME, "Raw")); // the answer
        QTRY_VERIFY_WITH_TIMEOUT(w->send_button->isEnabled(), LIMIT);
        // Not taken up, the offer is followed by the caller's name in the clear.
        QVERIFY(peer->read_packet(&type, &payload));
        QCOMPARE(type, NICKNAME);

        // About 9.6 MB: more than the connection's buffers hold while nobody reads.
        const auto line = [](int i) {
            return QStringLiteral("%1 ").arg(i) + QString(30000, QChar('a' + i % 26));
        };
        constexpr int LINES = 320;
        // A send that waited on this thread would wait here for the peer, which reads only
        // after the loop: the call would be lost on the stall bound instead.
        for (int i = 0; i < LINES; ++i) {
            w->chat_input->setText(line(i));
            w->send_message();
            QVERIFY2(w->chat_input->text().isEmpty(), qPrintable(w->status_label->text()));
        }
        QVERIFY(w->status_label->text().startsWith("Status: ✅  Call active"));
        for (int i = 0; i < LINES; ++i) {
            QVERIFY2(peer->read_packet(&type, &payload), qPrintable(QString("line %1").arg(i)));
            QCOMPARE(type, quint8(1));
            QCOMPARE(payload, line(i).toUtf8());
        }

        // Now it reads nothing at all.
        for (int i = 0; i < LINES; ++i) {
            w->chat_input->setText(line(i));
            w->send_message();
        }
        QTRY_COMPARE_WITH_TIMEOUT(w->status_label->text(),
                                  QStringLiteral("Status: ❌  Connection lost: the peer stopped receiving"),
                                  30000);
        QVERIFY(w->connect_button->isEnabled());
    }

    // What a peer sends is shown bounded: its name cleaned and cut, the history to its newest
    // lines.
    void peer_text_is_bounded() {
        auto call = accepted_caller("Bo");
        QVERIFY(call);
        const QByteArray name = QString::fromUtf8("\u202E").toUtf8() + QByteArray(100, 'n');
        QVERIFY(call->send_packet(NICKNAME, name));
        QTRY_COMPARE_WITH_TIMEOUT(w->peer_nickname, QString(64, 'n'), LIMIT);
        constexpr int LINES = MAX_HISTORY_LINES + 10;
        QByteArray burst;
        for (int i = 0; i < LINES; ++i)
            burst += packet_bytes(1, QByteArray::number(i));
        QVERIFY(call->send_raw(burst));
        QTRY_COMPARE_WITH_TIMEOUT(history_lines(*w).last(),
                                  QString(64, 'n') + ": " + QString::number(LINES - 1), LIMIT);
        const QStringList lines = history_lines(*w);
        QCOMPARE(lines.size(), MAX_HISTORY_LINES);
        QCOMPARE(lines.first(), QString(64, 'n') + ": " + QString::number(LINES - MAX_HISTORY_LINES));
    }

    void chat_input_outside_call() {
        set_field(w->chat_input, "hello");
        QTest::keyClick(w->chat_input, Qt::Key_Return);
        QCOMPARE(w->chat_input->text(), QStringLiteral("hello"));
        QVERIFY(w->chat_history->toPlainText().isEmpty());
        QCOMPARE(w->status_label->text(), QStringLiteral("Status: Not in a call: the message was not sent"));
        set_field(w->chat_input, "  ");
        QTest::keyClick(w->chat_input, Qt::Key_Return);
        QCOMPARE(w->status_label->text(), QStringLiteral("Status: Nothing to send: the message is empty"));
        const QString status = w->status_label->text();
        set_field(w->nickname_input, "   ");
        QTest::mouseClick(button_with_text(w.get(), "Set"), Qt::LeftButton);
        QCOMPARE(w->status_label->text(), status);
        QCOMPARE(w->local_nickname, QStringLiteral("Wendy"));
    }
};

GLW_TEST_MAIN(TestCallLifecycle)
#include "test_call_lifecycle.moc"
