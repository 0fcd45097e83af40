#include "call/local_addresses.h"

// PLACEHOLDER: address discovery arrives with the Connection tab.
QStringList get_all_local_ips() { return {QStringLiteral("127.0.0.1")}; }
QString tag_ip(const QString&) { return {}; }
