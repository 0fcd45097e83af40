// The chat history against what a peer sends: bounded by size, drawn a few times a second
// however fast lines come, every message one line that reads as sent.
#include <thread>

#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include "call/chat_lines.h"
#include "support/call_harness.h"
#include "support/test_main.h"

using namespace glw::test;
using namespace Qt::StringLiterals;

namespace {
constexpr int LIMIT = 15000;
constexpr quint8 CHAT = 1;
constexpr quint8 NICKNAME = 3;
} // namespace

class TestChatHistory : public QObject {
    Q_OBJECT

    std::unique_ptr<Gloamwire> w;
    std::unique_ptr<RawPeer> peer;

    QTextDocument* doc() { return w->chat_history->document(); }
    QString last_line() { return without_time_stamp(doc()->lastBlock().text()); }
    // Sends a short line and waits until it is the history's last: everything the peer sent
    // before it has been handled by then.
    bool mark_end(const QString& text = u"end"_s) {
        if (!peer->send_packet(CHAT, text.toUtf8())) return false;
        return QTest::qWaitFor([&] { return last_line() == w->peer_nickname + ": " + text; }, LIMIT);
    }

private slots:
    void init() {
        const int port = free_port();
        w = make_window(port, "Wendy");
        QVERIFY(w);
        peer = std::make_unique<RawPeer>(port);
        QVERIFY(peer->connected);
        QVERIFY(peer->send_packet(NICKNAME, "Cal"));
        QTRY_VERIFY_WITH_TIMEOUT(prompt_button(*w, "Accept"), LIMIT);
        QTest::mouseClick(prompt_button(*w, "Accept"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w->peer_nickname, u"Cal"_s, LIMIT);
        QVERIFY(mark_end(u"ready"_s));
    }
    void cleanup() {
        peer.reset();
        if (w) w->close();
        w.reset();
    }

    // Big messages at line rate: the history keeps the newest whole lines that fit its size,
    // each message shortened to its display bound, none lost between them.
    void flood_keeps_the_history_within_its_size() {
        constexpr int MESSAGES = 300, SIZE = 100000;
        const auto message = [](int i) { return QByteArray::number(i).leftJustified(SIZE, 'w'); };
        // From a thread of its own, as the window reads on this one; each half more than the
        // history holds, so the second must push the first out.
        const auto send_half = [&](int from, const QByteArray& last) {
            QByteArray flood;
            for (int i = from; i < from + MESSAGES / 2; ++i)
                flood += packet_bytes(CHAT, message(i));
            bool sent = false;
            std::thread sender([&] {
                try {
                    write_all(peer->fd, flood + packet_bytes(CHAT, last));
                    sent = true;
                } catch (const std::exception&) {
                }
            });
            const bool shown = QTest::qWaitFor([&] { return last_line() == "Cal: " + last; }, 4 * LIMIT);
            if (!shown) peer->close();
            sender.join();
            return sent && shown;
        };
        QVERIFY(send_half(0, "half"));
        QVERIFY(send_half(MESSAGES / 2, "end"));

        const QString mark = u"… (message shortened: 100,000 bytes)"_s;
        const auto shown = [&](int i) {
            return "Cal: " + QString::fromLatin1(message(i).left(MAX_SHOWN_MESSAGE - mark.size())) + mark;
        };
        // Within its size, and full to less than one line more.
        QVERIFY(doc()->characterCount() <= MAX_HISTORY_CHARS);
        QVERIFY(doc()->characterCount() + shown(0).size() + 1 > MAX_HISTORY_CHARS);
        // Before the end: the newest messages, in order, each whole; only older lines before them.
        int newest = MESSAGES;
        for (QTextBlock b = doc()->lastBlock().previous(); b.isValid(); b = b.previous()) {
            const QString line = without_time_stamp(b.text());
            if (!line.startsWith(u"Cal: "_s + QString::number(newest - 1) + 'w')) break;
            --newest;
            QCOMPARE(line, shown(newest));
        }
        QVERIFY2(newest < MESSAGES - 100, qPrintable(QString::number(newest)));
        int flood_lines = 0;
        for (QTextBlock b = doc()->firstBlock(); b.isValid(); b = b.next())
            flood_lines += b.text().endsWith(mark);
        QCOMPARE(flood_lines, MESSAGES - newest);
    }

    // One packet of 349,525 paragraph separators is one line, shown escaped and shortened.
    void separator_bomb_is_one_line() {
        const int blocks = doc()->blockCount();
        QVERIFY(peer->send_packet(CHAT, QString(349525, QChar(0x2029)).toUtf8()));
        QVERIFY(mark_end());
        QCOMPARE(doc()->blockCount(), blocks + 2);
        const QString bomb = without_time_stamp(doc()->lastBlock().previous().text());
        QVERIFY2(bomb.startsWith(u"Cal: ⟨U+2029⟩⟨U+2029⟩"_s), qPrintable(bomb.left(40)));
        QVERIFY2(bomb.endsWith(u"⟨U+2029⟩… (message shortened: 1,048,575 bytes)"_s),
                 qPrintable(bomb.right(60)));
        QVERIFY(!bomb.contains(QChar(0x2029)));
    }

    // What the peer sends as a name or a line shows as sent, on its one line: controls and
    // bidirectional overrides visible, a name with nothing visible in it never shown blank.
    void peer_text_shows_as_sent_data() {
        QTest::addColumn<quint8>("type");
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("nickname"); // peer_nickname afterwards
        QTest::addColumn<QString>("line");     // the line the packet added; empty: none
        QTest::newRow("override in a line") << CHAT << u"abc \u202Eevil.exe\u202C def"_s << u"Cal"_s
                                            << u"Cal: abc ⟨U+202E⟩evil.exe⟨U+202C⟩ def"_s;
        QTest::newRow("NUL in a line")
            << CHAT << QString("a") + QChar(0) + "b" << u"Cal"_s << u"Cal: a⟨U+0000⟩b"_s;
        QTest::newRow("line separator in a name")
            << NICKNAME << u"Ann\u2028Bee"_s << u"AnnBee"_s << u"--- Peer name: AnnBee ---"_s;
        QTest::newRow("override in a name")
            << NICKNAME << u"\u202Eevil"_s << u"evil"_s << u"--- Peer name: evil ---"_s;
        QTest::newRow("name of zero-width spaces") << NICKNAME << u"\u200B\u200B"_s << u"Cal"_s << QString();
    }
    void peer_text_shows_as_sent() {
        QFETCH(quint8, type);
        QFETCH(QString, payload);
        QFETCH(QString, nickname);
        QFETCH(QString, line);
        const QString before = last_line();
        const int blocks = doc()->blockCount();
        QVERIFY(peer->send_packet(type, payload.toUtf8()));
        QVERIFY(mark_end());
        QCOMPARE(w->peer_nickname, nickname);
        QCOMPARE(without_time_stamp(doc()->lastBlock().previous().text()), line.isEmpty() ? before : line);
        QCOMPARE(doc()->blockCount(), blocks + (line.isEmpty() ? 1 : 2));
        QVERIFY(!w->chat_history->toPlainText().contains(QChar(0)));
    }

    // Lines that come together are drawn together; our own lines and the call's events still
    // come after the peer's lines that arrived before them.
    void lines_are_drawn_together_in_order() {
        QVERIFY(QTest::qWaitFor([&] { return !GloamwireTestAccess::chat_timer(*w)->isActive(); }, LIMIT));
        QSignalSpy edits(doc(), &QTextDocument::contentsChange);
        // All in one turn of the event loop, as a reader's burst is handled.
        for (int i = 0; i < 1000; ++i)
            w->handle_incoming_message(QByteArray::number(i));
        // The first shows at once; the rest wait for the timer.
        QCOMPARE(last_line(), u"Cal: 0"_s);
        w->chat_input->setText(u"mine"_s);
        w->send_message();
        QCOMPARE(last_line(), u"Wendy: mine"_s);
        QCOMPARE(without_time_stamp(doc()->lastBlock().previous().text()), u"Cal: 999"_s);
        w->handle_incoming_message("late");
        QCOMPARE(last_line(), u"Wendy: mine"_s);
        QTRY_COMPARE_WITH_TIMEOUT(last_line(), u"Cal: late"_s, LIMIT);
        // One edit for the first line, one for the rest and our own, one for the late line.
        QCOMPARE(edits.count(), 3);
    }

    // The peer's last lines, sent just before it hangs up, still come before the call's end.
    void last_lines_come_before_the_end_of_the_call() {
        QVERIFY(peer->send_raw(packet_bytes(CHAT, "one") + packet_bytes(CHAT, "two") +
                               packet_bytes(CHAT, "bye")));
        end_writes(peer->fd);
        QTRY_VERIFY2_WITH_TIMEOUT(last_line().contains("ended the call"), qPrintable(last_line()), LIMIT);
        const QStringList lines = history_lines(*w);
        QCOMPARE(lines.mid(lines.size() - 4, 3), QStringList({"Cal: one", "Cal: two", "Cal: bye"}));
    }

    // Each message line begins with its local time; the Chat tab counts what came while another
    // tab was shown, and forgets the count once it is shown.
    void unread_messages_and_time_stamps() {
        const int chat = w->tabs->indexOf(w->chat_history->parentWidget());
        w->tabs->setCurrentIndex(chat);
        w->tabs->setCurrentIndex(1);
        const QString before = QTime::currentTime().toString("HH:mm");
        QVERIFY(peer->send_packet(CHAT, "one"));
        QVERIFY(mark_end(u"two"_s));
        const QString after = QTime::currentTime().toString("HH:mm");
        const QString raw = doc()->lastBlock().text();
        QVERIFY2(raw == "[" + before + "] Cal: two" || raw == "[" + after + "] Cal: two", qPrintable(raw));
        QCOMPARE(w->tabs->tabText(chat), u"💬  Chat (2)"_s);
        // Events are not messages: a new peer name is not counted.
        QVERIFY(peer->send_packet(NICKNAME, "Cato"));
        QVERIFY(mark_end(u"three"_s));
        QCOMPARE(w->tabs->tabText(chat), u"💬  Chat (3)"_s);

        w->tabs->setCurrentIndex(chat);
        QCOMPARE(w->tabs->tabText(chat), u"💬  Chat"_s);
        // While the Chat tab is shown nothing is counted; our own lines carry their time too.
        QVERIFY(mark_end(u"four"_s));
        QCOMPARE(w->tabs->tabText(chat), u"💬  Chat"_s);
        w->chat_input->setText(u"mine"_s);
        w->send_message();
        QVERIFY2(
            QRegularExpression(R"(^\[\d\d:\d\d\] Wendy: mine$)").match(doc()->lastBlock().text()).hasMatch(),
            qPrintable(doc()->lastBlock().text()));
        w->tabs->setCurrentIndex(0);
        QVERIFY(mark_end(u"five"_s));
        QCOMPARE(w->tabs->tabText(chat), u"💬  Chat (1)"_s);
    }

    // A message asks for the user's attention only while another window is in front, whichever
    // tab is shown; the call's events and our own lines never do.
    void a_message_in_the_background_asks_for_attention() {
        // Shared with the hook, which the window keeps after this function.
        const auto requests = std::make_shared<QList<int>>();
        GloamwireTestAccess::ask_attention(*w) = [requests](int ms) { requests->append(ms); };
        const QList<int>& asked = *requests;
        const int chat = w->tabs->indexOf(w->chat_history->parentWidget());
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        for (int tab : {chat, 0}) {
            w->tabs->setCurrentIndex(tab);
            QVERIFY(mark_end(u"in front, tab %1"_s.arg(tab)));
        }
        QCOMPARE(asked, QList<int>());

        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!w->isActiveWindow());
        for (int tab : {chat, 0}) {
            w->tabs->setCurrentIndex(tab);
            QVERIFY(mark_end(u"behind, tab %1"_s.arg(tab)));
        }
        // Until the window is activated: no time limit.
        QCOMPARE(asked, QList<int>({0, 0}));
        QVERIFY(peer->send_packet(NICKNAME, "Cato"));
        w->chat_input->setText(u"mine"_s);
        w->send_message();
        QVERIFY(mark_end(u"after the name"_s));
        QCOMPARE(asked, QList<int>({0, 0, 0}));
    }
};

GLW_TEST_MAIN(TestChatHistory)
#include "test_chat_history.moc"
