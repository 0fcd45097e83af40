#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QSettings>
#include <QString>

#include "net/noise.h"

// This installation's long-term key pair, and the keys of the peers the user has verified.
namespace glw::secure {

inline constexpr char IDENTITY_FILE[] = "identity.key";
inline constexpr char SETTING_REQUIRE_ENCRYPTION[] = "require_encryption";
inline constexpr char SETTING_VERIFIED_PEERS[] = "verified_peers";
// Remembered at most; the oldest verification makes room.
inline constexpr int MAX_VERIFIED_PEERS = 256;

// The key pair kept in folder (made, with the folder, when there is none), readable by the
// user only. nullptr when it can be neither read nor made; error then says why.
std::shared_ptr<const noise::KeyPair> load_or_create_identity(const QString& folder, QString* error);
// The settings folder: where the settings file of settings lives.
QString settings_folder(const QSettings& settings);

struct VerifiedPeer {
    QString host;
    QString nickname;
    QByteArray key; // the peer's static public key
};

std::optional<VerifiedPeer> verified_peer(QSettings& settings, const QString& host);
// Replaces what was remembered for host.
void remember_verified_peer(QSettings& settings, const VerifiedPeer& peer);
// The warning a call from host with key deserves: empty when host was never verified or
// still uses the key it used then.
QString key_warning(QSettings& settings, const QString& host, const QByteArray& key);

} // namespace glw::secure
