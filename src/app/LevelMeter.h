#pragma once

#include <QPointer>
#include <QWidget>

class LevelMonitor;
class QVariantAnimation;

// The level bar: an 8 px capsule track across the full width with, on top and from the left,
// a green-yellow-orange capsule as wide as the track times the monitor's value while
// `active`, else nothing. Changes of the value glide linearly over 0.08 s; switching
// `active` shows the new width at once.
class LevelMeter : public QWidget {
    Q_OBJECT

public:
    static constexpr int kHeight = 8;
    static constexpr int kAnimationMs = 80;

    explicit LevelMeter(LevelMonitor* meter, bool active = false, QWidget* parent = nullptr);

    bool isActive() const { return active_; }
    void setActive(bool active);

    // The fraction of the width the bar is heading for, and the one drawn now.
    double targetFraction() const;
    double shownFraction() const { return shown_; }
    // The width of the filled capsule as drawn now, in pixels.
    int fillWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void follow(bool animate);

    QPointer<LevelMonitor> meter_;
    bool active_;
    double shown_ = 0;
    QVariantAnimation* animation_;
};
