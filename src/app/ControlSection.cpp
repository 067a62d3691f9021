/*
 * Builds a card with a symbol and title above a column, to which rows are appended in call order.
 */
#include "ControlSection.h"

#include "Look.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

ControlSection::ControlSection(const QString& title, const QString& systemImage, QWidget* parent)
    : QFrame(parent), title_(new QLabel(title)), content_(new QVBoxLayout) {
    setObjectName("controlSection");
    look::makeCard(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 10, 12, 12);
    outer->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    auto* icon = new QLabel;
    // The symbol is a square as high as a line of the headline font, so it grows with the title.
    const int size = QFontMetrics(look::headline()).height();
    icon->setPixmap(look::symbol(systemImage).pixmap(size, size));
    title_->setFont(look::headline());
    header->addWidget(icon);
    header->addWidget(title_);
    header->addStretch(1);
    outer->addLayout(header);
    content_->setContentsMargins(6, 6, 6, 6);
    content_->setSpacing(10);
    // Nesting the layout gives it a parent; rows added later become children of this frame.
    outer->addLayout(content_);
}

QString ControlSection::title() const { return title_->text(); }

void ControlSection::addRow(QWidget* row) { content_->addWidget(row); }
