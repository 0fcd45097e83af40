#include "call/chat_lines.h"

#include <algorithm>

#include <QList>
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

QString quiet_chat_line(const QString& event) {
    return QStringLiteral("<span style='color: grey;'>--- %1 ---</span>").arg(event.toHtmlEscaped());
}

namespace {

bool is_bidi_control(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

QString display_nickname(const QString& name) {
    QString kept;
    kept.reserve(std::min<qsizetype>(name.size(), 4 * MAX_NICKNAME));
    // Counted in characters, not UTF-16 units, so a pair is never cut in half.
    const QList<uint> points = name.toUcs4();
    for (const uint c : points) {
        if (QChar::category(c) == QChar::Other_Control || is_bidi_control(c)) continue;
        kept.append(QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1));
    }
    kept = kept.trimmed();
    const QList<uint> cut = kept.toUcs4().mid(0, MAX_NICKNAME);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(cut.constData()), cut.size()).trimmed();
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
