#include "base/error.h"
#include "ui/gloamwire.h"

#include <exception>

#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "call/port_text.h"
#include "diag/address_lookup.h"
#include "diag/netinfo.h"
#include "diag/port_test.h"
#include "diag/winsock_repair.h"
#include "net/server_listener.h"

namespace {

constexpr double SELF_TEST_TIMEOUT_S = 3.0;
constexpr double REACH_TEST_TIMEOUT_S = 5.0;

const QString DISABLED_RULE = QStringLiteral("QPushButton:disabled { background-color: #555; color: #888; }");

QString button_style(const char* normal, const char* hover, const char* pressed) {
    return QStringLiteral(
               "QPushButton { background-color: %1; color: #fff; font-size: 13px; font-weight: bold; "
               "border: none; padding: 10px 16px; border-radius: 4px; }"
               "QPushButton:hover { background-color: %2; }"
               "QPushButton:pressed { background-color: %3; }")
               .arg(QLatin1String(normal), QLatin1String(hover), QLatin1String(pressed)) +
           DISABLED_RULE;
}

const QString TEAL_STYLE = button_style("#0d7377", "#14a085", "#0a5558");
const QString RED_STYLE = button_style("#8B0000", "#cc0000", "#600000");

const QStringList HELP_LINES = {
    QString(),
    QStringLiteral("<b>❌ Not on the same VPN (most common!)</b><br>"),
    QStringLiteral("Both peers must be on the same ZeroTier network or Tailscale tailnet."),
    QStringLiteral("Confirm you can <i>ping</i> each other's VPN IP before connecting.<br><br>"),
    QString(),
    QStringLiteral("<b>❌ Wrong IP address</b><br>"),
    QStringLiteral(
        "Use the VPN IP shown in \"Your IPs\" in the Connection tab — not your LAN or public IP.<br>"),
    QStringLiteral("&nbsp;&nbsp;• Tailscale IPs start with <b>100.x.x.x</b><br>"),
    QStringLiteral(
        "&nbsp;&nbsp;• ZeroTier IPs typically start with <b>10.x.x.x</b> or <b>172.x.x.x</b><br><br>"),
    QString(),
    QStringLiteral("<b>❌ Firewall blocking the port</b><br>"),
    QStringLiteral("Windows Firewall may block inbound connections even on a VPN adapter.<br>"),
    QStringLiteral("Allow Gloamwire (or its .exe) through the firewall for Private + Domain networks, "
                   "or run this in PowerShell as Admin:<br>"),
    // The default port on purpose, whatever port is configured.
    QStringLiteral("<code>netsh advfirewall firewall add rule name=\"Gloamwire\" dir=in action=allow "
                   "protocol=TCP localport=8765</code><br><br>"),
    QString(),
    QStringLiteral("<b>❌ Port already in use</b><br>"),
    QStringLiteral("Another process (or a crashed previous instance) may hold the port.<br>"),
    QStringLiteral("Change the Listen Port in the Connection tab and click Apply Port."),
};

QPushButton* teal_button(const QString& text) {
    auto* button = new QPushButton(text);
    button->setStyleSheet(TEAL_STYLE);
    return button;
}

QLabel* result_label(const QString& text) {
    auto* label = new QLabel(text);
    // Results quote the typed address and the system's error texts.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QString winsock_error_text(const QString& error) {
    return QStringLiteral("❌  Error: %1\nRun manually as Admin: netsh winsock reset").arg(error);
}

} // namespace

