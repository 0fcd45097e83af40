#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include "media/smooth_scale.h"

class QTimer;

// Shows the newest frame scaled to fit, centred on black, or a grey text when there is none.
// While it watches a call's stream it also says when the peer's frames stop coming.
class VideoWidget : public QWidget {
    Q_OBJECT

public:
    explicit VideoWidget(const QString& placeholder = QString(), QWidget* parent = nullptr);

    // Takes the frame as it is, without a copy of its pixels (pass it moved or shared).
    void set_frame(QImage frame);
    void clear();
    void setText(const QString& text);

    // From a call's start to its end: PAUSE_MS after the last frame (or the start) without
    // another, the view says so, over the last frame or in place of one. The peer is named as
    // given; set_peer_name renames it when its nickname arrives.
    void watch_stream(const QString& peer);
    void set_peer_name(const QString& peer);
    void stop_watching();
    // Whether the peer's frames have stopped coming while watched.
    bool stalled() const { return _stalled; }
    // What the view says now, over its frame or alone; empty when it only shows a frame.
    QString shown_text() const;

    static constexpr int PAUSE_MS = 1000;

signals:
    void stalled_changed(bool stalled);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _set_stalled(bool stalled);
    void _paint_overlay(QPainter& painter, const QRect& frame);

    QImage _frame;
    // The frame scaled for the widget's size when it was last painted: a frame is scaled once,
    // however often it is painted, and again only after a resize.
    QImage _scaled;
    ScalePlan _scale_plan;
    bool _scaled_stale = true;
    QString _placeholder;

    // Single shot, restarted by every frame: it fires only once frames have stopped, and
    // nothing runs between calls.
    QTimer* _pause_timer = nullptr;
    bool _watching = false;
    bool _stalled = false;
    QString _peer;
};
