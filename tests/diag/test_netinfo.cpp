/*
 * Checks the text behind the network panel at three levels: a single interface line, the subnet
 * verdict for a peer, and the whole panel. The functions take plain values and return strings, so
 * no window or network is involved and most results are compared character for character. Each
 * test function with a "_data" partner runs once for every row defined there.
 */
#include <QTest>

#include "diag/netinfo.h"

class TestNetinfo : public QObject {
    Q_OBJECT

private slots:
    // Columns as the user reads them: the address padded to 18, the subnet to 14, the tag last.
    void interface_lines_data() {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("line");
        // Ten characters of address are followed by ten blanks: eight fill the column to 18 and
        // two separate the columns. The subnet likewise gets four blanks to reach 14, then two.
        QTest::newRow("tailscale") << "100.64.1.2"
                                   << "  100.64.1.2          subnet: 100.64.1.x      ← Tailscale";
        QTest::newRow("zerotier") << "10.147.17.5"
                                  << "  10.147.17.5         subnet: 10.147.17.x     ← ZeroTier / VPN";
        // The longest IPv4 text has 15 characters, so three blanks of padding and the two
        // separators still remain.
        QTest::newRow("widest") << "255.255.255.255"
                                << "  255.255.255.255     subnet: 255.255.255.x   ";
        QTest::newRow("no tag keeps its two blanks") << "8.8.4.4"
                                                     << "  8.8.4.4             subnet: 8.8.4.x         ";
    }
    void interface_lines() {
        QFETCH(QString, ip);
        QFETCH(QString, line);
        QCOMPARE(interface_line(ip), line);
    }

    void subnet_check_data() {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QStringList>("lines");
        const QString no_match = "       Direct connect will fail unless both are on the same VPN";
        // Two of our three addresses share the peer's first three fields. Each gets its own line,
        // in list order, and the third adds none.
        QTest::newRow("two matches") << "100.64.1.9"
                                     << QStringList{
                                            "  ✅  100.64.1.2  and  100.64.1.9  are on the same /24 — direct "
                                            "connect should work",
                                            "  ✅  100.64.1.3  and  100.64.1.9  are on the same /24 — direct "
                                            "connect should work"};
        // A /24 needs three fields, so an unfinished address counts as a mismatch even though its
        // start agrees.
        QTest::newRow("two fields match nothing")
            << "100.64" << QStringList{"  ❌  100.64 is NOT on the same /24 as any of your IPs", no_match};
        // Fields compare whole: 100.64.1 is not a prefix match for 100.64.10.
        QTest::newRow("field, not text prefix")
            << "100.64.10.9"
            << QStringList{"  ❌  100.64.10.9 is NOT on the same /24 as any of your IPs", no_match};
        QTest::newRow("empty peer") << ""
                                    << QStringList{"  (enter a peer IP in the Connection tab to check)"};
    }
    void subnet_check() {
        QFETCH(QString, peer);
        QFETCH(QStringList, lines);
        // The two matching addresses stand apart in the list, so a search that stopped at the
        // first match would fail.
        QCOMPARE(subnet_check_lines({"100.64.1.2", "10.147.17.5", "100.64.1.3"}, peer), lines);
    }

    void whole_panel() {
        // Sections are separated by one empty line, and the text ends without a line break.
        const QString expected = "=== Your Network Interfaces ===\n"
                                 "  192.168.1.20        subnet: 192.168.1.x     ← LAN\n"
                                 "\n"
                                 "=== Subnet Compatibility ===\n"
                                 "  (enter a peer IP in the Connection tab to check)\n"
                                 "\n"
                                 "=== Server Status ===\n"
                                 "  ❌  Port 8765 — server not running, click Apply Port";
        QCOMPARE(netinfo_text(QStringList{"192.168.1.20"}, "", 8765, false), expected);
        // The newline at the front of the expected ending makes sure that the heading starts its
        // own line.
        QVERIFY(netinfo_text(QStringList{"192.168.1.20"}, "", 9000, true)
                    .endsWith("\n=== Server Status ===\n  ✅  Port 9000 — server thread running"));
        // No verdict while the address list is still unknown.
        QVERIFY(!netinfo_text(std::nullopt, "192.168.1.5", 8765, true).contains("NOT on the same"));
    }
};

// Strings are all that is tested, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(TestNetinfo)
#include "test_netinfo.moc"