QWidget* Gloamwire::create_diagnostics_tab() {
    auto* outer = new QWidget();
    auto* outer_layout = new QVBoxLayout(outer);
    outer_layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer_layout->addWidget(scroll);

    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(10);

    auto* self_group = new QGroupBox(QStringLiteral("Step 1 — Test Your Own Server"));
    auto* self_layout = new QVBoxLayout(self_group);
    self_layout->addWidget(new QLabel(
        QStringLiteral("Checks that your server is actually listening and accepting connections.")));
    selftest_button = teal_button(QStringLiteral("Run Self-Test  (connect to localhost)"));
    connect(selftest_button, &QPushButton::clicked, this, &Gloamwire::run_self_test);
    self_layout->addWidget(selftest_button);
    selftest_result = result_label(QStringLiteral("Result: not run yet"));
    self_layout->addWidget(selftest_result);
    layout->addWidget(self_group);

    auto* reach_group = new QGroupBox(QStringLiteral("Step 2 — Test Peer Reachability"));
    auto* reach_layout = new QVBoxLayout(reach_group);
    reach_layout->addWidget(new QLabel(QStringLiteral(
        "Attempts a raw TCP connection to the peer IP:Port.  Does NOT require the app to be connected — just "
        "checks if the port is open.")));
    reach_button = teal_button(QStringLiteral("Test Peer Port  (uses IP / Port from Connection tab)"));
    connect(reach_button, &QPushButton::clicked, this, &Gloamwire::run_reach_test);
    reach_layout->addWidget(reach_button);
    reach_result = result_label(QStringLiteral("Result: not run yet"));
    reach_layout->addWidget(reach_result);
    layout->addWidget(reach_group);

    // A lone '&' would be taken for a shortcut mark and shown as an underline.
    auto* net_group = new QGroupBox(QStringLiteral("Step 3 — Network Info && Subnet Check"));
    auto* net_layout = new QVBoxLayout(net_group);
    QPushButton* refresh_button = teal_button(QStringLiteral("Refresh Network Info"));
    connect(refresh_button, &QPushButton::clicked, this, &Gloamwire::refresh_netinfo);
    net_layout->addWidget(refresh_button);
    netinfo_label = result_label(QString());
    netinfo_label->setFont(QFont(QStringLiteral("Courier"), 9));
    net_layout->addWidget(netinfo_label);
    layout->addWidget(net_group);

    auto* help_group = new QGroupBox(QStringLiteral("Common Issues"));
    auto* help_layout = new QVBoxLayout(help_group);
    auto* help = new QTextEdit();
    help->setReadOnly(true);
    help->setMaximumHeight(220);
    help->setHtml(HELP_LINES.join(QLatin1Char('\n')));
    help_layout->addWidget(help);
    layout->addWidget(help_group);

    winsock_shell = make_winsock_shell();
    auto* winsock_box = new QGroupBox(QStringLiteral("Windows — Repair Winsock  (fixes WinError 10013)"));
    auto* winsock_layout = new QVBoxLayout(winsock_box);
    winsock_layout->addWidget(new QLabel(QStringLiteral(
        "If you see WinError 10013, a VPN driver (Proton, Tailscale, ZeroTier) may have corrupted the "
        "Windows "
        "socket stack.\nClick below — a UAC prompt will appear.  You MUST reboot after the fix.")));
    winsock_button = new QPushButton(QStringLiteral("Repair Winsock + Prompt Reboot  (Windows only)"));
    winsock_button->setStyleSheet(RED_STYLE);
    connect(winsock_button, &QPushButton::clicked, this, &Gloamwire::repair_winsock);
    winsock_layout->addWidget(winsock_button);
    winsock_result = result_label(QString());
    winsock_layout->addWidget(winsock_result);
    // Only Windows has a shell for it.
    winsock_box->setVisible(bool(winsock_shell));
    winsock_group = winsock_box;
    layout->addWidget(winsock_box);

    layout->addStretch();
    scroll->setWidget(page);

    // The server line follows whichever accept thread starts or stops, so it is never stale.
    connect(&listener_events(), &ListenerEvents::listening_changed, this, [this] { _show_netinfo(); });
    refresh_netinfo();
    return outer;
}

bool Gloamwire::_server_listening() const {
    return server_listener && server_listener->listening;
}

void Gloamwire::run_self_test() {
    if (_selftest_run) return;
    const int port = server_port;
    // Another program on the port answers as well as our own server would; it is not sent the
    // byte. Ours screens the byte, which no caller sends first, and closes the connection: a
    // call running or ringing goes on undisturbed.
    const bool own_server = _server_listening();
    selftest_result->setText(QStringLiteral("Testing…"));
    selftest_button->setEnabled(false);

    auto* test = new PortTest(QStringLiteral("127.0.0.1"), port, SELF_TEST_TIMEOUT_S, own_server, this);
    connect(
        test, &PortTest::done, this,
        [this, port, own_server](PortTest::Outcome outcome, const QString& error) {
            const QString p = QString::number(port);
            QString text;
            switch (outcome) {
            case PortTest::Outcome::Open:
                if (own_server && _server_listening() && server_listener->port == port)
                    text = QStringLiteral(
                               "✅  PASS — Server is listening on port %1. Your server is working correctly.")
                               .arg(p);
                else
                    text = QStringLiteral(
                               "❌  FAIL — Port %1 answers, but this program's server is not listening on it. "
                               "Another program may hold the port: change the Listen Port and click Apply "
                               "Port.")
                               .arg(p);
                break;
            case PortTest::Outcome::Refused:
                text = QStringLiteral(
                           "❌  FAIL — Connection refused on port %1. Server not running? Click Apply Port to "
                           "restart.")
                           .arg(p);
                break;
            case PortTest::Outcome::TimedOut:
                text = QStringLiteral("❌  FAIL — Timeout on port %1.").arg(p);
                break;
            case PortTest::Outcome::Failed:
                text = QStringLiteral("❌  FAIL — %1").arg(error);
                break;
            }
            selftest_result->setText(text);
            selftest_button->setEnabled(true);
        });
    _selftest_run = test;
    test->start();
}

