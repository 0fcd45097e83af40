#include "call/chat_lines.h"

#include <QStringDecoder>

QString own_chat_line(const QString& nickname, const QString& message) {
    return QStringLiteral("<span style='color: #4CAF50;'><b>%1:</b> %2</span>")
        .arg(nickname.toHtmlEscaped(), message.toHtmlEscaped());
}

QString peer_chat_line(const QString& peer_nickname, const QString& text) {
    return QStringLiteral("<span style='color: #2196F3;'><b>%1:</b> %2</span>")
        .arg(peer_nickname.toHtmlEscaped(), text.toHtmlEscaped());
}

QString event_chat_line(const QString& event) {
    return QStringLiteral("<span style='color: orange;'>--- %1 ---</span>").arg(event.toHtmlEscaped());
}

QString loss_chat_line(const QString& reason) {
    return QStringLiteral("<span style='color: red;'>--- %1 ---</span>").arg(reason.toHtmlEscaped());
}

std::optional<QString> decode_utf8_strict(const QByteArray& data) {
    // Stateless: a sequence cut off at the end is an error, not state kept for more bytes.
    // A leading byte-order mark is text the peer sent, not a marker to strip.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(data);
    if (decoder.hasError()) return std::nullopt;
    return text;
}
