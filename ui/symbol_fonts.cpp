/*
 * Keeps a fallback font with outsized glyphs from stretching the labels. font_for_symbols measures
 * symbols one by one through symbol_fits and, at the first that fails, gives back a copy of the
 * font with merging turned off.
 */
#include "ui/symbol_fonts.h"

#include <QFontMetricsF>
#include <QTextLayout>

namespace glw {

const QStringList& window_symbols() {
    static const QStringList symbols{QStringLiteral("📡"), QStringLiteral("🎥"),      QStringLiteral("💬"),
                                     QStringLiteral("🔧"), QStringLiteral("📞"),      QStringLiteral("📵"),
                                     QStringLiteral("💡"), QStringLiteral("❌"),      QStringLiteral("✅"),
                                     QStringLiteral("⚠"), QStringLiteral("🔇"),      QStringLiteral("🎙️"),
                                     QStringLiteral("📷"), QStringLiteral("⏺️"), QStringLiteral("⏹️"),
                                     QStringLiteral("📶"), QStringLiteral("🔴"),      QStringLiteral("⏳"),
                                     QStringLiteral("👤"), QStringLiteral("🚫"),      QStringLiteral("📹")};
    return symbols;
}

bool symbol_fits(const QFont& font, const QString& symbol) {
    // Laid out as a label lays it out, so the fallback fonts take part as they will there.
    QTextLayout layout(symbol, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (!line.isValid()) {
        layout.endLayout();
        return true;
    }
    // Wide enough that the symbol never wraps, so the natural width covers all of it; the line has
    // no measured size until this call lays it out.
    line.setLineWidth(1e6);
    layout.endLayout();
    // The limits follow the font: at a height of 16, widths from 0 to 64 and line heights up to 48
    // pass.
    const qreal letter = QFontMetricsF(font).height();
    const qreal width = line.naturalTextWidth();
    // A broken engine's advance may be negative as well as huge.
    return width >= 0 && width <= 4 * letter && line.height() <= 3 * letter;
}

QFont font_for_symbols(const QFont& font, const QStringList& symbols) {
    for (const QString& symbol : symbols) {
        // One misfit decides for the whole list; an empty list leaves the font as it was.
        if (symbol_fits(font, symbol)) continue;
        QFont own = font;
        // Or-ed in, so the strategy flags already set on the font survive.
        own.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::NoFontMerging));
        return own;
    }
    return font;
}

} // namespace glw
