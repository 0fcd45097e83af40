/*
 * Keeps the list of recently called peers and offers it back in two places: the menu of the Recent
 * button and the completions of the address field. The in-memory list is the source for both, so a
 * change to it is written to the settings and then followed by a rebuild of the offers. An
 * answered call adds an entry and starts a clock, which a one-second timer reads to show the
 * running time on the status line. The end of the call stops both and puts the duration into the
 * closing event text.
 */
#include "ui/gloamwire.h"

#include <QAction>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStringListModel>
#include <QTimer>
#include <QToolButton>

#include "call/call_time.h"
#include "call/port_text.h"

namespace {
constexpr int CALL_TIME_TICK_MS = 1000;
} // namespace

// The address and port inputs must exist before this runs. The rebuild comes last because it
// reaches for the button's menu and the field's completer, both set here.
void Gloamwire::_setup_recent_peers() {
    recent_peers = read_recent_peers(*_settings);
    recent_button = new QToolButton();
    recent_button->setText(QStringLiteral("Recent ▾"));
    recent_button->setAccessibleName(QStringLiteral("Recent peers"));
    recent_button->setToolTip(QStringLiteral("Call a recent peer again, or forget one"));
    recent_button->setPopupMode(QToolButton::InstantPopup);
    recent_button->setMenu(new QMenu(recent_button));
    // The text's own arrow says there is a menu; Qt's small one beside it would say it twice.
    recent_button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));

    auto* completer = new QCompleter(new QStringListModel(this), this);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    // A completed address brings the port it was last called on.
    connect(completer, qOverload<const QString&>(&QCompleter::activated), this,
            [this](const QString& address) {
                // The first match wins: an address stored with two ports brings the port of the
                // entry nearer the top of the list.
                for (const RecentPeer& peer : recent_peers)
                    if (peer.address == address) {
                        peer_port_input->setText(QString::number(peer.port));
                        return;
                    }
            });
    peer_ip_input->setCompleter(completer);

    _call_time_timer = new QTimer(this);
    _call_time_timer->setInterval(CALL_TIME_TICK_MS);
    connect(_call_time_timer, &QTimer::timeout, this, &Gloamwire::_show_call_time);
    _rebuild_recent_offers();
}

void Gloamwire::_rebuild_recent_offers() {
    QMenu* menu = recent_button->menu();
    menu->clear();
    if (recent_peers.isEmpty()) {
        menu->addAction(QStringLiteral("No recent peers yet"))->setEnabled(false);
    } else {
        QAction* again = menu->addAction(
            QStringLiteral("📞  Call again — %1").arg(recent_peer_label(recent_peers.first())));
        again->setObjectName(QStringLiteral("call_again"));
        connect(again, &QAction::triggered, this, &Gloamwire::call_again);
        menu->addSeparator();
        for (const RecentPeer& peer : recent_peers) {
            const QString when = peer.when.isValid()
                                     ? peer.when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                     : QString();
            QAction* use = menu->addAction(
                when.isEmpty() ? recent_peer_label(peer)
                               : QStringLiteral("%1  —  %2").arg(recent_peer_label(peer), when));
            // The peer is captured by value, so the action does not depend on a list that may be
            // replaced before the click.
            connect(use, &QAction::triggered, this, [this, peer] { _use_recent_peer(peer); });
        }
        menu->addSeparator();
        QMenu* forget = menu->addMenu(QStringLiteral("Forget"));
        forget->setObjectName(QStringLiteral("forget"));
        // These actions hold an index, not a peer, so they are right only while the menu matches
        // the list. Any change to recent_peers must be followed by a rebuild, or a click could
        // forget the wrong entry.
        for (int i = 0; i < recent_peers.size(); ++i)
            connect(forget->addAction(recent_peer_label(recent_peers[i])), &QAction::triggered, this,
                    [this, i] { forget_peer(i); });
    }
    // One host called on ports 5000 and 5001 has two menu entries but a single completion.
    QStringList addresses;
    for (const RecentPeer& peer : recent_peers)
        if (!addresses.contains(peer.address)) addresses.append(peer.address);
    if (auto* model = qobject_cast<QStringListModel*>(peer_ip_input->completer()->model()))
        model->setStringList(addresses);
}

void Gloamwire::_store_recent_peers() {
    write_recent_peers(*_settings, recent_peers);
    _settings->sync();
}

void Gloamwire::_use_recent_peer(const RecentPeer& peer) {
    peer_ip_input->setText(peer.address);
    peer_port_input->setText(QString::number(peer.port));
}

void Gloamwire::call_again() {
    if (recent_peers.isEmpty()) {
        status_label->setText(QStringLiteral("Status: No recent peer to call again"));
        return;
    }
    // As the Call button: not while a call is placed or running.
    if (!connect_button->isEnabled()) return;
    _use_recent_peer(recent_peers.first());
    connect_to_peer();
}

void Gloamwire::forget_peer(int index) {
    if (index < 0 || index >= recent_peers.size()) return;
    // A copy, since the list it comes from is reassigned on the next line.
    const RecentPeer peer = recent_peers[index];
    recent_peers = forget_recent_peer(recent_peers, peer.address, peer.port);
    _store_recent_peers();
    _rebuild_recent_offers();
}

void Gloamwire::_note_call_answered() {
    _call_clock.start();
    _call_time_timer->start();
    RecentPeer peer;
    peer.address = address_host(_call->peer());
    // Without a dialled port the entry gets our own server_port, not the port in the call's peer
    // text. _note_recent_name() must build the same address and port to find this entry again.
    peer.port = _dialled_port.value_or(server_port);
    if (_peer_nickname_known) peer.nickname = peer_nickname;
    peer.when = QDateTime::currentDateTimeUtc();
    recent_peers = note_recent_peer(recent_peers, peer);
    _store_recent_peers();
    _rebuild_recent_offers();
    status_label->setText(_call_active_status(0));
}

void Gloamwire::_note_recent_name(const QString& name) {
    // A name that comes before the call is answered changes nothing here; _note_call_answered()
    // stores it if it is known by then.
    if (!_call_clock.isValid() || !_call->socket()) return;
    recent_peers = rename_recent_peer(recent_peers, address_host(_call->peer()),
                                      _dialled_port.value_or(server_port), name);
    _store_recent_peers();
    _rebuild_recent_offers();
    _show_call_time();
}

// A call that was never answered has no valid clock, so its event comes back unchanged.
// Invalidating the clock also means a second call for the same ending adds no duration.
QString Gloamwire::_ended_event(const QString& event) {
    _call_time_timer->stop();
    if (!_call_clock.isValid()) return event;
    const qint64 ms = _call_clock.elapsed();
    _call_clock.invalidate();
    return call_ended_event(event, ms);
}

void Gloamwire::_show_call_time() {
    if (!_call_clock.isValid() || !_call->socket()) {
        _call_time_timer->stop();
        return;
    }
    // Another text on the status line (a recording's time, a note) is left to its owner.
    if (!status_label->text().startsWith(call_active_prefix())) return;
    status_label->setText(_call_active_status(_call_clock.elapsed()));
}
