#include "media/video_widget.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <QPainter>
#include <QRegion>

namespace {

// Each output pixel the mean of a 2 x 2 block, so the bilinear step after it never skips
// source pixels (which would alias a large frame shown small).
QImage halved(const QImage& src) {
    QImage out(src.width() / 2, src.height() / 2, QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y) {
        const auto* a = reinterpret_cast<const std::uint32_t*>(src.constScanLine(2 * y));
        const auto* b = reinterpret_cast<const std::uint32_t*>(src.constScanLine(2 * y + 1));
        auto* o = reinterpret_cast<std::uint32_t*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const std::uint32_t p[4] = {a[2 * x], a[2 * x + 1], b[2 * x], b[2 * x + 1]};
            std::uint32_t rb = 0, g = 0;
            for (std::uint32_t q : p) {
                rb += q & 0x00FF00FF;
                g += q & 0x0000FF00;
            }
            o[x] =
                0xFF000000 | (((rb + 0x00020002) >> 2) & 0x00FF00FF) | (((g + 0x00000200) >> 2) & 0x0000FF00);
        }
    }
    return out;
}

// Two pixels mixed with a weight of 0..256 for the second, two channels at a time.
inline std::uint32_t mix(std::uint32_t p, std::uint32_t q, std::uint32_t w) {
    const std::uint32_t rb = ((p & 0x00FF00FF) * (256 - w) + (q & 0x00FF00FF) * w) >> 8;
    const std::uint32_t g = ((p & 0x0000FF00) * (256 - w) + (q & 0x0000FF00) * w) >> 8;
    return 0xFF000000 | (rb & 0x00FF00FF) | (g & 0x0000FF00);
}

struct Tap {
    int at;          // first source index
    std::uint32_t w; // weight of the next one, 0..256
};

// Source positions of the output pixels' centres, clamped at the edges.
std::vector<Tap> taps(int from, int to) {
    std::vector<Tap> t(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        const double pos = std::clamp((i + 0.5) * from / to - 0.5, 0.0, double(from - 1));
        const int at = std::min(int(pos), from - 1);
        t[std::size_t(i)] = {at, std::uint32_t((pos - at) * 256 + 0.5)};
    }
    return t;
}

// Smooth scaling on the calling thread alone: Qt's own smooth scaling and transformed drawing
// hand their rows to a thread pool, which would wake for every frame.
QImage smooth_scaled(QImage src, QSize to) {
    if (src.format() != QImage::Format_RGB32) src = src.convertToFormat(QImage::Format_RGB32);
    while (src.width() >= 2 * to.width() && src.height() >= 2 * to.height() && src.width() > 1 &&
           src.height() > 1)
        src = halved(src);
    QImage out(to, QImage::Format_RGB32);
    if (out.isNull()) return out;
    const std::vector<Tap> xs = taps(src.width(), to.width());
    const std::vector<Tap> ys = taps(src.height(), to.height());
    const int last_y = src.height() - 1;
    // Rows first, into one source-wide row, then columns: one mix per output pixel and a
    // source row's worth per output row, instead of three per output pixel.
    std::vector<std::uint32_t> row(static_cast<std::size_t>(src.width()) + 1);
    for (int y = 0; y < to.height(); ++y) {
        const Tap ty = ys[std::size_t(y)];
        const auto* r0 = reinterpret_cast<const std::uint32_t*>(src.constScanLine(ty.at));
        const auto* r1 =
            reinterpret_cast<const std::uint32_t*>(src.constScanLine(std::min(ty.at + 1, last_y)));
        for (int x = 0; x < src.width(); ++x)
            row[std::size_t(x)] = mix(r0[x], r1[x], ty.w);
        row[std::size_t(src.width())] = row[std::size_t(src.width()) - 1]; // the right edge repeats
        auto* o = reinterpret_cast<std::uint32_t*>(out.scanLine(y));
        for (int x = 0; x < to.width(); ++x) {
            const Tap tx = xs[std::size_t(x)];
            o[x] = mix(row[std::size_t(tx.at)], row[std::size_t(tx.at) + 1], tx.w);
        }
    }
    return out;
}

} // namespace

VideoWidget::VideoWidget(const QString& placeholder, QWidget* parent)
    : QWidget(parent)
    , _placeholder(placeholder) {
    // Every pixel is painted here, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(420, 280);
}

void VideoWidget::set_pixmap(const QPixmap& pixmap) {
    _pixmap = pixmap;
    _scaled = QPixmap();
    update();
}

void VideoWidget::clear() {
    _pixmap.reset();
    _scaled = QPixmap();
    update();
}

void VideoWidget::setText(const QString& text) {
    _placeholder = text;
    _pixmap.reset();
    _scaled = QPixmap();
    update();
}

void VideoWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (_pixmap && !_pixmap->isNull()) {
        const QSize fitted = _pixmap->size().scaled(size(), Qt::KeepAspectRatio);
        if (_scaled.size() != fitted)
            _scaled =
                fitted.isEmpty() ? QPixmap() : QPixmap::fromImage(smooth_scaled(_pixmap->toImage(), fitted));
        const QRect frame(QPoint((width() - _scaled.width()) / 2, (height() - _scaled.height()) / 2),
                          _scaled.size());
        // Only the bands are filled: the frame covers the rest.
        for (const QRect& band : QRegion(rect()).subtracted(frame))
            painter.fillRect(band, QColor(0, 0, 0));
        painter.drawPixmap(frame.topLeft(), _scaled);
    } else {
        painter.fillRect(rect(), QColor(0, 0, 0));
        if (!_placeholder.isEmpty()) {
            painter.setPen(QColor(100, 100, 100));
            painter.setFont(font());
            painter.drawText(rect(), Qt::AlignCenter, _placeholder);
        }
    }
    // Drawn here: this paint covers the border a style sheet would draw.
    painter.setPen(QColor(0x4C, 0xAF, 0x50));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
