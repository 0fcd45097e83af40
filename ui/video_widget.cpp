#include "ui/video_widget.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QTimer>

VideoWidget::VideoWidget(const QString& placeholder, QWidget* parent)
    : QWidget(parent)
    , _placeholder(placeholder) {
    // Every pixel is painted here, so neither Qt nor the parents need paint beneath it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(420, 280);
    _pause_timer = new QTimer(this);
    _pause_timer->setSingleShot(true);
    _pause_timer->setInterval(PAUSE_MS);
    connect(_pause_timer, &QTimer::timeout, this, [this] { _set_stalled(true); });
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
    if (_watching && !_frame.isNull()) {
        _pause_timer->start();
        _set_stalled(false);
    }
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

void VideoWidget::watch_stream(const QString& peer) {
    _watching = true;
    _peer = peer;
    _set_stalled(false);
    _pause_timer->start();
    update();
}

void VideoWidget::set_peer_name(const QString& peer) {
    if (peer == _peer) return;
    _peer = peer;
    if (_watching) update();
}

void VideoWidget::stop_watching() {
    _pause_timer->stop();
    _watching = false;
    _set_stalled(false);
    update();
}

void VideoWidget::_set_stalled(bool stalled) {
    if (stalled == _stalled) return;
    _stalled = stalled;
    update();
    emit stalled_changed(stalled);
}

QString VideoWidget::shown_text() const {
    if (!_watching) return _frame.isNull() ? _placeholder : QString();
    if (!_frame.isNull()) return _stalled ? QStringLiteral("📷  %1 paused video").arg(_peer) : QString();
    return _stalled ? QStringLiteral("No video from %1").arg(_peer)
                    : QStringLiteral("Waiting for video from %1…").arg(_peer);
}

// The last frame stays in view, dimmed, so the pause reads as a pause and not as a frozen call.
void VideoWidget::_paint_overlay(QPainter& painter, const QRect& frame) {
    painter.fillRect(frame, QColor(0, 0, 0, 150));
    QFont bold = font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    painter.setFont(bold);
    painter.setPen(QColor(255, 255, 255));
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, shown_text());
}

void VideoWidget::paintEvent(QPaintEvent* event) {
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
            smooth_scale_into(_frame, _scaled, _scale_plan);
            _scaled_stale = false;
        }
        const QImage& shown = fitted == _frame.size() ? _frame : _scaled;
        const QRect frame(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2),
                          shown.size());
        // Only the bands are filled: the frame covers the rest.
        for (const QRect& band : QRegion(rect()).subtracted(frame))
            painter.fillRect(band, QColor(0, 0, 0));
        // The self-view on top leaves a region of several rectangles to paint, and the raster
        // engine copies an image straight only into a rectangular clip: into any other it blends
        // span by span, on a pool of threads. So each rectangle gets its own copy.
        for (const QRect& part : event->region()) {
            painter.setClipRect(part);
            painter.drawImage(frame.topLeft(), shown);
        }
        painter.setClipping(false);
        if (_stalled) _paint_overlay(painter, frame);
    } else {
        painter.fillRect(rect(), QColor(0, 0, 0));
        if (const QString text = shown_text(); !text.isEmpty()) {
            painter.setPen(QColor(100, 100, 100));
            painter.setFont(font());
            painter.drawText(rect(), Qt::AlignCenter, text);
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
