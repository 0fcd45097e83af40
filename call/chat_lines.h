#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

// The chat history's five line kinds. Every inserted value is HTML-escaped, so nothing a
// peer sends can change the history's markup.
QString own_chat_line(const QString& nickname, const QString& message);
QString peer_chat_line(const QString& peer_nickname, const QString& text);
QString event_chat_line(const QString& event);
QString loss_chat_line(const QString& reason);
// A call that ended without anything going wrong: the peer hung up, did not answer, missed.
QString quiet_chat_line(const QString& event);

// A peer's nickname as this side shows it: control characters and the bidirectional
// embedding, override and isolate characters removed (they could make the name, and every
// line it heads, read as something else), blanks trimmed, at most MAX_NICKNAME characters.
// Empty when nothing is left.
inline constexpr int MAX_NICKNAME = 64;
// The chat history keeps this many newest lines.
inline constexpr int MAX_HISTORY_LINES = 5000;
QString display_nickname(const QString& name);

// Strict UTF-8: the text, or nothing when the payload is not valid UTF-8.
std::optional<QString> decode_utf8_strict(const QByteArray& data);
