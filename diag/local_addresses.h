#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

// The machine's IPv4 addresses, default-route source first; never empty.
QStringList get_all_local_ips();
// How long the host name's resolution may take: a resolver that does not answer costs only
// the host name's addresses, and the route probes still give theirs.
inline constexpr double HOST_NAME_LOOKUP_S = 5.0;
// Range tag of an address: "← Tailscale", "← ZeroTier / VPN", "← LAN" or "".
QString tag_ip(const QString& ip);

// What the system calls of address discovery found, so the merging rules can be tried
// without a network: the host name's addresses in resolver order, the source address
// towards the default route, and one result per range probe (absent when it failed).
struct AddressFindings {
    QStringList host_name;
    std::optional<QString> default_route;
    std::vector<std::optional<QString>> probes;
};

// The range-probe targets, in the order they are tried.
inline const QStringList RANGE_PROBE_TARGETS = {QStringLiteral("1.1.1.1"), QStringLiteral("100.64.0.1"),
                                                QStringLiteral("10.0.0.1"), QStringLiteral("192.168.1.1"),
                                                QStringLiteral("172.16.0.1")};

// Where get_all_local_ips takes its findings from instead of the system's calls, so that what
// shows the addresses can be checked against a known list; an empty function restores the
// system. Any thread.
void set_address_findings_source(std::function<AddressFindings()> source);

// Ordered, duplicate-free address list; "127.0.0.1" alone when nothing was found.
QStringList merge_local_ips(const AddressFindings& findings);

// "Your IPs:  " and the addresses: on one line for up to three, one a line for more.
QString ip_address_line(const QStringList& ips);
