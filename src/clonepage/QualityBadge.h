#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

// A one-word rating of how much sample audio a voice has, on a tinted capsule.
class QualityBadge : public QLabel {
    Q_OBJECT

public:
    struct Rating {
        QString word;
        QColor colour;
    };
    // Below 5 s "Needs samples" (orange), below 15 s "Basic" (yellow), below 30 s "Good"
    // (green), else "Great" (green).
    static Rating rating(double seconds);

    explicit QualityBadge(double seconds = 0, QWidget* parent = nullptr);
    void setSeconds(double seconds);
    double seconds() const { return seconds_; }

private:
    double seconds_ = -1;
};
