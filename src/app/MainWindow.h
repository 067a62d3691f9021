#pragma once

#include <QMainWindow>

// The application's one window, "MivoAudio", never smaller than 760 x 560.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kMinWidth = 760;
    static constexpr int kMinHeight = 560;

    explicit MainWindow(QWidget* parent = nullptr);
};
