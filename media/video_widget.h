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
    QString _placeholder;
};
