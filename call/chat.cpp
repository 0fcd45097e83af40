#include "app/gloamwire.h"

#include <QWidget>

// PLACEHOLDER: chat and nicknames.
QWidget* Gloamwire::create_chat_tab() { return new QWidget(); }
void Gloamwire::send_message() {}
void Gloamwire::handle_incoming_message(const QByteArray&) {}
void Gloamwire::set_nickname() {}
void Gloamwire::handle_incoming_nickname(const QByteArray&) {}
