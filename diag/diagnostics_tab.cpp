#include "app/gloamwire.h"

#include <QWidget>

// PLACEHOLDER: the Diagnostics tab and Winsock repair.
QWidget* Gloamwire::create_diagnostics_tab() {
    return new QWidget();
}
void Gloamwire::run_self_test() {}
void Gloamwire::run_reach_test() {}
void Gloamwire::refresh_netinfo() {}
void Gloamwire::repair_winsock() {}
