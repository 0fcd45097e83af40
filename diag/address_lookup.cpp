#include "diag/address_lookup.h"

#include "diag/local_addresses.h"

AddressLookup::AddressLookup(QObject* parent)
    : QThread(parent) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void AddressLookup::run() {
    emit found(get_all_local_ips());
}
