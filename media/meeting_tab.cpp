#include "app/gloamwire.h"

#include <QWidget>

// PLACEHOLDER: the Meeting Room tab.
QWidget* Gloamwire::create_meeting_tab() { return new QWidget(); }
void Gloamwire::update_peer_list_display() {}
