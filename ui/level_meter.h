#pragma once

#include <QWidget>

// A horizontal bar for a sound level: green, then orange near the top, red at full scale.
class LevelMeter : public QWidget {
    Q_OBJECT

public:
    explicit LevelMeter(const QString& name, QWidget* parent = nullptr);

    // 0 (at rest) to 1 (full scale); see meter_fraction (audio_level.h).
    void set_level(float fraction);
    float level() const { return _level; }

    QSize sizeHint() const override { return {140, 14}; }
    QSize minimumSizeHint() const override { return {60, 10}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float _level = 0.0f;
};
