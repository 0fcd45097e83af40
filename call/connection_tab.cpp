#include "app/gloamwire.h"

#include <QWidget>

// PLACEHOLDER: the Connection tab.
QWidget* Gloamwire::create_connection_tab() { return new QWidget(); }
void Gloamwire::refresh_local_ips() {}
