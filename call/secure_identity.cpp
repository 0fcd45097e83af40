/*
 * Keeps what lets a key be recognised from one run to the next: this side's own key pair, whose
 * secret lies in a file of its own, and the keys of verified peers, stored in the settings by
 * host. load_or_create_identity() reads the file or makes it on first use.
 * remember_verified_peer() stores a peer's key, and key_warning() compares a key with the stored
 * one through verified_peer().
 */
#include "call/secure_identity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

namespace glw::secure {

namespace {

// Qt reports the owner's rights under the current user's flags too, so the check on loading lets
// those pass; otherwise a file already limited to its owner would be set again on each load.
constexpr QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

// Gives a real folder just for settings kept in a file; for registry settings on Windows,
// fileName() is a registry path.
QString settings_folder(const QSettings& settings) {
    return QFileInfo(settings.fileName()).absolutePath();
}

std::shared_ptr<const noise::KeyPair> load_or_create_identity(const QString& folder, QString* error) {
    if (!noise::ready()) {
        if (error) *error = QStringLiteral("the crypto library cannot start");
        return nullptr;
    }
    const QString path = QDir(folder).filePath(QString::fromLatin1(IDENTITY_FILE));
    QFile file(path);
    // A file that exists but cannot be read, or has the wrong size, ends in an error and is not
    // replaced: a new pair would make this side look like a stranger to peers who stored its key.
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            if (error) *error = QStringLiteral("%1: %2").arg(path, file.errorString());
            return nullptr;
        }
        // One byte more than a key is asked for, so a file that is too long shows up in the size
        // check as well as one too short.
        const QByteArray secret = file.read(qint64(noise::DHLEN) + 1);
        if (secret.size() != qsizetype(noise::DHLEN)) {
            if (error) *error = QStringLiteral("%1: not a key file").arg(path);
            return nullptr;
        }
        // Whatever loosened it, it is ours alone again.
        if ((file.permissions() & ~(OWNER_ONLY | QFileDevice::ReadUser | QFileDevice::WriteUser)) != 0)
            file.setPermissions(OWNER_ONLY);
        // The file holds the secret alone; the pair is rebuilt from it.
        return std::make_shared<const noise::KeyPair>(noise::KeyPair::from_secret(secret));
    }
    if (!QDir().mkpath(folder)) {
        if (error) *error = QStringLiteral("%1: cannot make the folder").arg(folder);
        return nullptr;
    }
    auto pair = std::make_shared<noise::KeyPair>(noise::KeyPair::generate());
    // Closed to others before the secret is in it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || !file.setPermissions(OWNER_ONLY) ||
        file.write(reinterpret_cast<const char*>(pair->secret.data()), qint64(pair->secret.size())) !=
            qint64(pair->secret.size()) ||
        !file.flush()) {
        // Read before close() and remove(), which can reset the file's error.
        if (error) *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        file.close();
        // A half-written file would be refused as "not a key file" on the next start.
        file.remove();
        return nullptr;
    }
    file.close();
    return pair;
}

std::optional<VerifiedPeer> verified_peer(QSettings& settings, const QString& host) {
    std::optional<VerifiedPeer> found;
    const int n = settings.beginReadArray(QString::fromLatin1(SETTING_VERIFIED_PEERS));
    // Ends at the first match through the condition, not a return, so endArray() still runs; an
    // open array would misplace later settings keys.
    for (int i = 0; i < n && !found; ++i) {
        settings.setArrayIndex(i);
        if (settings.value("host").toString() != host) continue;
        found = VerifiedPeer{host, settings.value("nickname").toString(),
                             QByteArray::fromHex(settings.value("key").toByteArray())};
    }
    settings.endArray();
    return found;
}

void remember_verified_peer(QSettings& settings, const VerifiedPeer& peer) {
    std::vector<VerifiedPeer> peers;
    const int n = settings.beginReadArray(QString::fromLatin1(SETTING_VERIFIED_PEERS));
    for (int i = 0; i < n; ++i) {
        settings.setArrayIndex(i);
        VerifiedPeer p{settings.value("host").toString(), settings.value("nickname").toString(),
                       QByteArray::fromHex(settings.value("key").toByteArray())};
        // The host's older entry is left out and the new one goes last, so the list runs from
        // oldest to newest and the cut below takes the oldest.
        if (p.host != peer.host) peers.push_back(std::move(p));
    }
    settings.endArray();
    peers.push_back(peer);
    if (peers.size() > std::size_t(MAX_VERIFIED_PEERS))
        peers.erase(peers.begin(), peers.end() - MAX_VERIFIED_PEERS);
    // The size given here bounds later reads, so rows left from a longer list are not read.
    settings.beginWriteArray(QString::fromLatin1(SETTING_VERIFIED_PEERS), int(peers.size()));
    for (int i = 0; i < int(peers.size()); ++i) {
        settings.setArrayIndex(i);
        settings.setValue("host", peers[std::size_t(i)].host);
        settings.setValue("nickname", peers[std::size_t(i)].nickname);
        settings.setValue("key", peers[std::size_t(i)].key.toHex());
    }
    settings.endArray();
    settings.sync();
}

// Empty both for an unknown host and for a matching key, so it cannot serve as proof that a peer
// is verified. The stored key stays as it is until remember_verified_peer() replaces it.
QString key_warning(QSettings& settings, const QString& host, const QByteArray& key) {
    const std::optional<VerifiedPeer> known = verified_peer(settings, host);
    if (!known || known->key == key) return {};
    const QString name = known->nickname.isEmpty() ? host : known->nickname;
    return QStringLiteral("⚠  This is not the key %1 used before").arg(name);
}

} // namespace glw::secure
