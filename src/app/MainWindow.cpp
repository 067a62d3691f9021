/*
 * Puts the Voice menu, the quit action and the content into one window, and ends the event loop on
 * quit or on an accepted close.
 */
#include "MainWindow.h"

#include "ContentView.h"
#include "VoiceMenu.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMenuBar>

MainWindow::MainWindow(const AppEnvironment& env, QWidget* parent) : QMainWindow(parent) {
    setWindowTitle("MivoAudio");
    voiceMenu_ = new VoiceMenu(env.engine, this);
    menuBar()->addMenu(voiceMenu_);
    quit_ = new QAction("Quit", this);
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Queued, so the quit runs from the event loop after the action's own handling has returned.
    connect(quit_, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    // The action is in no menu here; adding it to the window is what makes its shortcut work.
    addAction(quit_);
    content_ = new ContentView(env, this);
    content_->setMinimumSize(kMinWidth, kMinHeight);
    setCentralWidget(content_);
    resize(980, 680);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    // A refused close must leave the program running.
    if (event->isAccepted()) QCoreApplication::quit();
}
