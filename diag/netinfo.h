#pragma once

#include <optional>

#include <QString>
#include <QStringList>

// The texts of the network information panel, as free functions over plain data.

// The first three dot-separated fields and ".x": 10.147.17.5 gives 10.147.17.x.
QString subnet_text(const QString& ip);
// "  {ip padded to 18}  subnet: {subnet padded to 14}  {tag}"; longer values are not cut.
QString interface_line(const QString& ip);
// The same-/24 verdict for a trimmed peer address; the hint line when it is empty.
QStringList subnet_check_lines(const QStringList& local_ips, const QString& peer_ip);
QString server_status_line(int port, bool listening);
// The whole panel. Without an address list yet, its first two sections say it is being looked up.
QString netinfo_text(const std::optional<QStringList>& local_ips, const QString& peer_ip, int port,
                     bool listening);
