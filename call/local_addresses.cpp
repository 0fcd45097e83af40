/*
 * Collects the machine's IPv4 addresses from the host name's resolution and from the source
 * address the system picks towards several targets, then turns them into display text.
 * get_all_local_ips() makes the system calls and fills an AddressFindings; merge_local_ips() works
 * on that struct alone, so the order and duplicate rules need no network. A lookup that fails adds
 * nothing and is not reported. On Windows, Winsock must already be started, or the lookups all
 * fail and loopback is what remains.
 */
#include "call/local_addresses.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

const QString LOOPBACK = QStringLiteral("127.0.0.1");

#ifdef _WIN32
void close_socket(SOCKET s) {
    ::closesocket(s);
}
using RawSocket = SOCKET;
// SOCKET is unsigned on Windows, so a failed socket() has to be compared with this value; a test
// for below zero would not catch it.
const RawSocket BAD_SOCKET = INVALID_SOCKET;
#else
void close_socket(int s) {
    ::close(s);
}
using RawSocket = int;
const RawSocket BAD_SOCKET = -1;
#endif

QString address_text(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) return {};
    return QString::fromLatin1(text);
}

QStringList host_name_addresses() {
    QStringList found;
    char name[256] = {};
    // The last byte is held back and stays zero, so a name cut to fit still ends inside the
    // buffer.
    if (::gethostname(name, sizeof name - 1) != 0) return found;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* results = nullptr;
    // No socket type is set in the hints, so one address can come back several times;
    // merge_local_ips() drops the repeats.
    if (::getaddrinfo(name, nullptr, &hints, &results) != 0) return found;
    for (const addrinfo* it = results; it; it = it->ai_next) {
        if (it->ai_family != AF_INET || !it->ai_addr) continue;
        const QString text = address_text(*reinterpret_cast<const sockaddr_in*>(it->ai_addr));
        // Leaves the loop rather than the function, so the list from getaddrinfo() is still freed
        // and the addresses found so far are kept.
        if (text.isEmpty()) break;
        found.append(text);
    }
    ::freeaddrinfo(results);
    return found;
}

// A connected UDP socket only picks the route and its source address; nothing is sent.
std::optional<QString> route_source(const QString& target) {
    const RawSocket s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == BAD_SOCKET) return std::nullopt;
    std::optional<QString> result;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    // A target that is not a dotted IPv4 address, or one with no route, leaves the result empty;
    // each path from here still reaches close_socket().
    if (::inet_pton(AF_INET, target.toLatin1().constData(), &to.sin_addr) == 1 &&
        ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            const QString text = address_text(local);
            if (!text.isEmpty()) result = text;
        }
    }
    close_socket(s);
    return result;
}

} // namespace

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
    AddressFindings findings;
    findings.host_name = host_name_addresses();
    findings.default_route = route_source(QStringLiteral("8.8.8.8"));
    for (const QString& target : RANGE_PROBE_TARGETS)
        findings.probes.push_back(route_source(target));
    return merge_local_ips(findings);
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
