/*
 * Formats call lengths; the status line and end-of-call event share one formatter, so equal
 * lengths read alike.
 */
#include "call/call_time.h"

#include <algorithm>

QString call_duration_text(qint64 ms) {
    // Part seconds are cut, not rounded: 59999 ms gives 00:59.
    const qint64 total_s = std::max<qint64>(ms, 0) / 1000;
    const qint64 hours = total_s / 3600;
    // 3723 s is 62 whole minutes, less the full hour 2.
    const qint64 minutes = total_s / 60 % 60;
    const qint64 seconds = total_s % 60;
    const QLatin1Char zero('0');
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, zero).arg(seconds, 2, 10, zero);
    return QStringLiteral("%1:%2").arg(minutes, 2, 10, zero).arg(seconds, 2, 10, zero);
}

QString call_active_prefix() {
    return QStringLiteral("Status: ✅  Call active — ");
}

QString call_active_status(const QString& peer, qint64 ms) {
    // Reusing call_active_prefix() keeps every status starting with exactly that text.
    return call_active_prefix() + peer + QStringLiteral(" — ") + call_duration_text(ms);
}

QString call_ended_event(const QString& event, qint64 ms) {
    return event + QStringLiteral(" — call lasted ") + call_duration_text(ms);
}
