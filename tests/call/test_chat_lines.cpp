/*
 * Checks the text helpers that turn names, messages, bytes and port entries into something
 * displayable or usable, without a window or a network. Five tests each pair a slot that fills a
 * table with one that checks a single row of it: Qt Test runs the `_data` slot first, then its
 * partner once per row. The cases follow a message's way to the screen: bytes are decoded
 * strictly, text and names are made visible and cut to size, and chat lines are built as HTML.
 * Port entries are tested apart from that. No state passes from one test to another.
 */
#include "call/chat_lines.h"
#include "call/port_text.h"
#include "support/test_main.h"

using namespace Qt::StringLiterals;

// QFETCH looks columns up by name and type, so a column renamed or retyped in a `_data` slot must
// change in its partner too.
class TestChatLines : public QObject {
    Q_OBJECT

private slots:
    // The lines are built while the table is filled, so formats() has nothing left to do but
    // compare strings.
    void formats_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected");
        QTest::newRow("own") << own_chat_line("Ann", "hi")
                             << "<span style='color: #4CAF50;'><b>Ann:</b> hi</span>";
        // An empty message still leaves the blank after the bold name.
        QTest::newRow("peer") << peer_chat_line("Bob", "")
                              << "<span style='color: #2196F3;'><b>Bob:</b> </span>";
        QTest::newRow("event") << event_chat_line("Connected to 127.0.0.1:4000")
                               << "<span style='color: orange;'>--- Connected to 127.0.0.1:4000 ---</span>";
        QTest::newRow("loss") << loss_chat_line("Connection lost: ConnectionError")
                              << "<span style='color: red;'>--- Connection lost: ConnectionError ---</span>";
        // Every inserted value is escaped, in every line kind.
        QTest::newRow("own escaped") << own_chat_line("A&B", "<b>x</b> \"q\"")
                                     << "<span style='color: #4CAF50;'><b>A&amp;B:</b> &lt;b&gt;x&lt;/b&gt; "
                                        "&quot;q&quot;</span>";
        // The percent signs must come through untouched: if a value were put in first and a later
        // QString::arg() ran over the result, it would replace the %1 or %2 inside that value.
        QTest::newRow("peer escaped")
            << peer_chat_line("</span><i>", "%1 & %2")
            << "<span style='color: #2196F3;'><b>&lt;/span&gt;&lt;i&gt;:</b> %1 &amp; "
               "%2</span>";
        QTest::newRow("event escaped")
            << event_chat_line("Peer name: <img src=x>")
            << "<span style='color: orange;'>--- Peer name: &lt;img src=x&gt; ---</span>";
        QTest::newRow("quiet escaped")
            << quiet_chat_line("1.2.3.4:5 <ended> the call")
            << "<span style='color: grey;'>--- 1.2.3.4:5 &lt;ended&gt; the call ---</span>";
        // Single quotes stay as they are, while double quotes become &quot; in the "own escaped"
        // row.
        QTest::newRow("loss escaped") << loss_chat_line("<a href='x'>")
                                      << "<span style='color: red;'>--- &lt;a href='x'&gt; ---</span>";
        // Whoever builds a line, a value in it stays on its one line and in its order.
        QTest::newRow("peer separators shown")
            << peer_chat_line(u"Bob\u2028"_s, u"a\u2029b\n"_s)
            << u"<span style='color: #2196F3;'><b>Bob⟨U+2028⟩:</b> a⟨U+2029⟩b⟨U+000A⟩</span>"_s;
        // Message lines carry the local time they were sent or came, inside the line's colour.
        QTest::newRow("own at a time") << own_chat_line("Ann", "hi", QTime(14, 3, 59))
                                       << "<span style='color: #4CAF50;'>[14:03] <b>Ann:</b> hi</span>";
        // Midnight is a valid QTime, unlike a default-constructed one, so it must give a stamp and
        // not count as "no time". In the row before, 14:03:59 gives [14:03]: seconds are dropped,
        // not rounded.
        QTest::newRow("peer at midnight, escaped")
            << peer_chat_line("<b>", "a & b", QTime(0, 0))
            << "<span style='color: #2196F3;'>[00:00] <b>&lt;b&gt;:</b> a &amp; b</span>";
        QTest::newRow("quiet override shown")
            << quiet_chat_line(u"Missed call from \u202Eevil"_s)
            << u"<span style='color: grey;'>--- Missed call from ⟨U+202E⟩evil ---</span>"_s;
    }
    void formats() {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        QCOMPARE(line, expected);
    }

    void strict_utf8_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("text");
        QTest::newRow("ascii") << QByteArray("hello") << true << "hello";
        // Empty input is valid and gives an empty string, which a caller must be able to tell from
        // a failed decode.
        QTest::newRow("empty") << QByteArray() << true << "";
        QTest::newRow("multibyte") << QByteArray("gr\xc3\xbc\xc3\x9f \xf0\x9f\x91\x8b") << true
                                   << QString::fromUtf8("grüß 👋");
        // The three bytes decode to U+FEFF and stay the first character. A decoder that takes them
        // for a header would drop them and return just "x".
        QTest::newRow("byte order mark kept")
            << QByteArray("\xef\xbb\xbfx") << true << QString(QChar(0xFEFF)) + "x";
        QTest::newRow("lone continuation") << QByteArray("a\x80") << false << "";
        QTest::newRow("truncated sequence") << QByteArray("a\xe2\x82") << false << "";
        // C0 AF carries the bits of 0x2F, a slash, in two bytes where one is enough. Accepting it
        // would give one character two encodings.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << false << "";
        // ED A0 80 would decode to U+D800, half of a surrogate pair, which UTF-8 does not allow.
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << false << "";
        // C3 BC is a whole ü, then F0 9F begins a four-byte character that stops halfway. A
        // streaming decoder may hold such a tail back for more input without reporting an error,
        // so the end has to be checked as well.
        QTest::newRow("cut off after a whole character") << QByteArray("\xc3\xbc\xf0\x9f") << false << "";
        QTest::newRow("latin-1") << QByteArray("caf\xe9") << false << "";
    }
    void strict_utf8() {
        QFETCH(QByteArray, payload);
        QFETCH(bool, valid);
        QFETCH(QString, text);
        const std::optional<QString> decoded = decode_utf8_strict(payload);
        QCOMPARE(decoded.has_value(), valid);
        // For rejected rows the text column is just a filler and is not compared.
        if (valid) QCOMPARE(*decoded, text);
    }

    void display_text_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        const QString nul = QString("a") + QChar(0) + "b";
        QTest::newRow("plain") << u"hello 👋 שלום"_s << u"hello 👋 שלום"_s;
        QTest::newRow("tab stays") << "a\tb"
                                   << "a\tb";
        // Each control is escaped by itself: a CR LF pair gives two escapes and is not merged into
        // one line break.
        QTest::newRow("line breaks") << "a\r\nb\vc\fd" << u"a⟨U+000D⟩⟨U+000A⟩b⟨U+000B⟩c⟨U+000C⟩d"_s;
        QTest::newRow("NUL") << nul << u"a⟨U+0000⟩b"_s;
        QTest::newRow("DEL and C1") << u"a\u007fb\u0085c\u009b"_s << u"a⟨U+007F⟩b⟨U+0085⟩c⟨U+009B⟩"_s;
        QTest::newRow("separators") << u"a\u2028b\u2029"_s << u"a⟨U+2028⟩b⟨U+2029⟩"_s;
        QTest::newRow("override") << u"abc \u202Eevil.exe\u202C def"_s
                                  << u"abc ⟨U+202E⟩evil.exe⟨U+202C⟩ def"_s;
        QTest::newRow("embeddings isolates marks")
            << u"\u202A\u202B\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061C"_s
            << u"⟨U+202A⟩⟨U+202B⟩⟨U+202D⟩⟨U+2066⟩⟨U+2067⟩⟨U+2068⟩⟨U+2069⟩⟨U+200E⟩⟨U+200F⟩⟨U+061C⟩"_s;
        // A QString can hold half a pair even though strict_utf8 shows that decoding refuses one,
        // so display_text has to cope with it by itself.
        QTest::newRow("lone surrogate") << QString("a") + QChar(0xD800) + "b" << u"a⟨U+D800⟩b"_s;
        // Joiners and the like are needed by emoji and scripts, and show nothing false.
        QTest::newRow("joiners stay") << u"👩\u200D💻 \u200Cx"_s << u"👩\u200D💻 \u200Cx"_s;

        const QString max(MAX_SHOWN_MESSAGE, 'a');
        // The bound is inclusive: a text of exactly this length passes without a mark.
        QTest::newRow("at the bound") << max << max;
        const QString mark = u"… (message shortened: 16,385 bytes)"_s;
        // The mark counts towards the bound. With 16,385 letters in and a mark of 35 characters,
        // 16,349 letters remain and the result is 16,384 long.
        QTest::newRow("one over") << max + "a" << QString(MAX_SHOWN_MESSAGE - mark.size(), 'a') + mark;
        const QString mib = u"… (message shortened: 1,048,576 bytes)"_s;
        QTest::newRow("1 MiB") << QString(1 << 20, 'w') << QString(MAX_SHOWN_MESSAGE - mib.size(), 'w') + mib;
        // Counted as UTF-8 bytes, not characters.
        const QString two = u"… (message shortened: 40,000 bytes)"_s;
        QTest::newRow("two-byte letters")
            << QString(20000, QChar(0xE9)) << QString(MAX_SHOWN_MESSAGE - two.size(), QChar(0xE9)) + two;
        // Escapes count against the bound and are never cut in half: 8 characters each.
        const QString bomb = u"… (message shortened: 1,048,575 bytes)"_s;
        // 349,525 separators of three bytes each make 1,048,575 bytes. The mark takes 38 of the
        // 16,384 characters, and the remaining 16,346 hold 2,043 whole escapes, so the result ends
        // two characters short of the bound.
        QTest::newRow("separator bomb")
            << QString(349525, QChar(0x2029))
            << u"⟨U+2029⟩"_s.repeated((MAX_SHOWN_MESSAGE - bomb.size()) / 8) + bomb;
        // A pair that would straddle the cut goes whole to the cut side.
        const QString pairs = u"… (message shortened: 32,772 bytes)"_s;
        // 8,193 emoji are 16,386 UTF-16 units and 32,772 bytes. The mark leaves 16,349 units, an
        // odd number, so 8,174 pairs fit and one unit stays unused.
        QTest::newRow("pair at the cut") << u"😀"_s.repeated(MAX_SHOWN_MESSAGE / 2 + 1)
                                         << u"😀"_s.repeated((MAX_SHOWN_MESSAGE - pairs.size()) / 2) + pairs;
    }
    void display_text() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        // The leading :: is needed because this slot has the same name and would hide the function
        // under test. The same goes for display_nickname below.
        const QString once = ::display_text(text);
        QCOMPARE(once, shown);
        QVERIFY(once.size() <= MAX_SHOWN_MESSAGE);
        // Lines are built from values already shown; a second pass must not cut or escape again.
        QCOMPARE(::display_text(once), once);
    }

    void display_nickname_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "Rae"
                               << "Rae";
        QTest::newRow("blanks trimmed") << "  Rae \t"
                                        << "Rae";
        // The literal is split because a hex escape takes as many hex digits as follow: unsplit,
        // \x01a would be the single character 0x1A and the name would lose its "a".
        QTest::newRow("controls removed") << QString("R\x01"
                                                     "a\ne\x7f")
                                          << "Rae";
        QTest::newRow("override reverses nothing") << QString::fromUtf8("\u202Eevil\u202C") << "evil";
        QTest::newRow("isolates removed") << QString::fromUtf8("a\u2066b\u2069c") << "abc";
        QTest::newRow("64 kept") << QString(64, 'x') << QString(64, 'x');
        QTest::newRow("65 cut") << QString(65, 'x') << QString(64, 'x');
        // 63 letters and one emoji (a surrogate pair): 64 characters, nothing cut in half.
        QTest::newRow("pair at the edge")
            << QString(63, 'x') + QString::fromUtf8("😀😀") << QString(63, 'x') + QString::fromUtf8("😀");
        QTest::newRow("only controls") << QString("\x01\x02 ") << "";
        // Cutting to 64 characters leaves 63 letters and a blank, so blanks must be trimmed after
        // the cut as well as before it.
        QTest::newRow("blank after the cut") << QString(63, 'x') + "  y" << QString(63, 'x');
        QTest::newRow("separators removed") << u"Ann\u2028Bee\u2029"_s << "AnnBee";
        QTest::newRow("marks removed") << u"\u200Ea\u200Fb\u061Cc"_s << "abc";
        QTest::newRow("NUL removed") << QString("Bo") + QChar(0) + "b"
                                     << "Bob";
        QTest::newRow("zero-width spaces") << u"\u200B\u200B\u200B"_s << "";
        // Testing for spaces is not enough here: Unicode classes U+3164 as a letter and U+2800 as
        // a symbol, yet both are drawn blank.
        QTest::newRow("blank lookalikes") << u"\u3164\u2800 \u00A0\u2060"_s << "";
        // Combining accents with no letter to sit on count as nothing visible.
        QTest::newRow("a lone accent") << u"\u0301\u0301"_s << "";
        // The joiner is kept between visible characters, so invisible ones cannot simply be
        // stripped from every name.
        QTest::newRow("joined emoji") << u"👩\u200D💻"_s << u"👩\u200D💻"_s;
    }
    void display_nickname() {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(::display_nickname(name), shown);
        // The second argument replaces an empty result and leaves other names alone.
        QCOMPARE(::display_nickname(name, "(no name)"), shown.isEmpty() ? u"(no name)"_s : shown);
    }

    // Two answers per text: whether it is a whole number at all, and whether that number is a port
    // from 1024 to 65535. A caller can thus tell a number out of range from something that is no
    // number.
    void port_text_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<bool>("listen_port");
        QTest::newRow("plain") << "8765" << true << true;
        QTest::newRow("blanks around") << " 12345 " << true << true;
        QTest::newRow("lowest") << "1024" << true << true;
        QTest::newRow("highest") << "65535" << true << true;
        QTest::newRow("plus sign") << "+2000" << true << true;
        QTest::newRow("below") << "1023" << true << false;
        QTest::newRow("above") << "65536" << true << false;
        QTest::newRow("negative") << "-8765" << true << false;
        // Too large for a 64-bit integer, yet still a whole number: overflow must not make it look
        // like a word.
        QTest::newRow("huge") << "99999999999999999999999" << true << false;
        QTest::newRow("word") << "port" << false << false;
        QTest::newRow("empty") << "" << false << false;
        QTest::newRow("sign only") << "-" << false << false;
        QTest::newRow("inner blank") << "80 80" << false << false;
        QTest::newRow("hex") << "0x2000" << false << false;
        QTest::newRow("decimal point") << "8765.0" << false << false;
        // Digits of other scripts are refused, although Unicode counts them as decimal digits.
        QTest::newRow("arabic-indic digits") << QString::fromUtf8("٨٧٦٥") << false << false;
    }
    void port_text() {
        QFETCH(QString, text);
        QFETCH(bool, whole);
        QFETCH(bool, listen_port);
        QCOMPARE(parse_whole_number(text).has_value(), whole);
        QCOMPARE(parse_listen_port(text).has_value(), listen_port);
        // Both results can be dereferenced here because a failed QCOMPARE above has already left
        // the function, and rows with a valid port are marked whole too. The cast loses nothing,
        // as accepted ports end at 65535.
        if (listen_port) QCOMPARE(*parse_listen_port(text), int(*parse_whole_number(text)));
    }
};

GLW_TEST_MAIN(TestChatLines)
#include "test_chat_lines.moc"
