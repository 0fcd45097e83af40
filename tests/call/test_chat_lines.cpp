#include "call/chat_lines.h"
#include "call/port_text.h"
#include "support/test_main.h"

class TestChatLines : public QObject {
    Q_OBJECT

private slots:
    void formats_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected");
        QTest::newRow("own") << own_chat_line("Ann", "hi")
                             << "<span style='color: #4CAF50;'><b>Ann:</b> hi</span>";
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
        QTest::newRow("loss escaped") << loss_chat_line("<a href='x'>")
                                      << "<span style='color: red;'>--- &lt;a href='x'&gt; ---</span>";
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
        QTest::newRow("empty") << QByteArray() << true << "";
        QTest::newRow("multibyte") << QByteArray("gr\xc3\xbc\xc3\x9f \xf0\x9f\x91\x8b") << true
                                   << QString::fromUtf8("grüß 👋");
        QTest::newRow("byte order mark kept")
            << QByteArray("\xef\xbb\xbfx") << true << QString(QChar(0xFEFF)) + "x";
        QTest::newRow("lone continuation") << QByteArray("a\x80") << false << "";
        QTest::newRow("truncated sequence") << QByteArray("a\xe2\x82") << false << "";
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << false << "";
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << false << "";
        QTest::newRow("cut off after a whole character") << QByteArray("\xc3\xbc\xf0\x9f") << false << "";
        QTest::newRow("latin-1") << QByteArray("caf\xe9") << false << "";
    }
    void strict_utf8() {
        QFETCH(QByteArray, payload);
        QFETCH(bool, valid);
        QFETCH(QString, text);
        const std::optional<QString> decoded = decode_utf8_strict(payload);
        QCOMPARE(decoded.has_value(), valid);
        if (valid) QCOMPARE(*decoded, text);
    }

    void display_nickname_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "Rae"
                               << "Rae";
        QTest::newRow("blanks trimmed") << "  Rae \t"
                                        << "Rae";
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
        QTest::newRow("blank after the cut") << QString(63, 'x') + "  y" << QString(63, 'x');
    }
    void display_nickname() {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(::display_nickname(name), shown);
    }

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
        QTest::newRow("huge") << "99999999999999999999999" << true << false;
        QTest::newRow("word") << "port" << false << false;
        QTest::newRow("empty") << "" << false << false;
        QTest::newRow("sign only") << "-" << false << false;
        QTest::newRow("inner blank") << "80 80" << false << false;
        QTest::newRow("hex") << "0x2000" << false << false;
        QTest::newRow("decimal point") << "8765.0" << false << false;
        QTest::newRow("arabic-indic digits") << QString::fromUtf8("٨٧٦٥") << false << false;
    }
    void port_text() {
        QFETCH(QString, text);
        QFETCH(bool, whole);
        QFETCH(bool, listen_port);
        QCOMPARE(parse_whole_number(text).has_value(), whole);
        QCOMPARE(parse_listen_port(text).has_value(), listen_port);
        if (listen_port) QCOMPARE(*parse_listen_port(text), int(*parse_whole_number(text)));
    }
};

GLW_TEST_MAIN(TestChatLines)
#include "test_chat_lines.moc"
