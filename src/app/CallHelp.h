#pragma once

#include <QWidget>

#include <functional>

class QPushButton;

// The help popover's content: how to pick the virtual microphone in call apps and, for the
// program's own driver, buttons to update or remove it. Built with the cable's name at the time
// the popover opens; the name is shown as text, never read as markup.
class CallHelp : public QWidget {
    Q_OBJECT

public:
    CallHelp(const QString& cable, std::function<void()> update, std::function<void()> uninstall,
             QWidget* parent = nullptr);

    QString cable() const { return cable_; }
    // The texts in order (markup as shown), for tests.
    QStringList texts() const;
    QPushButton* updateButton() const { return update_; }  // null unless the former driver
    QPushButton* removeButton() const { return remove_; }  // null for another maker's cable

    // `pattern` with **bold** spans as rich text, every piece escaped, and `%1` replaced by
    // `argument` (escaped as well).
    static QString emphasized(const QString& pattern, const QString& argument = {});

private:
    QString cable_;
    QPushButton* update_ = nullptr;
    QPushButton* remove_ = nullptr;
};
