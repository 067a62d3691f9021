#pragma once

#include "AppEnvironment.h"

#include <QMainWindow>

class ContentView;
class VoiceMenu;

// The application's one window, "MivoAudio": the Voice menu and the content (sidebar and
// detail), never smaller than 760 x 560. Closing it or Ctrl+Q ends the program.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kMinWidth = 760;
    static constexpr int kMinHeight = 560;

    explicit MainWindow(const AppEnvironment& env, QWidget* parent = nullptr);

    ContentView* content() const { return content_; }
    VoiceMenu* voiceMenu() const { return voiceMenu_; }
    QAction* quitAction() const { return quit_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    ContentView* content_ = nullptr;
    VoiceMenu* voiceMenu_ = nullptr;
    QAction* quit_ = nullptr;
};
