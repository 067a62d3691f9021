/*
 * Draws a voice's samples as a strip of segments sized by duration, with a marker at the end of
 * the listening window. set() stores the samples, the used ids and the window, then asks for a
 * repaint; no geometry is kept. Painting and the tooltip each call layout() with the current
 * width, so a resize needs no extra step and the hover area matches the drawn marker.
 */
#include "SampleWindowBar.h"

#include "app/Look.h"

#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>

SampleWindowBar::Layout SampleWindowBar::layout(const QList<VoiceSample>& samples, const QSet<QUuid>& used,
                                                double window, double width) {
    Layout out;
    const double n = double(samples.size());
    double sum = 0;
    for (const VoiceSample& s : samples) sum += s.duration;
    // Samples that together are shorter than the window are scaled against the window, which
    // leaves the right part of the bar empty.
    const double total = std::max(sum, window);
    // The 2 px gaps come off the width before it is shared out. Two 10 s samples with a 15 s
    // window in 204 px give (204 - 4) / 20 = 10 px per second: segments 100 px wide at 0 and 102,
    // marker at 150.
    const double scale = total > 0 ? (width - 2 * n) / total : 0;
    double x = 0;
    int i = 0;
    for (const VoiceSample& s : samples) {
        const double w = std::max(s.duration * scale, kMinimumSegment);
        out.segments.append({QRectF(x, 0, w, kHeight), used.contains(s.id), ++i});
        x += w + kGap;
    }
    // With no samples the marker would start at the right edge itself; the cap keeps its 2 px
    // inside.
    out.markerX = std::min(window * scale, width - 2);
    return out;
}

SampleWindowBar::SampleWindowBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(int(kHeight));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMouseTracking(true);
}

void SampleWindowBar::set(const QList<VoiceSample>& samples, const QSet<QUuid>& used, double window) {
    samples_ = samples;
    used_ = used;
    window_ = window;
    update();
}

void SampleWindowBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Layout l = layout(samples_, used_, window_, width());
    QColor secondary = palette().color(QPalette::PlaceholderText);
    secondary.setAlphaF(0.3);
    QColor green(52, 199, 89);
    green.setAlphaF(0.75);
    QFont f = font();
    f.setBold(true);
    // pointSizeF() is -1 for a font sized in pixels; the lower bound then gives 6 pt.
    f.setPointSizeF(std::max(6.0, f.pointSizeF() * 0.75));
    p.setFont(f);
    for (const Segment& s : l.segments) {
        QPainterPath path;
        path.addRoundedRect(s.rect, 3, 3);
        const QColor fill = s.used ? green : secondary;
        p.fillPath(path, fill);
        // The small number stays readable on the segment's colour over the window.
        const QColor window = palette().color(QPalette::Window);
        const double a = fill.alphaF();
        const QColor behind = QColor::fromRgbF(float(fill.redF() * a + window.redF() * (1 - a)),
                                               float(fill.greenF() * a + window.greenF() * (1 - a)),
                                               float(fill.blueF() * a + window.blueF() * (1 - a)));
        p.setPen(look::readableOn(Qt::white, {behind}));
        p.drawText(s.rect, Qt::AlignCenter, QString::number(s.number));
    }
    QColor marker = palette().color(QPalette::WindowText);
    marker.setAlphaF(0.7);
    p.fillRect(QRectF(l.markerX, 0, 2, kHeight), marker);
}

bool SampleWindowBar::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const Layout l = layout(samples_, used_, window_, width());
        if (std::abs(help->pos().x() - (l.markerX + 1)) <= 4)
            QToolTip::showText(help->globalPos(), QStringLiteral("The model listens up to here"), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(e);
}
