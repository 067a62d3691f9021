/*
 * Measures and paints one sidebar row from the kind and texts its model index carries, without
 * keeping state between rows. sizeHint and paint share the font functions and the inset constants,
 * so a change to the layout in one has to be matched in the other. paint deals with headers and
 * the button row first and returns from each, which leaves the rest to voice and cloned-voice
 * rows. Each of these paths restores the painter it saved, because the view goes on using it.
 */
#include "SidebarDelegate.h"

#include "Look.h"
#include "SidebarModel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QIcon>
#include <QPainter>

namespace {
constexpr int kSpacing = 10;     // between emoji and texts
constexpr int kRowInset = 3;     // above and below a row's contents
constexpr int kSideInset = 8;
constexpr int kLineGap = 1;      // between title and subtitle
constexpr int kEmojiWidth = 34;
}  // namespace

QFont SidebarDelegate::emojiFont(const QFont& base) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() * 2.0);
    return f;
}

QFont SidebarDelegate::captionFont(const QFont& base) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() * 0.85);
    return f;
}

QFont SidebarDelegate::headerFont(const QFont& base) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() * 0.85);
    f.setBold(true);
    return f;
}

QColor SidebarDelegate::selectionColor(const QPalette& pal) {
    // The palette's highlight, darkened (or lightened) until the highlighted text on it reads
    // at 4.5:1: the subtitle is small.
    QColor c = pal.color(QPalette::Highlight);
    const QColor text = pal.color(QPalette::HighlightedText);
    // Light text needs a darker background and dark text a lighter one.
    const bool darken = text.lightness() > 128;
    // Each step changes the brightness by 6 percent. The limit of 30 ends the loop when the
    // contrast stays out of reach, and the last colour is then used as it is.
    for (int i = 0; i < 30 && look::contrastRatio(text, c) < 4.5; ++i) c = darken ? c.darker(106) : c.lighter(106);
    return c;
}

QColor SidebarDelegate::subtitleColor(const QPalette& pal, bool selected) {
    // Caption-sized, so it keeps the contrast of body text on both backgrounds.
    return selected ? pal.color(QPalette::HighlightedText) : look::secondaryText(pal, pal.color(QPalette::Base));
}

QSize SidebarDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QFont base = option.font;
    switch (SidebarModel::kindOf(index)) {
    case SidebarModel::Kind::header:
        return {120, QFontMetrics(headerFont(base)).height() + 14};
    case SidebarModel::Kind::newClone:
        return {120, QFontMetrics(base).height() + 2 * 2 + 8};
    case SidebarModel::Kind::voice:
    case SidebarModel::Kind::clone:
        break;
    }
    const int texts = QFontMetrics(base).height() + kLineGap + QFontMetrics(captionFont(base)).height();
    const int emoji = QFontMetrics(emojiFont(base)).height();
    // The taller of the text block and the emoji decides. With a 17 px title, a 14 px caption and
    // a 34 px emoji, the texts need 32, so the row is 34 + 6 + 6 = 46 px. paint takes 2 px off for
    // the card and 6 for the insets, which leaves 38 for the contents.
    return {120, std::max(texts, emoji) + 2 * kRowInset + 6};
}

void SidebarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    // Fills the copy with what the index itself supplies, so fonts, palette and state are read
    // from opt after this point.
    initStyleOption(&opt, index);
    const QPalette& pal = opt.palette;
    const QRect r = opt.rect;
    const auto kind = SidebarModel::kindOf(index);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::TextAntialiasing);

    if (kind == SidebarModel::Kind::header) {
        painter->setFont(headerFont(opt.font));
        painter->setPen(look::secondaryText(pal, pal.color(QPalette::Base)));
        // Aligned to the bottom, so the spare height of a header lies above it and separates it
        // from the section before.
        painter->drawText(r.adjusted(kSideInset - 4, 0, -kSideInset, -2), Qt::AlignLeft | Qt::AlignBottom,
                          index.data(Qt::DisplayRole).toString());
        painter->restore();
        return;
    }

    const bool selected = opt.state & QStyle::State_Selected;
    const bool hovered = opt.state & QStyle::State_MouseOver;
    const QRect card = r.adjusted(2, 1, -4, -1);
    // Selection wins over hovering, so a selected row under the mouse keeps its full colour.
    if (selected) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(selectionColor(pal));
        painter->drawRoundedRect(card, 6, 6);
    } else if (hovered) {
        QColor c = pal.color(QPalette::Highlight);
        // About 16 percent opaque, so the ordinary text colour is kept on a hovered row.
        c.setAlpha(40);
        painter->setPen(Qt::NoPen);
        painter->setBrush(c);
        painter->drawRoundedRect(card, 6, 6);
    }
    const QColor text = selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text);

    if (kind == SidebarModel::Kind::newClone) {
        // The icon is a square as high as a line of text, so it grows with the font.
        const int side = QFontMetrics(opt.font).height();
        const QRect iconRect(card.left() + kSideInset, card.center().y() - side / 2 + 1, side, side);
        const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
        const QColor link = pal.color(QPalette::Link);
        if (!icon.isNull()) {
            icon.paint(painter, iconRect);
        } else {
            // A plus in a circle where the icon theme has none.
            painter->setPen(QPen(link, 1.4));
            painter->setBrush(Qt::NoBrush);
            const QRectF c = QRectF(iconRect).adjusted(1, 1, -1, -1);
            painter->drawEllipse(c);
            const QPointF m = c.center();
            // Half the length of a stroke: the plus spans 56 percent of the circle's width.
            const double h = c.width() * 0.28;
            painter->drawLine(QPointF(m.x() - h, m.y()), QPointF(m.x() + h, m.y()));
            painter->drawLine(QPointF(m.x(), m.y() - h), QPointF(m.x(), m.y() + h));
        }
        painter->setFont(opt.font);
        painter->setPen(link);
        painter->drawText(card.adjusted(kSideInset + side + 6, 0, -kSideInset, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          index.data(Qt::DisplayRole).toString());
        painter->restore();
        return;
    }

    const QRect inner = card.adjusted(kSideInset, kRowInset, -kSideInset, -kRowInset);
    // A fixed column, so titles line up whatever the width of the emoji.
    const QRect emojiRect(inner.left(), inner.top(), kEmojiWidth, inner.height());
    painter->setFont(emojiFont(opt.font));
    painter->setPen(text);
    painter->drawText(emojiRect, Qt::AlignCenter, index.data(SidebarModel::EmojiRole).toString());

    // QRect::right() is the last pixel inside the rectangle, so with a 34 px column the texts
    // start 33 + 10 = 43 px from the inner edge.
    const int left = emojiRect.right() + kSpacing;
    const QFontMetrics titleFm(opt.font);
    const QFont caption = captionFont(opt.font);
    const QFontMetrics captionFm(caption);
    const int block = titleFm.height() + kLineGap + captionFm.height();
    // Centres title and subtitle as one block: 32 px of text in 38 px starts 3 px down.
    const int top = inner.top() + (inner.height() - block) / 2;
    const int width = inner.right() - left;
    painter->setFont(opt.font);
    // Still drawn with the pen set for the emoji; only the subtitle changes the colour.
    painter->drawText(QRect(left, top, width, titleFm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      titleFm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
    painter->setFont(caption);
    painter->setPen(subtitleColor(pal, selected));
    painter->drawText(QRect(left, top + titleFm.height() + kLineGap, width, captionFm.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      captionFm.elidedText(index.data(SidebarModel::SubtitleRole).toString(), Qt::ElideRight, width));
    painter->restore();
}
