/*
 * Each item calls the engine and changes nothing in the menu itself. The engine's change signals
 * run update(), which reads all the flags again and sets titles and enabled state from them, so
 * the menu also follows changes begun elsewhere.
 */
#include "VoiceMenu.h"

#include "engine/VoiceEngine.h"

#include <QAction>

VoiceMenu::VoiceMenu(VoiceEngine* engine, QWidget* parent) : QMenu("Voice", parent), engine_(engine) {
    setObjectName("voiceMenu");
    live_ = addAction("Talk Live");
    live_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    record_ = addAction("Record Clip");
    record_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    play_ = addAction("Play Clip");
    play_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    addSeparator();
    open_ = addAction("Open Audio File\u2026");
    open_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    // The window's shortcuts also reach the menu while a text field has the focus.
    for (QAction* a : {live_, record_, play_, open_}) a->setShortcutContext(Qt::WindowShortcut);

    connect(live_, &QAction::triggered, this, [this] {
        if (engine_) engine_->toggleLive();
    });
    connect(record_, &QAction::triggered, this, [this] {
        if (engine_) engine_->toggleRecording();
    });
    // Start or stop is chosen from the engine's state at the moment of the click, not from the
    // title shown.
    connect(play_, &QAction::triggered, this, [this] {
        if (!engine_) return;
        if (engine_->isPlaying())
            engine_->stopPlayback();
        else
            engine_->startPlayback();
    });
    connect(open_, &QAction::triggered, this, [this] {
        if (engine_) engine_->openClip();
    });

    if (engine_) {
        connect(engine_, &VoiceEngine::isLiveChanged, this, &VoiceMenu::update);
        connect(engine_, &VoiceEngine::isRecordingChanged, this, &VoiceMenu::update);
        connect(engine_, &VoiceEngine::isPlayingChanged, this, &VoiceMenu::update);
        connect(engine_, &VoiceEngine::clipURLChanged, this, &VoiceMenu::update);
    }
    // The signals report only changes, so the first state has to be read here.
    update();
}

// Hides QWidget::update() and does not repaint. A null engine reads as idle without a clip.
void VoiceMenu::update() {
    const bool live = engine_ && engine_->isLive();
    const bool recording = engine_ && engine_->isRecording();
    const bool playing = engine_ && engine_->isPlaying();
    const bool hasClip = engine_ && engine_->clipURL().has_value();
    live_->setText(live ? "Stop Live" : "Talk Live");
    record_->setText(recording ? "Stop Recording" : "Record Clip");
    play_->setText(playing ? "Stop Playback" : "Play Clip");
    // A disabled action ignores its shortcut too, so Ctrl+P does nothing without a clip or during
    // a recording.
    play_->setEnabled(hasClip && !recording);
}
