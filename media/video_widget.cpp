#include "media/video_widget.h"

#include <QPainter>

VideoWidget::VideoWidget(const QString& placeholder, QWidget* parent)
    : QWidget(parent)
    , _placeholder(placeholder) {
    // Every pixel is painted here, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(420, 280);
}

void VideoWidget::set_pixmap(const QPixmap& pixmap) {
    _pixmap = pixmap;
    update();
}

void VideoWidget::clear() {
    _pixmap.reset();
    update();
}

void VideoWidget::setText(const QString& text) {
    _placeholder = text;
    _pixmap.reset();
    update();
}

void VideoWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0));
    if (_pixmap && !_pixmap->isNull()) {
        // Rescaled on every paint: the widget's size may have changed since the last frame.
        const QPixmap scaled = _pixmap->scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        painter.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
    } else if (!_placeholder.isEmpty()) {
        painter.setPen(QColor(100, 100, 100));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, _placeholder);
    }
    // Drawn here: this paint covers the border a style sheet would draw.
    painter.setPen(QColor(0x4C, 0xAF, 0x50));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
