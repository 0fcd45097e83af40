// The rules of the recent peers and the call's length: what is kept, in which order, and how
// it reads back from a settings file written by us or by hand.
#include <QSettings>
#include <QTemporaryDir>

#include "call/call_time.h"
#include "call/recent_peers.h"
#include "support/test_main.h"

using namespace Qt::StringLiterals;

// Makes RecentPeer known to QMetaType, through which the data table below types its columns and
// QFETCH reads them back.
Q_DECLARE_METATYPE(RecentPeer)

namespace {

// Peers built here share one fixed UTC time, so the order the tests expect can come only from the
// order of noting, not from the times.
RecentPeer peer(const QString& address, int port, const QString& nickname = {}) {
    return {address, port, nickname, QDateTime(QDate(2024, 5, 1), QTime(14, 3), Qt::UTC)};
}

// Reduces a list to its visible text, in list order. The time is not part of the expected labels,
// so a comparison through this says nothing about it.
QStringList labels(const RecentPeers& peers) {
    QStringList out;
    for (const RecentPeer& p : peers)
        out << recent_peer_label(p);
    return out;
}

} // namespace

// The list functions take a list and return the changed one, so these rules are tested on plain
// values without a window. Qt Test pairs each slot with its `_data` slot by name and runs it once
// per row.
class TestRecentPeers : public QObject {
    Q_OBJECT

private slots:
    void noting_data() {
        QTest::addColumn<RecentPeers>("before");
        QTest::addColumn<RecentPeer>("noted");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("first") << RecentPeers{} << peer("10.0.0.1", 8765, "Ann")
                               << QStringList{"Ann (10.0.0.1:8765)"};
        QTest::newRow("newest first")
            << RecentPeers{peer("10.0.0.1", 8765, "Ann")} << peer("10.0.0.2", 8765, "Bob")
            << QStringList{"Bob (10.0.0.2:8765)", "Ann (10.0.0.1:8765)"};
        // The peer at index 1 comes back under a new nickname: the result has two entries, not
        // three, and the new name replaces the old.
        QTest::newRow("same address and port moves to the front, once")
            << RecentPeers{peer("10.0.0.2", 8765, "Bob"), peer("10.0.0.1", 8765, "Ann")}
            << peer("10.0.0.1", 8765, "Annie") << QStringList{"Annie (10.0.0.1:8765)", "Bob (10.0.0.2:8765)"};
        // Address and port together identify a peer; an equal nickname does not merge two entries.
        QTest::newRow("another port is another peer")
            << RecentPeers{peer("10.0.0.1", 8765, "Ann")} << peer("10.0.0.1", 9000, "Ann")
            << QStringList{"Ann (10.0.0.1:9000)", "Ann (10.0.0.1:8765)"};
        // An answered call notes its peer before the name comes: the name seen last stays.
        QTest::newRow("no name keeps the last one")
            << RecentPeers{peer("10.0.0.1", 8765, "Ann")} << peer("10.0.0.1", 8765)
            << QStringList{"Ann (10.0.0.1:8765)"};
        // With no nickname to show, the label is the bare address and port, without parentheses.
        QTest::newRow("never named") << RecentPeers{} << peer("100.64.1.9", 8765)
                                     << QStringList{"100.64.1.9:8765"};
    }
    void noting() {
        QFETCH(RecentPeers, before);
        QFETCH(RecentPeer, noted);
        QFETCH(QStringList, after);
        QCOMPARE(labels(note_recent_peer(before, noted)), after);
    }

    void at_most_twenty_the_oldest_go() {
        RecentPeers peers;
        // With a limit of 20 this notes .1 to .25; .1 to .5 fall off the end, leaving .25 first
        // and .6 last.
        for (int i = 1; i <= MAX_RECENT_PEERS + 5; ++i)
            peers = note_recent_peer(peers, peer(u"10.0.0.%1"_s.arg(i), 8765));
        QCOMPARE(peers.size(), MAX_RECENT_PEERS);
        QCOMPARE(peers.first().address, u"10.0.0.25"_s);
        QCOMPARE(peers.last().address, u"10.0.0.6"_s);
        // Noting one already listed does not push another out.
        peers = note_recent_peer(peers, peer(u"10.0.0.6"_s, 8765));
        QCOMPARE(peers.size(), MAX_RECENT_PEERS);
        QCOMPARE(peers.first().address, u"10.0.0.6"_s);
        QCOMPARE(peers.last().address, u"10.0.0.7"_s);
    }

