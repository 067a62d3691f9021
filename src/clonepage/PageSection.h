#pragma once

#include <QFrame>
#include <QString>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

// The titled frame of every card of the cloned-voice page: a title row (symbol and title,
// then an accessory at the right end), an optional explanatory paragraph that wraps, then the
// card's content.
class PageSection : public QWidget {
    Q_OBJECT

public:
    PageSection(const QString& title, const QString& systemImage, const QString& detail,
                QWidget* accessory = nullptr, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setDetail(const QString& detail);
    QString title() const;
    QString detail() const;
    QLabel* titleLabel() const { return title_; }
    QLabel* detailLabel() const { return detail_; }
    // Where the caller puts the content.
    QVBoxLayout* content() const { return content_; }

private:
    QLabel* title_;
    QLabel* detail_;
    QVBoxLayout* content_;
};
