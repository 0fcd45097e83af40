#include "base/error.h"
#include "ui/gloamwire.h"

#include <algorithm>
#include <exception>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "call/chat_lines.h"
#include "net/packet_writer.h"
#include "net/peer_socket.h"

namespace {
// Characters drawn in one go at most: the layout of what is appended is paid at once, so this
// bounds one flush's stall; what is left waits for the next.
constexpr qsizetype FLUSH_CHARS = 128 * 1024;
} // namespace

QWidget* Gloamwire::create_chat_tab() {
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);

    chat_history = new QTextEdit();
    chat_history->setReadOnly(true);
    // An undo stack would keep every line ever trimmed off the history.
    chat_history->setUndoRedoEnabled(false);
    layout->addWidget(chat_history);

    _chat_timer = new QTimer(this);
    _chat_timer->setSingleShot(true);
    _chat_timer->setInterval(CHAT_FLUSH_MS);
    connect(_chat_timer, &QTimer::timeout, this, [this] {
        if (_chat_queue.empty()) return;
        _flush_chat_lines();
        _chat_timer->start();
    });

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

void Gloamwire::append_chat_line(const QString& line) {
    _queue_chat_line({QString(), line, true, {}});
    _flush_chat_lines();
}

qsizetype Gloamwire::PendingChatLine::shown_size() const {
    // As the history counts it, with the line's end; markup counts whole, a little more than
    // it shows.
    return markup ? text.size() + 1 : chat_time_stamp(at).size() + nickname.size() + text.size() + 3;
}

void Gloamwire::_queue_chat_line(PendingChatLine line) {
    _chat_queue_chars += line.shown_size();
    _chat_queue.push_back(std::move(line));
    // Lines beyond what the history keeps would be trimmed off as soon as they were drawn.
    while (_chat_queue.size() > 1 &&
           (_chat_queue_chars > MAX_HISTORY_CHARS || _chat_queue.size() > size_t(MAX_HISTORY_LINES))) {
        _chat_queue_chars -= _chat_queue.front().shown_size();
        _chat_queue.pop_front();
    }
}

void Gloamwire::_queue_peer_line(PendingChatLine line) {
    _queue_chat_line(std::move(line));
    // The first line after a quiet spell shows at once; the timer gathers what follows it.
    if (!_chat_timer->isActive()) {
        _flush_chat_lines();
        _chat_timer->start();
    }
}

void Gloamwire::_flush_chat_lines() {
    if (_chat_queue.empty()) return;
    QScrollBar* bar = chat_history->verticalScrollBar();
    const bool at_bottom = bar->value() >= bar->maximum();
    {
        // One edit: the document is laid out once for all of them.
        QTextCursor batch(chat_history->document());
        batch.beginEditBlock();
        qsizetype drawn = 0;
        while (!_chat_queue.empty() &&
               (drawn == 0 || drawn + _chat_queue.front().shown_size() <= FLUSH_CHARS)) {
            const PendingChatLine& line = _chat_queue.front();
            chat_history->append(line.markup ? line.text : peer_chat_line(line.nickname, line.text, line.at));
            drawn += line.shown_size();
            _chat_queue_chars -= line.shown_size();
            _chat_queue.pop_front();
        }
        batch.endEditBlock();
    }
    _trim_chat_history();
    if (at_bottom) bar->setValue(bar->maximum());
}

void Gloamwire::_trim_chat_history() {
    QTextDocument* doc = chat_history->document();
    const int lines_over = doc->blockCount() - MAX_HISTORY_LINES;
    const int chars_over = doc->characterCount() - MAX_HISTORY_CHARS;
    if (lines_over <= 0 && chars_over <= 0) return;
    // The oldest whole lines go, in one removal; the newest line always stays.
    int cut = lines_over > 0 ? doc->findBlockByNumber(lines_over).position() : 0;
    if (chars_over > 0) {
        QTextBlock first_kept = doc->findBlock(chars_over);
        if (first_kept.isValid() && first_kept.position() < chars_over) first_kept = first_kept.next();
        if (!first_kept.isValid()) first_kept = doc->lastBlock();
        cut = std::max(cut, first_kept.position());
    }
    if (cut <= 0) return;
    // Kept apart from the append, so the layout redoes only what changed.
    QTextCursor trim(doc);
    trim.setPosition(cut, QTextCursor::KeepAnchor);
    trim.removeSelectedText();
}

