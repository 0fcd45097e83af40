#pragma once

#include <optional>

#include <QString>

// A whole decimal number: an optional sign and digits, blanks around it allowed, nothing
// else. Values too large for 64 bits saturate, so they still read as out of range.
std::optional<long long> parse_whole_number(const QString& text);

// A listen port the user may apply: a whole number from 1024 to 65535.
std::optional<int> parse_listen_port(const QString& text);

// The host of an address text "{host}:{port}"; the text itself when it ends in no port.
QString address_host(const QString& address);

// How the call's texts name the other side: "{nickname} ({host})" once its nickname is known,
// else the address as it was dialled or accepted. The caller's port is a temporary one and
// tells the user nothing once there is a name.
QString peer_display(const std::optional<QString>& nickname, const QString& address);
