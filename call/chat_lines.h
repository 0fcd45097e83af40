#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QTime>

// The chat history's five line kinds. Every inserted value is passed through display_text()
// and HTML-escaped, so nothing a peer sends can change the history's markup, break a line in
// two or reorder what is shown around it.
// A message line carries the local time it was sent or came, "[14:03] Ann: hi"; an invalid
// time leaves the stamp out.
QString own_chat_line(const QString& nickname, const QString& message, const QTime& at = {});
QString peer_chat_line(const QString& peer_nickname, const QString& text, const QTime& at = {});
// "[14:03] ", or nothing for an invalid time.
QString chat_time_stamp(const QTime& at);
QString event_chat_line(const QString& event);
QString loss_chat_line(const QString& reason);
// A call that ended without anything going wrong: the peer hung up, did not answer, missed.
QString quiet_chat_line(const QString& event);

// At most this many characters (UTF-16 units) of one message are shown, the mark included.
inline constexpr int MAX_SHOWN_MESSAGE = 16384;

// Text from anywhere as one line on screen: line and paragraph separators, other control
// characters and the bidirectional controls (embeddings, overrides, isolates, marks) shown as
// visible escapes such as "⟨U+2029⟩", so the line reads as sent and stays one paragraph. Text
// longer than MAX_SHOWN_MESSAGE characters (after escaping) is cut at a character's edge and
// ends with "… (message shortened: {bytes} bytes)", {bytes} being the text's UTF-8 length with
// thousands separators; a caller that has the text as UTF-8 passes that length, so a long text
// is never read beyond what is shown. Shown text passes through unchanged.
QString display_text(const QString& text, qint64 utf8_size = -1);

// A peer's nickname as this side shows it: control characters, line and paragraph separators
// and the bidirectional controls removed (they could make the name, and every line it heads,
// read as something else), blanks trimmed, at most MAX_NICKNAME characters. Empty when nothing
// visible is left: a name of blanks, zero-width or other invisible characters.
inline constexpr int MAX_NICKNAME = 64;
QString display_nickname(const QString& name);
// The same, with what to show instead of a name that has nothing visible in it.
QString display_nickname(const QString& name, const QString& fallback);

// The chat history keeps this many newest lines, and at most MAX_HISTORY_CHARS characters: the
// oldest lines go first.
inline constexpr int MAX_HISTORY_LINES = 5000;
inline constexpr int MAX_HISTORY_CHARS = 2 * 1024 * 1024;

// Strict UTF-8: the text, or nothing when the payload is not valid UTF-8.
std::optional<QString> decode_utf8_strict(const QByteArray& data);
// A CHAT payload as display_text() shows it, or nothing when the payload is not valid UTF-8
// (checked whole, as decode_utf8_strict() does); only as much of it is decoded as can be shown.
std::optional<QString> display_message(const QByteArray& payload);
