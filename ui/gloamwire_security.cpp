/*
 * Ties the call's encryption state to the window. The identity key is loaded and handed to _call,
 * and the label, the status line and the chat are then written from what _call reports. The label
 * and the active-call status both take their wording from _security_text, so they agree. Refusals
 * and verifications are also kept as quiet chat lines.
 */
#include "ui/gloamwire.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/log.h"
#include "call/call_time.h"
#include "call/chat_lines.h"
#include "call/port_text.h"
#include "call/secure_identity.h"

void Gloamwire::_load_identity() {
    QString error;
    std::shared_ptr<const glw::noise::KeyPair> identity =
        glw::secure::load_or_create_identity(glw::secure::settings_folder(*_settings), &error);
    // Without a key every call goes in the clear, as to a peer that cannot protect it.
    if (!identity) log_line(QStringLiteral("⚠ No key for protected calls: %1").arg(error));
    // Reached with a null identity too, so the settings are passed on either way. Only a raw
    // pointer to them goes along: _settings keeps ownership.
    _call->protect_with(std::move(identity), _settings.get());
}

// known is tested first: until it is set, a false encrypted reads as still negotiating, not as a
// peer without support.
QString Gloamwire::_security_text(const CallSession::Security& security) {
    if (!security.known) return QStringLiteral("Negotiating encryption…");
    if (!security.encrypted) return QStringLiteral("🔓  Not encrypted (the peer does not support it)");
    return QStringLiteral("🔒  Encrypted — fingerprint %1").arg(security.fingerprint);
}

QString Gloamwire::_call_active_status(qint64 ms) const {
    return call_active_status(_peer_text() + QStringLiteral(" — ") + _security_text(_call->security()), ms);
}

void Gloamwire::_on_call_refused(const QString& event) {
    // The reset comes first, so that the event is what stays on the status line.
    _reset_ui_to_idle();
    status_label->setText(QStringLiteral("Status: 🔓  %1").arg(event));
    append_chat_line(quiet_chat_line(event));
}

// Unlike _on_call_refused this resets nothing: with a call under way its status line is kept, and
// the chat alone tells of the refused caller.
void Gloamwire::_on_caller_refused(const QString& event) {
    append_chat_line(quiet_chat_line(event));
    if (!_call->busy()) status_label->setText(QStringLiteral("Status: 🔓  %1").arg(event));
}

void Gloamwire::_show_security() {
    // The label and verify_button are created together in _create_security_box, so this test
    // covers both.
    if (!security_label) return;
    if (!_call->socket()) {
        security_label->setText(QStringLiteral("No call"));
        verify_button->setEnabled(false);
        return;
    }
    const CallSession::Security& security = _call->security();
    QString text = _security_text(security);
    if (!security.warning.isEmpty()) text += QLatin1Char('\n') + security.warning;
    security_label->setText(text);
    const bool verified = _call->peer_verified();
    verify_button->setEnabled(_call->state() == CallSession::State::Active && security.encrypted &&
                              !verified);
    verify_button->setText(verified ? QStringLiteral("✓  Verified") : QStringLiteral("Mark Verified"));
}

void Gloamwire::mark_peer_verified() {
    const QString name = _peer_nickname_known ? peer_nickname : QString();
    // Copied before mark_verified runs, so the chat line cites the fingerprint held at that
    // moment. An unknown nickname is passed as an empty name, and the chat line then shows the
    // peer's host instead.
    const QString fingerprint = _call->security().fingerprint;
    if (!_call->mark_verified(name)) return;
    const QString event = QStringLiteral("Verified %1's key (fingerprint %2)")
                              .arg(name.isEmpty() ? address_host(_call->peer()) : name, fingerprint);
    append_chat_line(quiet_chat_line(event));
}

// Returned without a parent: the caller has to place the box in a layout or own it.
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
