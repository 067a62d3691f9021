/*
 * Gives the Qt application its names, style and icon, then shows the window and runs the event
 * loop.
 */
#include "MainWindow.h"
#include "MivoAudioApp.h"
#include "QuitOnSignals.h"
#include "platform/core/AppResources.h"

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName("MivoAudio");
    app.setApplicationDisplayName("MivoAudio");
    app.setDesktopFileName("mivoaudio");
    app.setStyle(QStyleFactory::create("Fusion"));
    const auto icon = AppResources::path("desktop/mivoaudio", "svg");
    app.setWindowIcon(QIcon::fromTheme("mivoaudio", icon ? QIcon(*icon) : QIcon()));
    QuitOnSignals quitOnSignals;

    // Declared after app so that it is destroyed first: widgets need a living QApplication.
    MivoAudioApp mivo;
    mivo.window().show();
    app.exec();
    return 0;
}