    void forgetting_and_renaming_touch_one_entry() {
        // Two entries share an address, so matching on the address alone would also hit the wrong
        // one.
        const RecentPeers peers{peer("10.0.0.1", 9000, "A9"), peer("10.0.0.1", 8765, "A8"),
                                peer("10.0.0.2", 8765, "B")};
        QCOMPARE(labels(forget_recent_peer(peers, "10.0.0.1", 8765)),
                 (QStringList{"A9 (10.0.0.1:9000)", "B (10.0.0.2:8765)"}));
        // Forgetting a peer that is not listed gives back an equal list.
        QCOMPARE(forget_recent_peer(peers, "10.0.0.9", 8765), peers);
        // Renaming keeps the entry's place, unlike noting, which moves it to the front.
        QCOMPARE(labels(rename_recent_peer(peers, "10.0.0.2", 8765, "Bea")),
                 (QStringList{"A9 (10.0.0.1:9000)", "A8 (10.0.0.1:8765)", "Bea (10.0.0.2:8765)"}));
    }

    void settings_round_trip_and_bad_entries() {
        QTemporaryDir dir;
        const QString file = dir.filePath("recent.conf");
        RecentPeers peers;
        for (const RecentPeer& p : {peer("10.0.0.2", 8765, "Bob"), peer("10.0.0.1", 8765, u"Ann & <i>"_s)})
            peers = note_recent_peer(peers, p);
        {
            // The scope matters: the QSettings destructor writes pending changes out before the
            // next object opens the same file.
            QSettings s(file, QSettings::IniFormat);
            write_recent_peers(s, peers);
        }
        {
            QSettings s(file, QSettings::IniFormat);
            QCOMPARE(read_recent_peers(s), peers);
        }
        // A file edited by hand: an entry without an address, one with a port out of range, and a
        // duplicate further down (the older one) are left out.
        {
            QSettings s(file, QSettings::IniFormat);
            s.beginWriteArray(SETTING_RECENT_PEERS, 5);
            // The port is a QVariant so that a row can hold text as well as a number: "word" does
            // not convert to a port, and 70000 is above 65535.
            const std::tuple<const char*, QVariant, const char*> rows[] = {{"10.0.0.1", 8765, "new"},
                                                                           {"", 8765, "nobody"},
                                                                           {"10.0.0.3", 70000, "far"},
                                                                           {"10.0.0.4", "word", "wordy"},
                                                                           {"10.0.0.1", 8765, "old"}};
            // Array index is list order, newest first, so "new" at index 0 wins over "old" at
            // index 4.
            for (int i = 0; i < 5; ++i) {
                s.setArrayIndex(i);
                s.setValue("address", std::get<0>(rows[i]));
                s.setValue("port", std::get<1>(rows[i]));
                s.setValue("nickname", std::get<2>(rows[i]));
            }
            s.endArray();
        }
        QSettings s(file, QSettings::IniFormat);
        QCOMPARE(labels(read_recent_peers(s)), QStringList{"new (10.0.0.1:8765)"});
    }

    void call_length_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << qint64(0) << "00:00";
        QTest::newRow("under a second") << qint64(999) << "00:00";
        // Parts of a second are cut off, not rounded: 4500 ms shows as 4 seconds, and 3599999 ms
        // below stays at 59:59.
        QTest::newRow("seconds") << qint64(4'500) << "00:04";
        QTest::newRow("minutes") << qint64((12 * 60 + 4) * 1000) << "12:04";
        QTest::newRow("just under an hour") << qint64(3'599'999) << "59:59";
        QTest::newRow("an hour") << qint64(3'600'000) << "1:00:00";
        // Hours are not padded and do not roll over into days: 90123 seconds gives 25:02:03.
        QTest::newRow("hours") << qint64((25 * 3600 + 2 * 60 + 3) * 1000) << "25:02:03";
        // A negative length is shown as zero.
        QTest::newRow("negative") << qint64(-5'000) << "00:00";
    }
    void call_length() {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(call_duration_text(ms), text);
    }

    void call_texts() {
        // 12 * 60 + 4 is 724 seconds, passed as 724000 ms and shown as 12:04.
        QCOMPARE(call_active_status("Alice (100.64.1.9)", (12 * 60 + 4) * 1000),
                 u"Status: ✅  Call active — Alice (100.64.1.9) — 12:04"_s);
        QVERIFY(call_active_status("x", 0).startsWith(call_active_prefix()));
        QCOMPARE(call_ended_event("Disconnected", 65'000), u"Disconnected — call lasted 01:05"_s);
    }
};

GLW_TEST_MAIN(TestRecentPeers)
#include "test_recent_peers.moc"
