#include "MainWindow.h"
#include "MivoAudioApp.h"
#include "QuitOnSignals.h"
#include "SingleInstance.h"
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
    // One copy per user: a later start brings the running one to the front and ends here,
    // before it reads or writes any of the user's files.
    SingleInstance instance(SingleInstance::defaultFolder());
    if (!instance.claim()) return 0;
    QuitOnSignals quitOnSignals;

    MivoAudioApp mivo;
    MainWindow& window = mivo.window();
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, [&window] {
        window.show();
        window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window.raise();
        window.activateWindow();
        qInfo("Another start asked for the window");
    });
    window.show();
    app.exec();
    return 0;
}
