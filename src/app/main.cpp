#include "MainWindow.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName("MivoAudio");
    app.setApplicationDisplayName("MivoAudio");
    MainWindow window;
    window.show();
    return app.exec();
}
