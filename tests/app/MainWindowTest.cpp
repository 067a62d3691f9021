#include "app/MainWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QScreen>

namespace {

TEST(MainWindow, TitleAndMinimumContentSize) {
    MainWindow w;
    w.show();
    QApplication::processEvents();
    EXPECT_EQ(w.windowTitle(), "MivoAudio");
    EXPECT_GE(w.centralWidget()->minimumWidth(), 760);
    EXPECT_GE(w.centralWidget()->minimumHeight(), 560);
    w.resize(300, 200);  // cannot be made smaller than its content
    QApplication::processEvents();
    EXPECT_GE(w.centralWidget()->width(), 760);
    EXPECT_GE(w.centralWidget()->height(), 560);

    // A picture of the window for a person to look at.
    const QString out = qEnvironmentVariable("MIVO_SCREENSHOT_DIR");
    if (!out.isEmpty()) {
        QDir().mkpath(out);
        w.grab().save(QDir(out).filePath("main-window.png"));
    }
}

}  // namespace
