/*
 * Pins how local addresses are tagged, joined into one display text, merged and discovered. The
 * first three tests are table-driven: Qt Test runs each slot once for every row built by the slot
 * of the same name ending in _data. Those rows use fixed input, so they give the same result on
 * any machine. The last two slots call the real discovery, so they assert only what must hold
 * whatever network the host has.
 */
#include <chrono>
#include <future>

#include <QScopeGuard>
#include <QSet>

#include "diag/local_addresses.h"
#include "support/net_fixture.h"
#include "support/test_main.h"

using Probes = std::vector<std::optional<QString>>;
// Lets the test table carry this type as a column; it has to stand at global scope, outside the
// class.
Q_DECLARE_METATYPE(AddressFindings)

class TestLocalAddresses : public QObject {
    Q_OBJECT

private slots:
    void tag_ip_data() {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("tag");
        QTest::newRow("tailscale") << "100.101.7.9"
                                   << "← Tailscale";
        QTest::newRow("all of 100/8") << "100.1.2.3"
                                      << "← Tailscale";
        QTest::newRow("ten") << "10.147.17.5"
                             << "← ZeroTier / VPN";
        QTest::newRow("172.16") << "172.16.0.4"
                                << "← ZeroTier / VPN";
        QTest::newRow("172.31") << "172.31.255.1"
                                << "← ZeroTier / VPN";
        QTest::newRow("172.15") << "172.15.0.1"
                                << "";
        QTest::newRow("172.32") << "172.32.0.1"
                                << "";
        QTest::newRow("lan") << "192.168.0.7"
                             << "← LAN";
        QTest::newRow("192.169") << "192.169.0.7"
                                 << "";
        QTest::newRow("public") << "203.0.113.5"
                                << "";
        // Shares the characters 100 but has no dot after them, so a prefix test must include the
        // dot.
        QTest::newRow("1000.x is not 100.") << "1000.0.0.1"
                                            << "";
        QTest::newRow("loopback") << "127.0.0.1"
                                  << "";
    }
    void tag_ip() {
        QFETCH(QString, ip);
        QFETCH(QString, tag);
        // The :: is required: inside the class the plain name finds this slot, which hides the
        // free function.
        QCOMPARE(::tag_ip(ip), tag);
    }

    void address_line_data() {
        QTest::addColumn<QStringList>("ips");
        QTest::addColumn<QString>("line");
        QTest::newRow("one") << QStringList{"127.0.0.1"} << "Your IPs:  127.0.0.1";
        QTest::newRow("three on one line") << QStringList{"192.168.1.20", "10.147.17.5", "100.64.3.4"}
                                           << "Your IPs:  192.168.1.20  |  10.147.17.5  |  100.64.3.4";
        // Past three addresses the separator becomes a newline, and the label stays on the first
        // line only.
        QTest::newRow("four, one a line")
            << QStringList{"192.168.1.20", "10.147.17.5", "100.64.3.4", "172.16.0.9"}
            << "Your IPs:  192.168.1.20\n10.147.17.5\n100.64.3.4\n172.16.0.9";
    }
    void address_line() {
        QFETCH(QStringList, ips);
        QFETCH(QString, line);
        QCOMPARE(ip_address_line(ips), line);
    }

    void merge_data() {
        QTest::addColumn<AddressFindings>("findings");
        QTest::addColumn<QStringList>("expected");
        // Five empty optionals: every probe came back without an address.
        const Probes none(5);
        QTest::newRow("no network") << AddressFindings{{}, std::nullopt, none} << QStringList{"127.0.0.1"};
        QTest::newRow("host name only loopback")
            << AddressFindings{{"127.0.0.1"}, std::nullopt, none} << QStringList{"127.0.0.1"};
        QTest::newRow("127.0.1.1 is not loopback's text")
            << AddressFindings{{"127.0.1.1"}, std::nullopt, none} << QStringList{"127.0.1.1"};
        QTest::newRow("resolver duplicates once")
            << AddressFindings{{"10.147.17.5", "10.147.17.5", "127.0.0.1", "10.147.17.5"}, std::nullopt, none}
            << QStringList{"10.147.17.5"};
        QTest::newRow("default route already listed stays in place")
            << AddressFindings{{"10.147.17.5", "192.168.1.20"}, QString("192.168.1.20"), none}
            << QStringList{"10.147.17.5", "192.168.1.20"};
        QTest::newRow("default route new goes first")
            << AddressFindings{{"10.147.17.5"}, QString("192.168.1.20"), none}
            << QStringList{"192.168.1.20", "10.147.17.5"};
        QTest::newRow("default route may be loopback")
            << AddressFindings{{}, QString("127.0.0.1"), none} << QStringList{"127.0.0.1"};
        // Only the second probe adds anything: the first is already listed, the third is empty,
        // the fourth is loopback and the fifth repeats the second.
        QTest::newRow("probes append new, skip known and loopback")
            << AddressFindings{{"192.168.1.20"},
                               QString("192.168.1.20"),
                               {QString("192.168.1.20"), QString("100.90.1.2"), std::nullopt,
                                QString("127.0.0.1"), QString("100.90.1.2")}}
            << QStringList{"192.168.1.20", "100.90.1.2"};
        QTest::newRow("probe only") << AddressFindings{{},
                                                       std::nullopt,
                                                       {std::nullopt, QString("100.90.1.2"), std::nullopt,
                                                        std::nullopt, QString("172.16.5.5")}}
                                    << QStringList{"100.90.1.2", "172.16.5.5"};
    }
    void merge() {
        QFETCH(AddressFindings, findings);
        QFETCH(QStringList, expected);
        QCOMPARE(merge_local_ips(findings), expected);
    }

    // This machine's real discovery: whatever it finds, never empty and never repeated.
    void real_discovery_is_never_empty_nor_repeated() {
        const QStringList ips = get_all_local_ips();
        QVERIFY(!ips.isEmpty());
        QCOMPARE(QSet<QString>(ips.begin(), ips.end()).size(), ips.size());
    }

    // A resolver that never answers the host name costs its addresses, not the discovery:
    // it ends by its own deadline with what the routes gave.
    void resolver_that_never_answers() {
        glw::test::StuckResolver resolver;
        // Forces a separate thread; a deferred task would never become ready in wait_for.
        auto ips = std::async(std::launch::async, get_all_local_ips);
        // Declared after the future so that it is destroyed first. The future's destructor waits
        // for its thread, so an early return from a failed check must release the resolver before
        // that.
        const auto unblock = qScopeGuard([&] { resolver.release(); });
        QVERIFY(ips.wait_for(std::chrono::duration<double>(HOST_NAME_LOOKUP_S + 30)) ==
                std::future_status::ready);
        // Asked once and still unanswered: the discovery finished while the lookup was stuck,
        // before the guard released it.
        QCOMPARE(resolver.asked(), 1);
        QCOMPARE(resolver.answered(), 0);
        QVERIFY(!ips.get().isEmpty());
    }
};

GLW_TEST_MAIN(TestLocalAddresses)
#include "test_local_addresses.moc"
