#include "diag/local_addresses.h"

#include <mutex>
#include <utility>

#include "net/socket_layer.h"

namespace {

const QString LOOPBACK = QStringLiteral("127.0.0.1");

std::optional<QString> route_source(const QString& target) {
    // A UDP "connect" only picks the route and its source address; nothing is sent.
    const std::string source = sockets::route_source_address(target.toStdString(), 80);
    if (source.empty()) return std::nullopt;
    return QString::fromStdString(source);
}

// Lookups run on threads of their own while the source may be replaced.
std::mutex source_lock;
std::function<AddressFindings()> findings_source;

AddressFindings system_findings() {
    AddressFindings findings;
    if (const std::string name = sockets::host_name(); !name.empty()) {
        for (const std::string& ip : sockets::resolve_ipv4(name, HOST_NAME_LOOKUP_S))
            findings.host_name.append(QString::fromStdString(ip));
    }
    findings.default_route = route_source(QStringLiteral("8.8.8.8"));
    for (const QString& target : RANGE_PROBE_TARGETS)
        findings.probes.push_back(route_source(target));
    return findings;
}

} // namespace

void set_address_findings_source(std::function<AddressFindings()> source) {
    const std::lock_guard guard(source_lock);
    findings_source = std::move(source);
}

QStringList merge_local_ips(const AddressFindings& findings) {
    QStringList ips;
    for (const QString& ip : findings.host_name) {
        if (ip != LOOPBACK && !ips.contains(ip)) ips.append(ip);
    }
    // The default route's source is the address a peer most likely needs, so it leads.
    if (findings.default_route && !ips.contains(*findings.default_route))
        ips.prepend(*findings.default_route);
    for (const auto& probe : findings.probes) {
        if (probe && *probe != LOOPBACK && !ips.contains(*probe)) ips.append(*probe);
    }
    if (ips.isEmpty()) ips.append(LOOPBACK);
    return ips;
}

QStringList get_all_local_ips() {
    std::function<AddressFindings()> source;
    {
        const std::lock_guard guard(source_lock);
        source = findings_source;
    }
    return merge_local_ips(source ? source() : system_findings());
}

QString tag_ip(const QString& ip) {
    if (ip.startsWith(QLatin1String("100."))) return QStringLiteral("← Tailscale");
    if (ip.startsWith(QLatin1String("10."))) return QStringLiteral("← ZeroTier / VPN");
    if (ip.startsWith(QLatin1String("172."))) {
        bool ok = false;
        const int second = ip.section(QLatin1Char('.'), 1, 1).toInt(&ok);
        if (ok && second >= 16 && second <= 31) return QStringLiteral("← ZeroTier / VPN");
    }
    if (ip.startsWith(QLatin1String("192.168."))) return QStringLiteral("← LAN");
    return {};
}

QString ip_address_line(const QStringList& ips) {
    const QString separator = ips.size() <= 3 ? QStringLiteral("  |  ") : QStringLiteral("\n");
    return QStringLiteral("Your IPs:  ") + ips.join(separator);
}
