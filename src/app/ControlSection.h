#pragma once

#include <QFrame>

class QLabel;
class QVBoxLayout;

// A titled group of controls: the title with its symbol in the headline font above a column
// of rows (spacing 10, inset 6), inside a card frame.
class ControlSection : public QFrame {
    Q_OBJECT

public:
    ControlSection(const QString& title, const QString& systemImage, QWidget* parent = nullptr);

    QString title() const;
    void addRow(QWidget* row);
    QVBoxLayout* content() const { return content_; }

private:
    QLabel* title_;
    QVBoxLayout* content_;
};
