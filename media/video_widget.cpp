#include "media/video_widget.h"

#include <QEvent>
#include <QPainter>
#include <QRegion>

VideoWidget::VideoWidget(const QString& placeholder, QWidget* parent)
    : QWidget(parent)
    , _placeholder(placeholder) {
    // Every pixel is painted here, so neither Qt nor the parents need paint beneath it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(420, 280);
}

bool VideoWidget::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // A style sheet of its own drops the attribute when the view is re-polished (as when it
    // moves into a layout), and every frame would then repaint the whole window beneath it.
    switch (event->type()) {
    case QEvent::Polish:
    case QEvent::StyleChange:
    case QEvent::ParentChange:
        setAttribute(Qt::WA_OpaquePaintEvent);
        break;
    default:
        break;
    }
    return handled;
}

void VideoWidget::set_frame(QImage frame) {
    _frame = std::move(frame);
    _scaled_stale = true;
    update();
}

void VideoWidget::clear() {
    _frame = QImage();
    _scaled = QImage();
    update();
}

void VideoWidget::setText(const QString& text) {
    _placeholder = text;
    _frame = QImage();
    _scaled = QImage();
    update();
}

void VideoWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!_frame.isNull()) {
        const QSize fitted = _frame.size().scaled(size(), Qt::KeepAspectRatio);
        if (fitted.isEmpty() || fitted == _frame.size()) {
            // At its own size the frame is drawn as it came.
            _scaled = QImage();
        } else if (_scaled_stale || _scaled.size() != fitted) {
            // The last frame's buffer is reused: a fresh megabyte-sized image per frame costs
            // its page faults every time.
            if (_scaled.size() != fitted) _scaled = QImage(fitted, QImage::Format_RGB32);
            smooth_scale_into(_frame, _scaled);
            _scaled_stale = false;
        }
        const QImage& shown = fitted == _frame.size() ? _frame : _scaled;
        const QRect frame(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2),
                          shown.size());
        // Only the bands are filled: the frame covers the rest.
        for (const QRect& band : QRegion(rect()).subtracted(frame))
            painter.fillRect(band, QColor(0, 0, 0));
        painter.drawImage(frame.topLeft(), shown);
    } else {
        painter.fillRect(rect(), QColor(0, 0, 0));
        if (!_placeholder.isEmpty()) {
            painter.setPen(QColor(100, 100, 100));
            painter.setFont(font());
            painter.drawText(rect(), Qt::AlignCenter, _placeholder);
        }
    }
    // Drawn here: this paint covers the border a style sheet would draw. Filled, not stroked:
    // the raster engine strokes a rectangle far slower than it fills four.
    const QColor green(0x4C, 0xAF, 0x50);
    const int w = width(), h = height();
    painter.fillRect(0, 0, w, 1, green);
    painter.fillRect(0, h - 1, w, 1, green);
    painter.fillRect(0, 1, 1, h - 2, green);
    painter.fillRect(w - 1, 1, 1, h - 2, green);
}
