#include "ui/gloamwire.h"

#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "call/chat_lines.h"
#include "diag/address_lookup.h"
#include "diag/local_addresses.h"

namespace {
const QString HANG_UP_STYLE = QStringLiteral(
    "QPushButton { background-color: #8B0000; color: white; border: none; padding: 8px 16px; "
    "border-radius: 4px; }QPushButton:hover { background-color: #cc0000; }QPushButton:disabled { "
    "background-color: #555; color: #888; }");
} // namespace

QWidget* Gloamwire::create_connection_tab() {
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(10);

    auto* identity_group = new QGroupBox(QStringLiteral("Network Identity"));
    auto* identity_layout = new QVBoxLayout(identity_group);

    auto* ip_row = new QHBoxLayout();
    local_ip_label = new QLabel(ip_address_line(_local_ips));
    local_ip_label->setTextFormat(Qt::PlainText);
    local_ip_label->setFont(QFont(QStringLiteral("Courier"), 10, QFont::Bold));
    local_ip_label->setWordWrap(true);
    ip_row->addWidget(local_ip_label, 1);
    auto* refresh_button = new QPushButton(QStringLiteral("Refresh IPs"));
    refresh_button->setMaximumWidth(110);
    connect(refresh_button, &QPushButton::clicked, this, &Gloamwire::refresh_local_ips);
    ip_row->addWidget(refresh_button);
    identity_layout->addLayout(ip_row);

    auto* port_row = new QHBoxLayout();
    auto* port_label = new QLabel(QStringLiteral("Listen Port:"));
    port_row->addWidget(port_label);
    port_input = new QLineEdit(QString::number(server_port));
    port_input->setAccessibleName(QStringLiteral("Listen Port"));
    port_label->setBuddy(port_input);
    port_input->setMaximumWidth(80);
    port_row->addWidget(port_input);
    auto* apply_button = new QPushButton(QStringLiteral("Apply Port"));
    apply_button->setMaximumWidth(100);
    connect(apply_button, &QPushButton::clicked, this, &Gloamwire::restart_server);
    port_row->addWidget(apply_button);
    port_row->addStretch();
    identity_layout->addLayout(port_row);
    layout->addWidget(identity_group);

    auto* nick_group = new QGroupBox(QStringLiteral("Identity"));
    auto* nick_row = new QHBoxLayout(nick_group);
    auto* nick_label = new QLabel(QStringLiteral("Nickname:"));
    nick_row->addWidget(nick_label);
    nickname_input = new QLineEdit(local_nickname);
    nickname_input->setAccessibleName(QStringLiteral("Nickname"));
    nick_label->setBuddy(nickname_input);
    // What a peer shows of a name; a longer one would only be cut there.
    nickname_input->setMaxLength(MAX_NICKNAME);
    nickname_input->setMaximumWidth(220);
    nick_row->addWidget(nickname_input);
    auto* set_button = new QPushButton(QStringLiteral("Set"));
    set_button->setMaximumWidth(60);
    connect(set_button, &QPushButton::clicked, this, &Gloamwire::set_nickname);
    nick_row->addWidget(set_button);
    nick_row->addStretch();
    layout->addWidget(nick_group);

    auto* peer_group = new QGroupBox(QStringLiteral("Connect to Peer"));
    auto* peer_layout = new QVBoxLayout(peer_group);
    auto* hint = new QLabel(QStringLiteral("💡  Share your IP above with your peer.  Use the Tailscale IP "
                                           "(100.x.x.x) or ZeroTier IP (10.x.x.x / 172.x.x.x) for reliable "
                                           "NAT-traversal-free calls."));
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #aaa; font-style: italic;"));
    peer_layout->addWidget(hint);

    auto* peer_row = new QHBoxLayout();
    auto* peer_ip_label = new QLabel(QStringLiteral("Peer IP:"));
    peer_row->addWidget(peer_ip_label);
    peer_ip_input = new QLineEdit();
    peer_ip_input->setAccessibleName(QStringLiteral("Peer IP"));
    peer_ip_label->setBuddy(peer_ip_input);
    peer_ip_input->setPlaceholderText(QStringLiteral("e.g. 100.x.x.x (Tailscale)  or  10.x.x.x (ZeroTier)"));
    peer_row->addWidget(peer_ip_input);
    auto* peer_port_label = new QLabel(QStringLiteral("Port:"));
    peer_row->addWidget(peer_port_label);
    peer_port_input = new QLineEdit(QString::number(server_port));
    peer_port_input->setAccessibleName(QStringLiteral("Port"));
    peer_port_label->setBuddy(peer_port_input);
    peer_port_input->setMaximumWidth(80);
    peer_row->addWidget(peer_port_input);
    connect_button = new QPushButton(QStringLiteral("📞  Call"));
    connect_button->setMinimumWidth(90);
    connect(connect_button, &QPushButton::clicked, this, &Gloamwire::connect_to_peer);
    peer_row->addWidget(connect_button);
    disconnect_button = new QPushButton(QStringLiteral("📵  Hang Up"));
    disconnect_button->setMinimumWidth(90);
    disconnect_button->setStyleSheet(HANG_UP_STYLE);
    disconnect_button->setEnabled(false);
    connect(disconnect_button, &QPushButton::clicked, this, &Gloamwire::disconnect_peer);
    peer_row->addWidget(disconnect_button);
    // Return in either field is a click on Call, so only while Call can be clicked.
    for (QLineEdit* field : {peer_ip_input, peer_port_input}) {
        connect(field, &QLineEdit::returnPressed, this, [this] {
            if (connect_button->isEnabled()) connect_to_peer();
        });
    }
    _setup_recent_peers();
    peer_row->insertWidget(peer_row->indexOf(peer_ip_input) + 1, recent_button);
    peer_layout->addLayout(peer_row);
    layout->addWidget(peer_group);

    layout->addStretch();
    return page;
}

void Gloamwire::refresh_local_ips() {
    auto* lookup = new AddressLookup();
    // Only the newest lookup fills the line; an older one that answers late is ignored.
    connect(lookup, &AddressLookup::found, this, [this, lookup](const QStringList& ips) {
        if (lookup != _address_lookup.data()) return;
        _address_lookup.clear();
        _local_ips = ips;
        local_ip_label->setText(ip_address_line(_local_ips));
        if (netinfo_label) refresh_netinfo();
    });
    _address_lookup = lookup;
    if (_local_ips.isEmpty()) local_ip_label->setText(QStringLiteral("Your IPs:  looking up…"));
    lookup->start();
}
