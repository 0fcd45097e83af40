#pragma once

#include <optional>

#include <QString>

// A whole decimal number: an optional sign and digits, blanks around it allowed, nothing
// else. Values too large for 64 bits saturate, so they still read as out of range.
std::optional<long long> parse_whole_number(const QString& text);

// A listen port the user may apply: a whole number from 1024 to 65535.
std::optional<int> parse_listen_port(const QString& text);
