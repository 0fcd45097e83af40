/*
 * Paints a camera picture, a text or plain black in a child laid over the peer's view. An event
 * filter on the parent keeps the geometry in step, and each size change is passed on through
 * resized so that pictures can be scaled to fit elsewhere. The setters only store and ask for a
 * repaint. Text and caption are drawn once into images, which are reused until cleared or, for the
 * text, outgrown.
 */
#include "ui/self_view.h"

#include <algorithm>

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QRegion>
#include <QResizeEvent>

namespace {
QString preview_caption() {
    return QStringLiteral("Your camera (mirrored preview)");
}
} // namespace

// peer_view must not be null. It is placed by hand once, as the filter acts only on later resizes.
SelfView::SelfView(QWidget* peer_view)
    : QWidget(peer_view) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setObjectName(QStringLiteral("self_view"));
    peer_view->installEventFilter(this);
    _place_in(peer_view->size());
}

QSize SelfView::corner_size(QSize peer_view) {
    // A quarter of the view's width, 4:3, never smaller than a thumbnail one can still judge
    // nor so large it hides the peer.
    const int width = std::clamp(peer_view.width() / 4, 120, 320);
    // A view 1000 wide gives 250x187; 300 wide is raised to 120x90, and 1600 wide is held at
    // 320x240.
    return {width, width * 3 / 4};
}

void SelfView::set_place(Place place) {
    // Callers may set the same place repeatedly; without this return each such call would throw
    // away the current picture.
    if (place == _place) return;
    _place = place;
    _text_image = QImage();
    // Scaled for the other place; the next picture comes at the new size.
    _frame = QImage();
    if (parentWidget()) _place_in(parentWidget()->size());
    update();
}

void SelfView::set_frame(QImage frame) {
    _frame = std::move(frame);
    update();
}

void SelfView::set_text(const QString& text) {
    // The same text keeps its drawn image, but the picture below is dropped in either case, so the
    // text shows.
    if (text != _text) _text_image = QImage();
    _text = text;
    _frame = QImage();
    update();
}

bool SelfView::event(QEvent* event) {
    // The base class goes first, so that its handling cannot undo the attribute set below.
    const bool handled = QWidget::event(event);
    // The peer's view's style sheet reaches this child too, and its polish drops the attribute:
    // each picture here would then repaint the whole peer's view beneath it.
    switch (event->type()) {
    case QEvent::Polish:
    case QEvent::StyleChange:
    case QEvent::ParentChange:
        setAttribute(Qt::WA_OpaquePaintEvent);
        break;
    case QEvent::FontChange:
        // Both were laid out in the old font; as null images they are redrawn when next painted.
        _text_image = QImage();
        _caption = QImage();
        break;
    default:
        break;
    }
    return handled;
}

bool SelfView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        _place_in(static_cast<QResizeEvent*>(event)->size());
    // Never consumed, so the peer's view still handles its own resize.
    return false;
}

void SelfView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    emit resized(event->size());
}

void SelfView::_place_in(QSize peer_view) {
    if (_place == Place::Fill) {
        setGeometry(QRect(QPoint(0, 0), peer_view));
        return;
    }
    const QSize size = corner_size(peer_view);
    // In a 1000x600 view the 250x187 corner lands at 740, 403.
    setGeometry(QRect(QPoint(peer_view.width() - size.width() - CORNER_MARGIN,
                             peer_view.height() - size.height() - CORNER_MARGIN),
                      size));
}

void SelfView::_draw_text_image() {
    const qreal ratio = devicePixelRatioF();
    // Sized in device pixels: at ratio 2 a 250x187 widget gets a 500x374 image, while the painter
    // keeps working in widget units.
    _text_image = QImage(size() * ratio, QImage::Format_RGB32);
    _text_image.setDevicePixelRatio(ratio);
    _text_image.fill(QColor(0, 0, 0));
    QPainter painter(&_text_image);
    painter.setPen(QColor(150, 150, 150));
    QFont small = font();
    if (_place == Place::Corner) small.setPointSizeF(small.pointSizeF() * 0.85);
    painter.setFont(small);
    painter.drawText(rect().adjusted(6, 6, -6, -6), Qt::AlignCenter | Qt::TextWordWrap, _text);
}

QString SelfView::caption() const {
    return _place == Place::Fill && !_frame.isNull() ? preview_caption() : QString();
}

// Depends on the font and the screen's ratio, not on the widget's size, so a resize leaves it
// valid. The padding leaves 8 pixels at each side and 4 above and below.
void SelfView::_draw_caption() {
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    const QFontMetrics metrics(small);
    const QString text = preview_caption();
    const QSize size(metrics.horizontalAdvance(text) + 16, metrics.height() + 8);
    const qreal ratio = devicePixelRatioF();
    _caption = QImage(size * ratio, QImage::Format_ARGB32_Premultiplied);
    _caption.setDevicePixelRatio(ratio);
    _caption.fill(Qt::transparent);
    QPainter painter(&_caption);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 170));
    painter.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 4, 4);
    painter.setFont(small);
    painter.setPen(QColor(230, 230, 230));
    painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, text);
}

// The widget is marked opaque, so each branch has to cover its whole area.
void SelfView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!_frame.isNull()) {
        // Scaled for this size already: drawn as it is, centred, and only the bands beside it
        // filled.
        const QPoint at((width() - _frame.width()) / 2, (height() - _frame.height()) / 2);
        for (const QRect& band : QRegion(rect()).subtracted(QRect(at, _frame.size())))
            painter.fillRect(band, QColor(0, 0, 0));
        painter.drawImage(at, _frame);
        if (!caption().isEmpty()) {
            if (_caption.isNull()) _draw_caption();
            // In widget units, as the image's own pixel size grows with the ratio. The caption
            // sits 8 pixels in from the picture's left and bottom.
            const QSize shown = _caption.deviceIndependentSize().toSize();
            painter.drawImage(at + QPoint(8, _frame.height() - shown.height() - 8), _caption);
        }
    } else if (!_text.isEmpty()) {
        // Compared in device pixels, so a resize or a screen of another ratio redraws the text, as
        // does a cleared image, whose size is zero.
        if (_text_image.size() != size() * devicePixelRatioF()) _draw_text_image();
        painter.drawImage(QPoint(0, 0), _text_image);
    } else {
        painter.fillRect(rect(), QColor(0, 0, 0));
    }
    // The corner picture is framed apart from the peer's; the full one has the view's own border.
    const QColor edge = _place == Place::Corner ? QColor(200, 200, 200) : QColor(0x4C, 0xAF, 0x50);
    const int w = width(), h = height();
    painter.fillRect(0, 0, w, 1, edge);
    painter.fillRect(0, h - 1, w, 1, edge);
    painter.fillRect(0, 1, 1, h - 2, edge);
    painter.fillRect(w - 1, 1, 1, h - 2, edge);
}
