/*
 * Paints its own icon for two states. A click only runs the action and does not flip the state;
 * the owner reports the new state through setPlaying(), which redraws the icon and updates the
 * help text and accessible name.
 */
#include "PlayButton.h"

#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>

PlayButton::PlayButton(int size, std::function<void()> action, QWidget* parent) : QToolButton(parent), size_(size) {
    setAutoRaise(true);
    setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    setIconSize(QSize(size, size));
    setFixedSize(size + 4, size + 4);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QToolButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    // Set to the opposite state first, so that setPlaying(false) gets past its early return and
    // draws the first icon.
    isPlaying_ = true;
    setPlaying(false);
}

void PlayButton::setPlaying(bool playing) {
    if (playing == isPlaying_) return;
    isPlaying_ = playing;
    // A filled circle in the accent colour with the play or stop mark cut out of it.
    const qreal ratio = devicePixelRatioF();
    // Allocated in device pixels but drawn in logical ones: size 20 at a ratio of 2 gives a 40 by
    // 40 pixmap, which stays sharp.
    QPixmap pm(QSize(size_, size_) * ratio);
    pm.setDevicePixelRatio(ratio);
    pm.fill(Qt::transparent);
    {
        // The painter lives in its own block so that it has finished with the pixmap before the
        // icon is made from it.
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(palette().color(QPalette::Highlight));
        p.drawEllipse(QRectF(0.5, 0.5, size_ - 1, size_ - 1));
        p.setBrush(palette().color(QPalette::HighlightedText));
        const double s = size_;
        if (playing) {
            p.drawRoundedRect(QRectF(s * 0.33, s * 0.33, s * 0.34, s * 0.34), s * 0.04, s * 0.04);
        } else {
            QPolygonF tri;
            // The corners' x values average (0.38 + 0.38 + 0.74) / 3 = 0.5, which centres the
            // triangle's mass in the circle.
            tri << QPointF(s * 0.38, s * 0.28) << QPointF(s * 0.38, s * 0.72) << QPointF(s * 0.74, s * 0.5);
            p.drawPolygon(tri);
        }
    }
    setIcon(QIcon(pm));
    setToolTip(playing ? QStringLiteral("Stop") : QStringLiteral("Play"));
    setAccessibleName(toolTip());
}
