#pragma once

#include <QStyledItemDelegate>

// Draws the sidebar's rows: section headers in small bold secondary text; voice and
// cloned-voice rows as a large leading emoji beside the title and a caption-sized subtitle;
// the button row as an icon and a link-coloured title.
class SidebarDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Fonts of the row parts, from the view's font.
    static QFont emojiFont(const QFont& base);
    static QFont captionFont(const QFont& base);
    static QFont headerFont(const QFont& base);
    // The background of the selected row, and the subtitle's colour on a row (the list's
    // base colour behind it unless selected).
    static QColor selectionColor(const QPalette& palette);
    static QColor subtitleColor(const QPalette& palette, bool selected);
};
