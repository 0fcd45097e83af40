#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

// This side's camera as the user sees it: a small picture in a corner of the peer's view during
// a call, or the whole of that view between calls. It sits on the peer's view as a child and
// keeps its place there as that view is resized. It draws pictures already mirrored and scaled
// for it (SelfViewScaler), or a text where no picture is sent.
class SelfView : public QWidget {
    Q_OBJECT

public:
    enum class Place { Corner, Fill };

    explicit SelfView(QWidget* peer_view);

    void set_place(Place place);
    Place place() const { return _place; }
    // Shows the picture as it is and drops the text.
    void set_frame(QImage frame);
    // Shows the text instead of a picture.
    void set_text(const QString& text);
    bool has_frame() const { return !_frame.isNull(); }
    const QImage& frame() const { return _frame; }
    QString shown_text() const { return _frame.isNull() ? _text : QString(); }
    // What the picture's caption says, empty where it has none (a call's corner).
    QString caption() const;

    // The corner picture's share of the peer's view, and its bounds.
    static constexpr int CORNER_MARGIN = 10;
    static QSize corner_size(QSize peer_view);

signals:
    void resized(QSize size);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _place_in(QSize peer_view);

    Place _place = Place::Fill;
    QImage _frame;
    QString _text;
    // The text as last drawn, at this size: the peer's view repaints the corner with each of its
    // frames, and laying out a line with emoji in it costs more than the frame's own paint.
    QImage _text_image;
    void _draw_text_image();
    // Between calls the picture fills the peer's view: a caption says whose it is.
    QImage _caption;
    void _draw_caption();
};
