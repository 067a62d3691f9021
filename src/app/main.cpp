#include "MainWindow.h"
#include "MivoAudioApp.h"
#include "QuitOnSignals.h"
#include "SingleInstance.h"
#include "devices/VirtualMic.h"
#include "platform/core/AppResources.h"

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace {

// `mivoaudio --check-resources`: where the program finds what it ships, and the command that
// installs the virtual mic from there; fails when something is missing (an installation
// without its data folder).
int checkResources(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::pair<const char*, std::optional<QString>> found[] = {
        {"worker", AppResources::path("clone_worker", "py")},
        {"voice lab", AppResources::path("lab", QString())},
        {"virtual mic", VirtualMic::bundledDriver()},
        {"icon", AppResources::path("desktop/mivoaudio", "svg")},
    };
    int missing = 0;
    for (const auto& [what, path] : found) {
        std::printf("%s: %s\n", what, path ? qPrintable(*path) : "missing");
        if (!path) ++missing;
    }
    if (const auto bundle = VirtualMic::bundledDriver())
        std::printf("virtual mic install: %s\n", qPrintable(VirtualMic::installCommand(*bundle)));
    return missing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--check-resources") == 0) return checkResources(argc, argv);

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
