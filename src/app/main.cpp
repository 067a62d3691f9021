#include "MainWindow.h"
#include "MivoAudioApp.h"
#include "QuitOnSignals.h"
#include "platform/core/AppPaths.h"

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName("MivoAudio");
    app.setApplicationDisplayName("MivoAudio");
    app.setDesktopFileName("mivoaudio");
    app.setStyle(QStyleFactory::create("Fusion"));
    const QString icon = AppPaths::resource("desktop/mivoaudio.svg");
    app.setWindowIcon(QIcon::fromTheme("mivoaudio", icon.isEmpty() ? QIcon() : QIcon(icon)));
    QuitOnSignals quitOnSignals;

    MivoAudioApp mivo;
    mivo.window().show();
    app.exec();
    return 0;
}
