#include "ui/self_view.h"

#include <algorithm>

#include <QEvent>
#include <QPainter>
#include <QResizeEvent>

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
    return {width, width * 3 / 4};
}

void SelfView::set_place(Place place) {
    if (place == _place) return;
    _place = place;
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
    _text = text;
    _frame = QImage();
    update();
}

bool SelfView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        _place_in(static_cast<QResizeEvent*>(event)->size());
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
    setGeometry(QRect(QPoint(peer_view.width() - size.width() - CORNER_MARGIN,
                             peer_view.height() - size.height() - CORNER_MARGIN),
                      size));
}

void SelfView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0));
    if (!_frame.isNull()) {
        // Scaled for this size already: drawn as it is, centred.
        painter.drawImage(QPoint((width() - _frame.width()) / 2, (height() - _frame.height()) / 2), _frame);
    } else if (!_text.isEmpty()) {
        painter.setPen(QColor(150, 150, 150));
        QFont small = font();
        if (_place == Place::Corner) small.setPointSizeF(small.pointSizeF() * 0.85);
        painter.setFont(small);
        painter.drawText(rect().adjusted(6, 6, -6, -6), Qt::AlignCenter | Qt::TextWordWrap, _text);
    }
    // The corner picture is framed apart from the peer's; the full one has the view's own border.
    const QColor edge = _place == Place::Corner ? QColor(200, 200, 200) : QColor(0x4C, 0xAF, 0x50);
    const int w = width(), h = height();
    painter.fillRect(0, 0, w, 1, edge);
    painter.fillRect(0, h - 1, w, 1, edge);
    painter.fillRect(0, 1, 1, h - 2, edge);
    painter.fillRect(w - 1, 1, 1, h - 2, edge);
}