void Gloamwire::run_reach_test() {
    if (_reach_run) return;
    const QString peer_ip = peer_ip_input->text().trimmed();
    const QString port_text = peer_port_input->text().trimmed();
    // The port is examined first; one outside the range of ports is as invalid as "abc".
    const std::optional<long long> port = parse_whole_number(port_text);
    if (!port || *port < 0 || *port > 65535) {
        reach_result->setText(QStringLiteral("⚠  Invalid port."));
        return;
    }
    if (peer_ip.isEmpty()) {
        reach_result->setText(QStringLiteral("⚠  Enter peer IP in the Connection tab first."));
        return;
    }
    const QString p = QString::number(*port);
    reach_result->setText(QStringLiteral("Testing %1:%2 …").arg(peer_ip, p));
    reach_button->setEnabled(false);

    // Nothing is sent: the peer's screening drops the connection as a probe.
    auto* test = new PortTest(peer_ip, int(*port), REACH_TEST_TIMEOUT_S, false, this);
    connect(test, &PortTest::done, this, [this, peer_ip, p](PortTest::Outcome outcome, const QString& error) {
        QString text;
        switch (outcome) {
        case PortTest::Outcome::Open:
            text = QStringLiteral("✅  PASS — Port %1 is open on %2. The peer's server is reachable.")
                       .arg(p, peer_ip);
            break;
        case PortTest::Outcome::Refused:
            text = QStringLiteral(
                       "❌  FAIL — Connection refused.  Port %1 is closed on %2.  Is Gloamwire running on "
                       "the peer?")
                       .arg(p, peer_ip);
            break;
        case PortTest::Outcome::TimedOut:
            text =
                QStringLiteral("❌  FAIL — Timeout reaching %1:%2.  Most likely: (1) not on the same VPN, (2) "
                               "firewall on peer, (3) wrong IP.")
                    .arg(peer_ip, p);
            break;
        case PortTest::Outcome::Failed:
            text = QStringLiteral("❌  FAIL — %1.  IP %2 may not be routable from this machine.")
                       .arg(error, peer_ip);
            break;
        }
        reach_result->setText(text);
        reach_button->setEnabled(true);
    });
    _reach_run = test;
    test->start();
}

void Gloamwire::refresh_netinfo() {
    _show_netinfo();
    // Host-name resolution can take seconds; only the newest lookup fills the panel.
    auto* lookup = new AddressLookup();
    connect(lookup, &AddressLookup::found, this, [this, lookup](const QStringList& ips) {
        if (lookup != _netinfo_lookup.data()) return;
        _netinfo_lookup.clear();
        _netinfo_ips = ips;
        _show_netinfo();
    });
    _netinfo_lookup = lookup;
    lookup->start();
}

void Gloamwire::_show_netinfo() {
    if (!netinfo_label) return;
    const QString peer_ip = peer_ip_input ? peer_ip_input->text().trimmed() : QString();
    netinfo_label->setText(netinfo_text(_netinfo_ips, peer_ip, server_port, _server_listening()));
}

void Gloamwire::repair_winsock() {
    if (!winsock_shell) {
        winsock_result->setText(QStringLiteral("This repair tool is Windows-only."));
        return;
    }
    if (!winsock_button->isEnabled()) return;
    winsock_result->setText(QStringLiteral("Running repair — a UAC prompt will appear…"));
    winsock_button->setEnabled(false);
    try {
        winsock_shell->launch_reset(this, [this](long long code) { _on_winsock_launched(code); });
    } catch (const std::exception& e) {
        _end_winsock_repair(winsock_error_text(error_message(e)));
    }
}

void Gloamwire::_on_winsock_launched(long long code) {
    if (code <= 32) {
        _end_winsock_repair(
            QStringLiteral("❌  Failed to launch elevated command (code %1).  Run manually as Admin: "
                           "netsh winsock reset")
                .arg(code));
        return;
    }
    auto* prompt =
        new QMessageBox(QMessageBox::Question, QStringLiteral("Winsock Reset"),
                        QStringLiteral("Winsock reset command sent.\n\nYou MUST reboot for the fix to take "
                                       "effect.\n\nReboot now?"),
                        QMessageBox::Yes | QMessageBox::No, this);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    connect(prompt, &QMessageBox::finished, this, [this, prompt](int) {
        if (prompt != _winsock_prompt.data()) return;
        _winsock_prompt.clear();
        if (prompt->clickedButton() != prompt->button(QMessageBox::Yes)) {
            _end_winsock_repair(
                QStringLiteral("✅  Winsock reset complete — remember to reboot before retrying."));
            return;
        }
        // Started, not waited for on this thread; its exit status tells nothing we use.
        auto* shutdown = new QProcess(this);
        connect(shutdown, &QProcess::finished, this, [this, shutdown] {
            shutdown->deleteLater();
            _end_winsock_repair(QStringLiteral("Rebooting in 10 seconds… Save your work!"));
        });
        connect(shutdown, &QProcess::errorOccurred, this, [this, shutdown](QProcess::ProcessError error) {
            // Other errors are followed by finished.
            if (error != QProcess::FailedToStart) return;
            shutdown->deleteLater();
            _end_winsock_repair(winsock_error_text(shutdown->errorString()));
        });
        shutdown->start(winsock_shell->shutdown_program(), REBOOT_ARGUMENTS);
    });
    _winsock_prompt = prompt;
    prompt->open();
}

void Gloamwire::_end_winsock_repair(const QString& result) {
    winsock_result->setText(result);
    winsock_button->setEnabled(true);
}
