#pragma once

#include <QString>
#include <QStringList>

// The machine's IPv4 addresses, default-route source first; never empty.
QStringList get_all_local_ips();
// Range tag of an address: "← Tailscale", "← ZeroTier / VPN", "← LAN" or "".
QString tag_ip(const QString& ip);
