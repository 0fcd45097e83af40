#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

// Bilinear scaling of `src` to the size of `out`, into its pixels, on the calling thread alone:
// Qt's own smooth scaling hands rows to a thread pool that would wake for every frame.
// `portable` forces the plain C++ path that CPUs without the vector path take.
void smooth_scale_into(QImage src, QImage& out, bool portable = false);
bool smooth_scaling_has_vector_path();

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
