/*
 * Reads numbers and ports out of typed text, and builds the name shown for a peer from its
 * nickname and address.
 */
#include "call/port_text.h"

#include <limits>

std::optional<long long> parse_whole_number(const QString& text) {
    const QString t = text.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) negative = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    long long value = 0;
    // Below the cap, one more digit cannot overflow. From there on further digits are checked but
    // dropped, so a huge number stays far beyond any port.
    constexpr long long cap = std::numeric_limits<long long>::max() / 10 - 1;
    for (; i < t.size(); ++i) {
        // Only ASCII digits: QChar::isDigit would also take other scripts' digits.
        const char16_t c = t[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        if (value < cap) value = value * 10 + (c - u'0');
    }
    return negative ? -value : value;
}

std::optional<int> parse_listen_port(const QString& text) {
    const std::optional<long long> value = parse_whole_number(text);
    if (!value || *value < 1024 || *value > 65535) return std::nullopt;
    return static_cast<int>(*value);
}

QString address_host(const QString& address) {
    const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0 || colon == address.size() - 1) return address;
    for (qsizetype i = colon + 1; i < address.size(); ++i) {
        const char16_t c = address[i].unicode();
        if (c < u'0' || c > u'9') return address;
    }
    return address.left(colon);
}

QString peer_display(const std::optional<QString>& nickname, const QString& address) {
    if (!nickname || nickname->isEmpty()) return address;
    // Both values go in at one pass, so a "%2" inside a nickname stays as typed.
    return QStringLiteral("%1 (%2)").arg(*nickname, address_host(address));
}
