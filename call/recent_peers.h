#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

class QSettings;

// A peer of an answered call, as the next call offers it again.
struct RecentPeer {
    QString address;  // as dialled, or the caller's host
    int port = 0;     // the port to dial it on
    QString nickname; // the name it last gave; empty while it gave none
    QDateTime when;   // when the call was answered, or the name last seen

    bool same_peer(const RecentPeer& other) const { return address == other.address && port == other.port; }
    bool operator==(const RecentPeer& other) const = default;
};

// The newest peer first, one entry per address and port, at most MAX_RECENT_PEERS.
using RecentPeers = QList<RecentPeer>;
inline constexpr int MAX_RECENT_PEERS = 20;

// The list with `peer` at its front: an older entry of the same address and port goes, and
// keeps its nickname when `peer` brings none; beyond the bound the oldest go.
RecentPeers note_recent_peer(RecentPeers peers, const RecentPeer& peer);
// The list without the entry of this address and port.
RecentPeers forget_recent_peer(RecentPeers peers, const QString& address, int port);
// The nickname of this address and port's entry set to `nickname`, its place unchanged.
RecentPeers rename_recent_peer(RecentPeers peers, const QString& address, int port, const QString& nickname);

// How a menu names an entry: "Alice (100.64.1.9:8765)", or the address alone without a name.
QString recent_peer_label(const RecentPeer& peer);

// The settings keep the list under "recent_peers". Reading drops what the file holds that is not
// an entry (no address, a port out of range) and applies the rules above, so a hand-edited or
// older file still reads as a list of at most MAX_RECENT_PEERS distinct entries.
inline constexpr char SETTING_RECENT_PEERS[] = "recent_peers";
RecentPeers read_recent_peers(QSettings& settings);
void write_recent_peers(QSettings& settings, const RecentPeers& peers);
