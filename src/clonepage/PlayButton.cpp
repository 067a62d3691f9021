#include "PlayButton.h"

#include "app/Look.h"

PlayButton::PlayButton(int size, std::function<void()> action, QWidget* parent) : QToolButton(parent), size_(size) {
    setAutoRaise(true);
    setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    setIconSize(QSize(size, size));
    setFixedSize(size + 4, size + 4);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QToolButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    isPlaying_ = true;
    setPlaying(false);
}

void PlayButton::setPlaying(bool playing) {
    if (playing == isPlaying_) return;
    isPlaying_ = playing;
    setIcon(look::symbol(playing ? QStringLiteral("stop.circle.fill") : QStringLiteral("play.circle.fill")));
    setToolTip(playing ? QStringLiteral("Stop") : QStringLiteral("Play"));
    setAccessibleName(toolTip());
}
