#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include "media/smooth_scale.h"

// Shows the newest frame scaled to fit, centred on black, or a grey text when there is none.
class VideoWidget : public QWidget {
    Q_OBJECT

public:
    explicit VideoWidget(const QString& placeholder = QString(), QWidget* parent = nullptr);

    // Takes the frame as it is, without a copy of its pixels (pass it moved or shared).
    void set_frame(QImage frame);
    void clear();
    void setText(const QString& text);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QImage _frame;
    // The frame scaled for the widget's size when it was last painted: a frame is scaled once,
    // however often it is painted, and again only after a resize.
    QImage _scaled;
    bool _scaled_stale = true;
    QString _placeholder;
};
