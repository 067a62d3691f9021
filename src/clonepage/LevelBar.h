#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

class LevelMonitor;

// The input level while a sample is recorded: a faint track with a green-yellow-orange fill
// as wide as the meter's value, moving linearly over 0.08 s to each new value. 6 px high.
class LevelBar : public QWidget {
    Q_OBJECT

public:
    explicit LevelBar(LevelMonitor* meter, QWidget* parent = nullptr);

    // The fraction of the width filled now (0 to 1).
    double shown() const { return shown_; }

    QSize sizeHint() const override { return {200, 6}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void follow(float value);

    QPointer<LevelMonitor> meter_;
    QVariantAnimation animation_;
    double shown_ = 0;
};
