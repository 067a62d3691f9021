#pragma once

#include <QPlainTextEdit>

// A text field with a rounded border that grows from one to four lines as its text wraps.
class GrowingTextField : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit GrowingTextField(QWidget* parent = nullptr);

    // How many lines the text takes at the current width (1 to 4).
    int shownLines() const { return lines_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit();
    int lines_ = 1;
};
