#pragma once

#include <QFont>
#include <QStringList>

namespace glw {

// The symbols the window's tabs, buttons and status texts start with.
const QStringList& window_symbols();

// Whether `font`, with the fonts Qt falls back to for what it lacks, draws `symbol` at about
// the size of a letter. A missing symbol is a box of that size and fits; a fallback font that
// measures it at many times that (a colour bitmap font some systems' font engines cannot
// scale) would push a label out of its widget.
bool symbol_fits(const QFont& font, const QString& symbol);

// `font`, or, when a fallback font draws one of `symbols` out of all proportion, `font` kept to
// its own glyphs: a symbol then shows as its box and every label stays readable.
QFont font_for_symbols(const QFont& font, const QStringList& symbols = window_symbols());

} // namespace glw
