#include "call/chat_lines.h"

#include <algorithm>

#include <QList>
#include <QStringDecoder>

QString chat_time_stamp(const QTime& at) {
    // Hours and minutes of the local clock: the seconds would only crowd every line.
    return at.isValid() ? QStringLiteral("[%1] ").arg(at.toString(QStringLiteral("HH:mm"))) : QString();
}

QString own_chat_line(const QString& nickname, const QString& message, const QTime& at) {
    return QStringLiteral("<span style='color: #4CAF50;'>%1<b>%2:</b> %3</span>")
        .arg(chat_time_stamp(at), display_text(nickname).toHtmlEscaped(),
             display_text(message).toHtmlEscaped());
}

QString peer_chat_line(const QString& peer_nickname, const QString& text, const QTime& at) {
    return QStringLiteral("<span style='color: #2196F3;'>%1<b>%2:</b> %3</span>")
        .arg(chat_time_stamp(at), display_text(peer_nickname).toHtmlEscaped(),
             display_text(text).toHtmlEscaped());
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

// Appends text to out, escaped, as far as it fits in limit characters; true when all of it did.
// Runs of characters shown as they are go in whole: a long message costs only what is shown.
bool escape_into(QString& out, const QString& text, qsizetype limit) {
    const qsizetype n = text.size();
    const char16_t* s = reinterpret_cast<const char16_t*>(text.utf16());
    for (qsizetype i = 0; i < n;) {
        const qsizetype end = std::min(n, i + std::max<qsizetype>(0, limit - out.size()));
        qsizetype j = i;
        char32_t c = 0;
        qsizetype units = 1;
        while (j < end) {
            // Printable ASCII, by far the most of any text, in one comparison.
            if (char16_t(s[j] - 0x20) < 0x5F) {
                ++j;
                continue;
            }
            units = QChar::isHighSurrogate(s[j]) && j + 1 < n && QChar::isLowSurrogate(s[j + 1]) ? 2 : 1;
            c = units == 2 ? QChar::surrogateToUcs4(s[j], s[j + 1]) : s[j];
            if (needs_escape(c) || j + units > end) break;
            j += units;
        }
        out.append(reinterpret_cast<const QChar*>(s + i), j - i);
        if (j == n) return true;
        if (j == end || !needs_escape(c)) return false;
        const QString escape =
            QStringLiteral("\u27E8U+%1\u27E9").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
        if (out.size() + escape.size() > limit) return false;
        out += escape;
        i = j + units;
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

QString display_text(const QString& text, qint64 utf8_size) {
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), MAX_SHOWN_MESSAGE));
    if (escape_into(out, text, MAX_SHOWN_MESSAGE)) return out;
    // Cut: the mark takes its room from the text, so a shortened text shows as it is again.
    const QString mark = QStringLiteral("… (message shortened: %1 bytes)")
                             .arg(grouped_number(utf8_size >= 0 ? utf8_size : utf8_length(text)));
    out.clear();
    escape_into(out, text, std::max<qsizetype>(0, MAX_SHOWN_MESSAGE - mark.size()));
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

std::optional<QString> display_message(const QByteArray& payload) {
    if (!QByteArrayView(payload).isValidUtf8()) return std::nullopt;
    // Each character shown takes at most four bytes, so a payload longer than this is cut anyway;
    // the prefix ends where a character starts.
    qsizetype prefix = std::min<qsizetype>(payload.size(), 4 * (qsizetype(MAX_SHOWN_MESSAGE) + 1));
    while (prefix < payload.size() && prefix > 0 && (quint8(payload[prefix]) & 0xC0) == 0x80)
        --prefix;
    const std::optional<QString> text = decode_utf8_strict(payload.first(prefix));
    if (!text) return std::nullopt;
    return display_text(*text, payload.size());
}
