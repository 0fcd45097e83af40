/*
 * Works on the recent-peer list as a plain value: the functions take a copy and return the changed
 * list, so a caller has to keep the result and pass it to write_recent_peers() for it to last.
 * note_recent_peer() holds the order, uniqueness and length rules, and reading replays the stored
 * rows through it.
 */
#include "call/recent_peers.h"

#include <algorithm>

#include <QSettings>

RecentPeers note_recent_peer(RecentPeers peers, const RecentPeer& peer) {
    RecentPeer entry = peer;
    for (qsizetype i = 0; i < peers.size(); ++i) {
        if (!peers[i].same_peer(peer)) continue;
        // Taken before removeAt(), which destroys the older entry.
        if (entry.nickname.isEmpty()) entry.nickname = peers[i].nickname;
        peers.removeAt(i);
        break;
    }
    peers.prepend(entry);
    if (peers.size() > MAX_RECENT_PEERS) peers.resize(MAX_RECENT_PEERS);
    return peers;
}

RecentPeers forget_recent_peer(RecentPeers peers, const QString& address, int port) {
    peers.removeIf([&](const RecentPeer& p) { return p.address == address && p.port == port; });
    return peers;
}

// An empty nickname clears the stored one here, whereas note_recent_peer() would keep it. An
// unknown address and port change nothing.
RecentPeers rename_recent_peer(RecentPeers peers, const QString& address, int port, const QString& nickname) {
    for (RecentPeer& p : peers)
        if (p.address == address && p.port == port) p.nickname = nickname;
    return peers;
}

QString recent_peer_label(const RecentPeer& peer) {
    const QString where = QStringLiteral("%1:%2").arg(peer.address).arg(peer.port);
    return peer.nickname.isEmpty() ? where : QStringLiteral("%1 (%2)").arg(peer.nickname, where);
}

RecentPeers read_recent_peers(QSettings& settings) {
    RecentPeers read;
    const int n = settings.beginReadArray(QLatin1String(SETTING_RECENT_PEERS));
    for (int i = 0; i < n; ++i) {
        settings.setArrayIndex(i);
        RecentPeer p;
        p.address = settings.value(QStringLiteral("address")).toString().trimmed();
        bool ok = false;
        p.port = settings.value(QStringLiteral("port")).toInt(&ok);
        p.nickname = settings.value(QStringLiteral("nickname")).toString();
        p.when = QDateTime::fromString(settings.value(QStringLiteral("when")).toString(), Qt::ISODate);
        // Port 0, 65536 or text that is no number drops the row; an unreadable date does not, it
        // just leaves `when` invalid.
        if (p.address.isEmpty() || !ok || p.port < 1 || p.port > 65535) continue;
        read.append(p);
    }
    settings.endArray();
    // Stored newest first: noted from the oldest up, the rules keep the newest of each.
    RecentPeers peers;
    // Example: stored A without a name, B, A as "Ann". Going backwards, A "Ann" is noted, then B,
    // then the nameless A, which takes over "Ann" and moves to the front: A "Ann", B.
    for (auto it = read.crbegin(); it != read.crend(); ++it)
        peers = note_recent_peer(std::move(peers), *it);
    return peers;
}

void write_recent_peers(QSettings& settings, const RecentPeers& peers) {
    // Without this, a list shorter than the stored one would leave the old rows beyond its end in
    // the settings.
    settings.remove(QLatin1String(SETTING_RECENT_PEERS));
    settings.beginWriteArray(QLatin1String(SETTING_RECENT_PEERS), int(peers.size()));
    for (int i = 0; i < peers.size(); ++i) {
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("address"), peers[i].address);
        settings.setValue(QStringLiteral("port"), peers[i].port);
        settings.setValue(QStringLiteral("nickname"), peers[i].nickname);
        settings.setValue(QStringLiteral("when"), peers[i].when.toString(Qt::ISODate));
    }
    settings.endArray();
}
