#pragma once

#include <QString>

// A call's length as its texts show it: "04:09", "12:04", and once past an hour "1:02:03".
// A negative length reads as none.
QString call_duration_text(qint64 ms);

// The status line of an answered call, with how long it has run:
// "Status: ✅  Call active — {peer} — {duration}".
QString call_active_status(const QString& peer, qint64 ms);
// The start of every call-active status, whatever its length.
QString call_active_prefix();

// The history's end-of-call event with the call's length: "{event} — call lasted {duration}".
QString call_ended_event(const QString& event, qint64 ms);
