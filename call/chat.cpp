#include "app/gloamwire.h"
#include "base/error.h"

#include <exception>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "call/chat_lines.h"
#include "net/packet_writer.h"
#include "net/peer_socket.h"

QWidget* Gloamwire::create_chat_tab() {
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);

    chat_history = new QTextEdit();
    chat_history->setReadOnly(true);
    // A long call, or a peer that floods lines, must not grow the history without end.
    chat_history->document()->setMaximumBlockCount(MAX_HISTORY_LINES);
    layout->addWidget(chat_history);

    auto* input_row = new QHBoxLayout();
    chat_input = new QLineEdit();
    chat_input->setPlaceholderText(QStringLiteral("Type a message and press Enter…"));
    chat_input->setAccessibleName(QStringLiteral("Message"));
    connect(chat_input, &QLineEdit::returnPressed, this, &Gloamwire::send_message);
    input_row->addWidget(chat_input);
    send_button = new QPushButton(QStringLiteral("Send"));
    send_button->setEnabled(false);
    connect(send_button, &QPushButton::clicked, this, &Gloamwire::send_message);
    input_row->addWidget(send_button);
    layout->addLayout(input_row);
    return page;
}

void Gloamwire::send_message() {
    // Return sends as the button does, also where the button is off: say why nothing went.
    const QString text = chat_input->text().trimmed();
    if (text.isEmpty()) {
        status_label->setText(QStringLiteral("Status: Nothing to send: the message is empty"));
        return;
    }
    if (!current_peer_socket) {
        status_label->setText(QStringLiteral("Status: Not in a call: the message was not sent"));
        return;
    }
    if (_awaiting_answer) {
        status_label->setText(
            QStringLiteral("Status: The call is not answered yet: the message was not sent"));
        return;
    }
    // The call's writer sends it; the line shows at once and reaches the peer whole, in order.
    if (!_packet_writer || !_packet_writer->post(DataPacketType::CHAT, text.toUtf8())) {
        status_label->setText(QStringLiteral("Status: ❌  Send error: %1")
                                  .arg(_packet_writer ? QStringLiteral("too much is waiting to be sent")
                                                      : QStringLiteral("the connection is closed")));
        return;
    }
    chat_history->append(own_chat_line(local_nickname, text));
    chat_input->clear();
}

void Gloamwire::handle_incoming_message(const QByteArray& data) {
    const std::optional<QString> text = decode_utf8_strict(data);
    if (!text) return;
    chat_history->append(peer_chat_line(peer_nickname, *text));
}

void Gloamwire::set_nickname() {
    const QString name = nickname_input->text().trimmed();
    if (name.isEmpty()) return;
    local_nickname = name;
    status_label->setText(QStringLiteral("Status: Nickname set to '%1'").arg(name));
    // The name changes here whatever happens to the packet; a broken connection is noticed
    // by the reader.
    if (_packet_writer) _packet_writer->post(DataPacketType::NICKNAME, name.toUtf8());
}

void Gloamwire::handle_incoming_nickname(const QByteArray& data) {
    const std::optional<QString> decoded = decode_utf8_strict(data);
    if (!decoded) return;
    const QString name = display_nickname(*decoded);
    if (name.isEmpty()) return;
    peer_nickname = name;
    _peer_nickname_known = true;
    update_peer_list_display();
    chat_history->append(event_chat_line(QStringLiteral("Peer name: %1").arg(name)));
}
