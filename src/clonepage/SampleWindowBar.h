#pragma once

#include "cloning/VoiceSample.h"

#include <QList>
#include <QRectF>
#include <QSet>
#include <QUuid>
#include <QWidget>

// The samples of a voice as numbered segments in stored order, green where the model listens,
// with a marker at the point up to which it listens. 18 px high; custom painted.
class SampleWindowBar : public QWidget {
    Q_OBJECT

public:
    static constexpr double kHeight = 18;
    static constexpr double kGap = 2;
    static constexpr double kMinimumSegment = 14;

    struct Segment {
        QRectF rect;
        bool used = false;
        int number = 0;
    };
    struct Layout {
        QList<Segment> segments;
        double markerX = 0;  // leading edge of the 2 px marker
    };
    // Where everything goes in a bar `width` wide.
    static Layout layout(const QList<VoiceSample>& samples, const QSet<QUuid>& used, double window, double width);

    explicit SampleWindowBar(QWidget* parent = nullptr);
    void set(const QList<VoiceSample>& samples, const QSet<QUuid>& used, double window);

    QSize sizeHint() const override { return {300, int(kHeight)}; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

private:
    QList<VoiceSample> samples_;
    QSet<QUuid> used_;
    double window_ = 15;
};
