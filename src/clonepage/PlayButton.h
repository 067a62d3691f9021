#pragma once

#include <QToolButton>

#include <functional>

// A borderless play or stop symbol of a given size that runs an action when pressed; its
// hover help says "Play" or "Stop".
class PlayButton : public QToolButton {
    Q_OBJECT

public:
    PlayButton(int size, std::function<void()> action, QWidget* parent = nullptr);

    bool isPlaying() const { return isPlaying_; }
    void setPlaying(bool playing);
    int symbolSize() const { return size_; }

private:
    bool isPlaying_ = false;
    int size_;
};
