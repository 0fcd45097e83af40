#include "media/video_widget.h"

#include <cmath>

#include <QEvent>
#include <QPaintEngine>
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

// Writes the frame scaled straight into the surface being painted, where that surface is plain
// memory this paint may write all of `target` in, keeping the copy for repaints in the same
// pass; false leaves everything to drawImage.
bool VideoWidget::_scale_onto_surface(QPainter& painter, const QRect& target) {
    QPaintEngine* engine = painter.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster) return false;
    QPaintDevice* device = engine->paintDevice();
    if (!device || device->devType() != QInternal::Image) return false;
    auto* surface = static_cast<QImage*>(device);
    if (surface->format() != QImage::Format_RGB32 && surface->format() != QImage::Format_ARGB32_Premultiplied)
        return false;
    // Detaching would leave the painter drawing into one buffer and this into another.
    if (!surface->isDetached() || surface->devicePixelRatio() != 1.0) return false;
    const QTransform to_device = painter.deviceTransform();
    if (to_device.type() > QTransform::TxTranslate || to_device.dx() != std::floor(to_device.dx()) ||
        to_device.dy() != std::floor(to_device.dy()))
        return false;
    const QRect on_surface = target.translated(int(to_device.dx()), int(to_device.dy()));
    if (!surface->rect().contains(on_surface)) return false;
    // Only where this paint may draw: the rest of the surface belongs to other widgets.
    const QRegion clip = engine->systemClip();
    if (!clip.isEmpty() && !(QRegion(on_surface) - clip).isEmpty()) return false;
    uchar* rows = surface->bits() + on_surface.y() * surface->bytesPerLine() + on_surface.x() * 4;
    smooth_scale_into(_frame, rows, surface->bytesPerLine(), on_surface.size(), &_scaled);
    return true;
}

void VideoWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!_frame.isNull()) {
        const QSize fitted = _frame.size().scaled(size(), Qt::KeepAspectRatio);
        const bool own_size = fitted == _frame.size();
        const QRect frame(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        // Only the bands are filled: the frame covers the rest.
        for (const QRect& band : QRegion(rect()).subtracted(frame))
            painter.fillRect(band, QColor(0, 0, 0));
        if (own_size || fitted.isEmpty()) {
            // At its own size the frame is drawn as it came.
            _scaled = QImage();
            if (own_size) painter.drawImage(frame.topLeft(), _frame);
        } else if (_scaled_stale || _scaled.size() != fitted) {
            // Scaled once per frame, however often it is painted, and again after a resize. The
            // last frame's buffer is reused: a fresh megabyte-sized image costs its page faults.
            if (_scaled.size() != fitted) _scaled = QImage(fitted, QImage::Format_RGB32);
            if (!_scale_onto_surface(painter, frame)) {
                smooth_scale_into(_frame, _scaled);
                painter.drawImage(frame.topLeft(), _scaled);
            }
            _scaled_stale = false;
        } else {
            painter.drawImage(frame.topLeft(), _scaled);
        }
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
