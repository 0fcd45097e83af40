#include "call/chat_lines.h"

#include <algorithm>

#include <QList>
#include <QStringDecoder>

QString own_chat_line(const QString& nickname, const QString& message) {
    return QStringLiteral("<span style='color: #4CAF50;'><b>%1:</b> %2</span>")
        .arg(display_text(nickname).toHtmlEscaped(), display_text(message).toHtmlEscaped());
}

QString peer_chat_line(const QString& peer_nickname, const QString& text) {
    return QStringLiteral("<span style='color: #2196F3;'><b>%1:</b> %2</span>")
        .arg(display_text(peer_nickname).toHtmlEscaped(), display_text(text).toHtmlEscaped());
}

QString event_chat_line(const QString& event) {
    return QStringLiteral("<span style='color: orange;'>--- %1 ---</span>")
        .arg(display_text(event).toHtmlEscaped());
}

QString loss_chat_line(const QString& reason) {
    return QStringLiteral("<span style='color: red;'>--- %1 ---</span>")
        .arg(display_text(reason).toHtmlEscaped());
}

QString quiet_chat_line(const QString& event) {
    return QStringLiteral("<span style='color: grey;'>--- %1 ---</span>")
        .arg(display_text(event).toHtmlEscaped());
}

namespace {

bool is_bidi_control(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
           c == 0x061C;
}

bool is_separator(char32_t c) {
    return c == 0x2028 || c == 0x2029;
}

// Characters that would break the line, hide what follows it (a NUL ends the text for some
// readers) or reorder it. A tab only ever shows as a blank, so it stays.
bool needs_escape(char32_t c) {
    if (c == '\t') return false;
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_separator(c) || is_bidi_control(c) ||
           (c >= 0xD800 && c <= 0xDFFF);
}

void append_escape(QString& out, char32_t c) {
    out += QChar(0x27E8);
    out += QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
    out += QChar(0x27E9);
}

// Appends text to out, escaped, as far as it fits in limit characters; true when all of it did.
bool escape_into(QString& out, const QString& text, qsizetype limit) {
    const qsizetype n = text.size();
    const QChar* s = text.constData();
    QString escape;
    for (qsizetype i = 0; i < n;) {
        qsizetype units = 1;
        char32_t c = s[i].unicode();
        if (s[i].isHighSurrogate() && i + 1 < n && s[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(s[i], s[i + 1]);
            units = 2;
        }
        if (needs_escape(c)) {
            escape.clear();
            append_escape(escape, c);
            if (out.size() + escape.size() > limit) return false;
            out += escape;
        } else {
            if (out.size() + units > limit) return false;
            out.append(s + i, units);
        }
        i += units;
    }
    return true;
}

// What text is as UTF-8; a lone surrogate counts as the replacement character it would become.
qint64 utf8_length(const QString& text) {
    qint64 bytes = 0;
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        // A surrogate pair is four bytes: two for each half.
        bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : (u >= 0xD800 && u <= 0xDFFF) ? 2 : 3;
    }
    return bytes;
}

// Invisible on its own: blanks, controls, format characters, combining marks, and the letters
// that are drawn as nothing (the Hangul fillers, the blank Braille pattern).
bool shows_nothing(char32_t c) {
    if (c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x2800) return true;
    switch (QChar::category(c)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

// "1,048,576", whatever the locale: the count reads the same for everyone.
QString grouped_number(qint64 n) {
    const QString digits = QString::number(n);
    QString out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += QLatin1Char(',');
        out += digits[i];
    }
    return out;
}

} // namespace

QString display_text(const QString& text, int max_chars) {
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), max_chars));
    if (escape_into(out, text, max_chars)) return out;
    // Cut: the mark takes its room from the text, so a shortened text shows as it is again.
    const QString mark =
        QStringLiteral("… (message shortened: %1 bytes)").arg(grouped_number(utf8_length(text)));
    out.clear();
    escape_into(out, text, std::max<qsizetype>(0, max_chars - mark.size()));
    return out + mark;
}

QString display_nickname(const QString& name) {
    QString kept;
    kept.reserve(std::min<qsizetype>(name.size(), 4 * MAX_NICKNAME));
    // Counted in characters, not UTF-16 units, so a pair is never cut in half.
    const QList<uint> points = name.toUcs4();
    for (const uint c : points) {
        if (QChar::category(c) == QChar::Other_Control || is_separator(c) || is_bidi_control(c)) continue;
        kept.append(QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1));
    }
    kept = kept.trimmed();
    const QList<uint> cut = kept.toUcs4().mid(0, MAX_NICKNAME);
    if (std::all_of(cut.begin(), cut.end(), [](uint c) { return shows_nothing(c); })) return {};
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(cut.constData()), cut.size()).trimmed();
}

QString display_nickname(const QString& name, const QString& fallback) {
    const QString shown = display_nickname(name);
    return shown.isEmpty() ? fallback : shown;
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
