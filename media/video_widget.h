#pragma once

#include <optional>

#include <QPixmap>
#include <QString>
#include <QWidget>

// Shows the newest frame scaled to fit, centred on black, or a grey text when there is none.
class VideoWidget : public QWidget {
    Q_OBJECT

public:
    explicit VideoWidget(const QString& placeholder = QString(), QWidget* parent = nullptr);

    void set_pixmap(const QPixmap& pixmap);
    void clear();
    void setText(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QPixmap> _pixmap;
    // The frame scaled for the widget's size when it was last painted: a frame is scaled once,
    // however often it is painted, and again only after a resize.
    QPixmap _scaled;
    QString _placeholder;
};
