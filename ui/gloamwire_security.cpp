#include "ui/gloamwire.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "base/log.h"
#include "call/chat_lines.h"
#include "call/port_text.h"
#include "call/secure_identity.h"
#include "net/packet_writer.h"
#include "net/peer_socket.h"
#include "net/socket_listener.h"

void Gloamwire::_load_identity() {
    QString error;
    _identity = glw::secure::load_or_create_identity(glw::secure::settings_folder(*settings), &error);
    // Without a key every call goes in the clear, as to a peer that cannot protect it.
    if (!_identity) log_line(QStringLiteral("⚠ No key for protected calls: %1").arg(error));
}

bool Gloamwire::_require_encryption() const {
    return settings->value(glw::secure::SETTING_REQUIRE_ENCRYPTION, false).toBool();
}

std::optional<glw::secure::Negotiation> Gloamwire::_negotiation(bool caller) const {
    if (!_identity) return std::nullopt;
    glw::secure::Negotiation negotiation;
    negotiation.role =
        caller ? glw::secure::Negotiation::Role::CALLER : glw::secure::Negotiation::Role::CALLEE;
    negotiation.identity = _identity;
    negotiation.require = _require_encryption();
    return negotiation;
}

QString Gloamwire::_security_text(const CallSecurity& security) {
    if (!security.known) return QStringLiteral("Negotiating encryption…");
    if (!security.encrypted) return QStringLiteral("🔓  Not encrypted (the peer does not support it)");
    return QStringLiteral("🔒  Encrypted — fingerprint %1").arg(security.fingerprint);
}

Gloamwire::CallSecurity Gloamwire::_security_of(bool encrypted, const QByteArray& peer_key,
                                                const QString& fingerprint, const QString& peer_addr) {
    CallSecurity security;
    security.known = true;
    security.encrypted = encrypted;
    security.peer_key = peer_key;
    security.fingerprint = fingerprint;
    if (encrypted) security.warning = glw::secure::key_warning(*settings, address_host(peer_addr), peer_key);
    return security;
}

void Gloamwire::_on_negotiated(const QPointer<SocketListener>& reader, bool encrypted,
                               const QByteArray& peer_key, const QString& fingerprint) {
    if (!reader) return;
    if (reader == _ringing_reader.data()) {
        _ringing_security = _security_of(encrypted, peer_key, fingerprint, _ringing_peer);
        if (QMessageBox* prompt = _incoming_prompt.data()) prompt->setText(_ringing_prompt_text());
        if (QPushButton* accept = _ringing_accept.data()) accept->setEnabled(true);
        return;
    }
    if (reader != listener_thread.data()) return;
    _call_security = _security_of(encrypted, peer_key, fingerprint, _call_peer);
    if (!encrypted && _require_encryption()) {
        // The reader stopped before anything of ours left: nothing of the call was sent.
        const QString peer = _call_peer;
        _release_connection(ReaderEnd::ENDING_BY_ITSELF);
        _reset_ui_to_idle();
        const QString event =
            QStringLiteral("Call to %1 refused: it is not encrypted (the peer does not support it), "
                           "and require_encryption is on")
                .arg(peer);
        status_label->setText(QStringLiteral("Status: 🔓  %1").arg(event));
        append_chat_line(quiet_chat_line(event));
        log_line(event);
        return;
    }
    _show_security();
}

void Gloamwire::_show_security() {
    const bool in_call = current_peer_socket && !_awaiting_answer;
    if (!security_label) return;
    if (!current_peer_socket) {
        security_label->setText(QStringLiteral("No call"));
        verify_button->setEnabled(false);
        return;
    }
    QString text = _security_text(_call_security);
    if (!_call_security.warning.isEmpty()) text += QLatin1Char('\n') + _call_security.warning;
    security_label->setText(text);
    const std::optional<glw::secure::VerifiedPeer> known =
        glw::secure::verified_peer(*settings, address_host(_call_peer));
    const bool verified = known && known->key == _call_security.peer_key;
    verify_button->setEnabled(in_call && _call_security.encrypted && !verified);
    verify_button->setText(verified ? QStringLiteral("✓  Verified") : QStringLiteral("Mark Verified"));
}

void Gloamwire::mark_peer_verified() {
    if (!current_peer_socket || !_call_security.encrypted) return;
    const QString host = address_host(_call_peer);
    const QString name = _peer_nickname_known ? peer_nickname : QString();
    glw::secure::remember_verified_peer(*settings, {host, name, _call_security.peer_key});
    _call_security.warning.clear();
    const QString event = QStringLiteral("Verified %1's key (fingerprint %2)")
                              .arg(name.isEmpty() ? host : name, _call_security.fingerprint);
    append_chat_line(quiet_chat_line(event));
    _show_security();
}

QWidget* Gloamwire::_create_security_box() {
    auto* box = new QWidget();
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("Privacy:")));
    security_label = new QLabel(QStringLiteral("No call"));
    security_label->setWordWrap(true);
    security_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(security_label);
    verify_button = new QPushButton(QStringLiteral("Mark Verified"));
    verify_button->setToolTip(
        QStringLiteral("Read the fingerprint to each other; when both windows show the same, "
                       "mark the peer verified and a later call with another key warns you"));
    verify_button->setEnabled(false);
    connect(verify_button, &QPushButton::clicked, this, &Gloamwire::mark_peer_verified);
    layout->addWidget(verify_button);
    return box;
}
