/*
 * Draws a sound level as a coloured bar inside a one-pixel frame. set_level cleans the value and
 * asks for a repaint when the change would show; paintEvent then fills every pixel itself, as the
 * opaque attribute requires.
 */
#include "ui/level_meter.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

LevelMeter::LevelMeter(const QString& name, QWidget* parent)
    : QWidget(parent) {
    setAccessibleName(name);
    setToolTip(name);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void LevelMeter::set_level(float fraction) {
    // NaN and infinities count as silence.
    fraction = std::clamp(std::isfinite(fraction) ? fraction : 0.0f, 0.0f, 1.0f);
    // A repaint only for a change one could see.
    if (std::abs(fraction - _level) * float(width()) < 1.0f && (fraction > 0.0f) == (_level > 0.0f)) return;
    // A skipped change is not stored, so slow drift adds up: at width 140, 0.500 to 0.505 is 0.7
    // pixels and is dropped, while 0.510 makes 1.4.
    _level = fraction;
    update();
}

void LevelMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0x22, 0x22, 0x22));
    const int w = width() - 2, h = height() - 2;
    const int lit = int(std::lround(_level * float(w)));
    // At width 140, w is 138 and the bounds are 96 and 124; level 0.8 lights 110 pixels, 96 green
    // and 14 orange.
    const int green_end = w * 7 / 10, orange_end = w * 9 / 10;
    const auto band = [&](int from, int to, const QColor& colour) {
        if (lit > from) painter.fillRect(1 + from, 1, std::min(lit, to) - from, h, colour);
    };
    band(0, green_end, QColor(0x4C, 0xAF, 0x50));
    band(green_end, orange_end, QColor(0xFF, 0x98, 0x00));
    band(orange_end, w, QColor(0xE5, 0x39, 0x35));
    // Filled, not stroked: the raster engine strokes a rectangle far slower than it fills four.
    const QColor edge(0x55, 0x55, 0x55);
    const int right = width() - 1, bottom = height() - 1;
    painter.fillRect(0, 0, width(), 1, edge);
    painter.fillRect(0, bottom, width(), 1, edge);
    painter.fillRect(0, 1, 1, bottom - 1, edge);
    painter.fillRect(right, 1, 1, bottom - 1, edge);
}
