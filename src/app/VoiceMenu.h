#pragma once

#include <QMenu>
#include <QPointer>

class QAction;
class VoiceEngine;

// The "Voice" menu: Talk Live, Record Clip, Play Clip and Open Audio File… with Ctrl+L, R, P
// and O. Titles and enabled states follow the engine's published state as it changes; the
// items act on the one engine whatever the window shows.
class VoiceMenu : public QMenu {
    Q_OBJECT
public:
    explicit VoiceMenu(VoiceEngine* engine, QWidget* parent = nullptr);

    QAction* liveAction() const { return live_; }
    QAction* recordAction() const { return record_; }
    QAction* playAction() const { return play_; }
    QAction* openAction() const { return open_; }

private:
    void update();

    QPointer<VoiceEngine> engine_;
    QAction* live_ = nullptr;
    QAction* record_ = nullptr;
    QAction* play_ = nullptr;
    QAction* open_ = nullptr;
};
