#include "MainWindow.h"

#include <QLabel>
#include <QVBoxLayout>

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle("MivoAudio");
    auto* content = new QWidget(this);
    content->setMinimumSize(kMinWidth, kMinHeight);
    auto* layout = new QVBoxLayout(content);
    auto* label = new QLabel("MivoAudio", content);
    label->setAlignment(Qt::AlignCenter);
    QFont f = label->font();
    f.setPointSize(f.pointSize() * 2);
    label->setFont(f);
    layout->addWidget(label);
    setCentralWidget(content);
}
