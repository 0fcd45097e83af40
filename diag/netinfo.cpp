#include "diag/netinfo.h"

#include "diag/local_addresses.h"

namespace {

const QChar DOT = QLatin1Char('.');

QStringList first_three_fields(const QString& ip) {
    return ip.split(DOT).mid(0, 3);
}

} // namespace

QString subnet_text(const QString& ip) {
    return first_three_fields(ip).join(DOT) + QStringLiteral(".x");
}

QString interface_line(const QString& ip) {
    return QStringLiteral("  %1  subnet: %2  %3")
        .arg(ip.leftJustified(18), subnet_text(ip).leftJustified(14), tag_ip(ip));
}

QStringList subnet_check_lines(const QStringList& local_ips, const QString& peer_ip) {
    if (peer_ip.isEmpty()) return {QStringLiteral("  (enter a peer IP in the Connection tab to check)")};
    // Field by field as text: a peer with fewer than three fields matches nothing.
    const QStringList peer_fields = peer_ip.split(DOT);
    QStringList lines;
    for (const QString& ip : local_ips) {
        const QStringList fields = ip.split(DOT);
        if (peer_fields.size() >= 3 && fields.size() >= 3 && fields.mid(0, 3) == peer_fields.mid(0, 3))
            lines.append(QStringLiteral("  ✅  %1  and  %2  are on the same /24 — direct connect should work")
                             .arg(ip, peer_ip));
    }
    // Also reached with an empty local list, since nothing could match.
    if (lines.isEmpty()) {
        lines.append(QStringLiteral("  ❌  %1 is NOT on the same /24 as any of your IPs").arg(peer_ip));
        lines.append(QStringLiteral("       Direct connect will fail unless both are on the same VPN"));
    }
    return lines;
}

QString server_status_line(int port, bool listening) {
    return listening ? QStringLiteral("  ✅  Port %1 — server thread running").arg(port)
                     : QStringLiteral("  ❌  Port %1 — server not running, click Apply Port").arg(port);
}

QString netinfo_text(const std::optional<QStringList>& local_ips, const QString& peer_ip, int port,
                     bool listening) {
    const QString looking_up = QStringLiteral("  looking up…");
    QStringList lines{QStringLiteral("=== Your Network Interfaces ===")};
    if (local_ips) {
        for (const QString& ip : *local_ips)
            lines.append(interface_line(ip));
    } else {
        lines.append(looking_up);
    }
    lines.append(QString());
    lines.append(QStringLiteral("=== Subnet Compatibility ==="));
    // No verdict against a list not known yet.
    lines.append(local_ips ? subnet_check_lines(*local_ips, peer_ip) : QStringList{looking_up});
    lines.append(QString());
    lines.append(QStringLiteral("=== Server Status ==="));
    lines.append(server_status_line(port, listening));
    return lines.join(QLatin1Char('\n'));
}