void Gloamwire::send_message() {
    // Return sends as the button does, also where the button is off: say why nothing went.
    const QString text = chat_input->text().trimmed();
    if (text.isEmpty()) {
        status_label->setText(QStringLiteral("Status: Nothing to send: the message is empty"));
        return;
    }
    if (!_call->socket()) {
        status_label->setText(QStringLiteral("Status: Not in a call: the message was not sent"));
        return;
    }
    if (_call->state() == CallSession::State::Calling) {
        status_label->setText(
            QStringLiteral("Status: The call is not answered yet: the message was not sent"));
        return;
    }
    // The call's writer sends it; the line shows at once and reaches the peer whole, in order.
    PacketWriter* writer = _call->writer();
    if (!writer || !writer->post(DataPacketType::CHAT, text.toUtf8())) {
        status_label->setText(QStringLiteral("Status: ❌  Send error: %1")
                                  .arg(writer && !writer->stopped()
                                           ? QStringLiteral("too much is waiting to be sent")
                                           : QStringLiteral("the connection is closed")));
        return;
    }
    append_chat_line(own_chat_line(display_nickname(local_nickname, QStringLiteral("(no name)")), text,
                                   QTime::currentTime()));
    chat_input->clear();
}

void Gloamwire::handle_incoming_message(const QByteArray& data) {
    const std::optional<QString> text = display_message(data);
    if (!text) return;
    _queue_peer_line({peer_nickname, *text, false, QTime::currentTime()});
    _note_chat_arrival();
}

void Gloamwire::_note_chat_arrival() {
    if (tabs->currentIndex() != tabs->indexOf(chat_history->parentWidget())) {
        ++_unread_chat;
        _show_chat_title();
    }
    // Only a window in the background asks; one in front already shows the message or its count.
    if (!isActiveWindow()) _ask_attention(0);
}

void Gloamwire::_show_chat_title() {
    const int chat = tabs->indexOf(chat_history->parentWidget());
    if (tabs->currentIndex() == chat) _unread_chat = 0;
    tabs->setTabText(chat, _unread_chat > 0 ? QStringLiteral("💬  Chat (%1)").arg(_unread_chat)
                                            : QStringLiteral("💬  Chat"));
}

void Gloamwire::set_nickname() {
    const QString name = nickname_input->text().trimmed();
    // A name with nothing visible in it would show as nothing on either side.
    const QString shown = display_nickname(name);
    if (shown.isEmpty()) return;
    local_nickname = name;
    status_label->setText(QStringLiteral("Status: Nickname set to '%1'").arg(shown));
    // The name changes here whatever happens to the packet; a broken connection is noticed
    // by the reader.
    if (PacketWriter* writer = _call->writer()) writer->post(DataPacketType::NICKNAME, name.toUtf8());
}

void Gloamwire::handle_incoming_nickname(const QByteArray& data) {
    const std::optional<QString> decoded = decode_utf8_strict(data);
    if (!decoded) return;
    // Nothing visible left: the name the peer had stays, so every line still has one.
    const QString name = display_nickname(*decoded);
    if (name.isEmpty()) return;
    peer_nickname = name;
    _peer_nickname_known = true;
    update_peer_list_display();
    _queue_peer_line({QString(), event_chat_line(QStringLiteral("Peer name: %1").arg(name)), true, {}});
    _note_recent_name(name);
}
