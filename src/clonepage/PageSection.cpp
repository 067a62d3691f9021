/*
 * Builds a card as one column: title row, detail paragraph, then an empty layout that callers fill
 * through content(). The constructor creates all of it once; the setters later change only the
 * label texts and whether the detail shows.
 */
#include "PageSection.h"

#include "app/Look.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

PageSection::PageSection(const QString& title, const QString& systemImage, const QString& detail, QWidget* accessory,
                         QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* icon = new QLabel(this);
    // A font sized in pixels reports a point size of -1; the icon is then 20 px instead of
    // following the headline's height.
    const int h = look::headline().pointSize() > 0 ? QFontMetrics(look::headline()).height() + 4 : 20;
    icon->setPixmap(look::symbol(systemImage).pixmap(h, h));
    row->addWidget(icon);
    title_ = new QLabel(title, this);
    QFont tf = look::headline();
    // Enlarges by a quarter, so 12 pt becomes 15 pt; a font without a point size is not scaled.
    tf.setPointSizeF(tf.pointSizeF() > 0 ? tf.pointSizeF() * 1.25 : tf.pointSizeF());
    tf.setWeight(QFont::DemiBold);
    title_->setFont(tf);
    title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(title_, 1);
    // The title's stretch of 1 takes the spare width and pushes the accessory to the right end.
    // Once the row joins the column, the section is the accessory's parent and deletes it with
    // itself.
    if (accessory) row->addWidget(accessory, 0, Qt::AlignRight | Qt::AlignVCenter);
    column->addLayout(row);

    detail_ = new QLabel(detail, this);
    detail_->setWordWrap(true);
    detail_->setFont(look::callout());
    look::makeSecondary(detail_);
    // An empty label would still take up room in the column, so it is hidden.
    detail_->setVisible(!detail.isEmpty());
    column->addWidget(detail_);

    content_ = new QVBoxLayout;
    content_->setContentsMargins(0, 0, 0, 0);
    content_->setSpacing(8);
    column->addLayout(content_);
}

void PageSection::setTitle(const QString& title) {
    if (title_->text() != title) title_->setText(title);
}

void PageSection::setDetail(const QString& detail) {
    if (detail_->text() != detail) detail_->setText(detail);
    detail_->setVisible(!detail.isEmpty());
}

QString PageSection::title() const { return title_->text(); }
QString PageSection::detail() const { return detail_->text(); }
