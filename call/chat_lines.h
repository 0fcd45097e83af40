#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

// The chat history's four line kinds. Every inserted value is HTML-escaped, so nothing a
// peer sends can change the history's markup.
QString own_chat_line(const QString& nickname, const QString& message);
QString peer_chat_line(const QString& peer_nickname, const QString& text);
QString event_chat_line(const QString& event);
QString loss_chat_line(const QString& reason);

// Strict UTF-8: the text, or nothing when the payload is not valid UTF-8.
std::optional<QString> decode_utf8_strict(const QByteArray& data);
