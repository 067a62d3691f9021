/*
 * Builds a column of help texts for using a cable as a microphone in call apps, followed by
 * link-style buttons that depend on the cable's name. Each help text goes through a small
 * converter that escapes it and turns marked spans bold before a rich-text label shows it.
 * Everything is decided once, in the constructor, so a changed cable name needs a new widget. The
 * buttons do no work themselves: they forward clicks to the callbacks handed in.
 */
#include "CallHelp.h"

#include "Look.h"
#include "devices/AudioDeviceList.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QPushButton* linkButton(const QString& title, bool destructive, QWidget* parent) {
    auto* b = new QPushButton(title, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    QPalette pal = b->palette();
    pal.setColor(QPalette::ButtonText, destructive ? QColor(0xd7, 0x26, 0x1e) : pal.color(QPalette::Link));
    b->setPalette(pal);
    b->setStyleSheet("QPushButton { text-align: left; padding: 2px 0px; border: none; }");
    b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return b;
}

}  // namespace

// Splitting on the double asterisks leaves plain text at even indexes and bold text at odd ones: a
// pattern with one marked span in the middle gives three pieces, and only index 1 is wrapped. A
// pattern that opens with a marker yields an empty piece 0, so the parity still holds. A last
// marker left unclosed makes the rest of the text bold.
QString CallHelp::emphasized(const QString& pattern, const QString& argument) {
    const QStringList pieces = pattern.split(QStringLiteral("**"));
    QString html;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        QString piece = pieces[i].toHtmlEscaped();
        // The argument goes in after escaping the pattern and is escaped on its own, so
        // nothing in it can open a tag or a bold span.
        piece.replace(QStringLiteral("%1"), argument.toHtmlEscaped());
        html += (i % 2 == 1) ? "<b>" + piece + "</b>" : piece;
    }
    return html;
}

CallHelp::CallHelp(const QString& cable, std::function<void()> update, std::function<void()> uninstall,
                   QWidget* parent)
    : QWidget(parent), cable_(cable) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    auto addText = [&](const QString& html, bool secondary = false, bool headline = false) {
        auto* label = new QLabel(this);
        label->setTextFormat(Qt::RichText);
        label->setText(html);
        label->setWordWrap(true);
        label->setFont(headline ? look::headline() : look::callout());
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        if (secondary) look::makeSecondary(label);
        col->addWidget(label);
        return label;
    };
    addText(emphasized("Using a voice in calls"), false, true);
    addText(emphasized("1. Turn on **Use in calls**, pick a voice, and press **Talk Live**."));
    addText(emphasized("2. **Discord:** Settings \u203A Voice & Video \u203A Input Device: **%1** (or Default). "
                       "Turn off Noise Suppression and Echo Cancellation there, or Discord may filter the effect out.",
                       cable));
    addText(emphasized("3. **Zoom, Slack, Teams:** they use the system microphone, which is now %1. "
                       "In Zoom you can also pick it under Settings \u203A Audio \u203A Microphone.",
                       cable));
    addText(emphasized("4. Wear headphones, and use **Natural voice** to talk normally without hanging up."));
    addText(emphasized("When you stop Live, your computer's microphone switches back to your real mic."), true);

    if (cable == AudioDeviceList::kFormerCableName) {
        col->addWidget(divider(this));
        addText(emphasized("This is the virtual mic from when the app was called Mivo Voice Changer. It works the "
                           "same; updating renames it to \u201C%1\u201D.",
                           AudioDeviceList::kOwnCableName),
                true);
        update_ = linkButton("Update Virtual Mic\u2026", false, this);
        // The callback moves into the connection and so outlives this constructor. It is tested on
        // each click because calling an empty std::function throws.
        connect(update_, &QPushButton::clicked, this, [update = std::move(update)] {
            if (update) update();
        });
        col->addWidget(update_);
    }
    if (AudioDeviceList::isOwnCableName(cable)) {
        col->addWidget(divider(this));
        remove_ = linkButton("Remove Virtual Mic\u2026", true, this);
        connect(remove_, &QPushButton::clicked, this, [uninstall = std::move(uninstall)] {
            if (uninstall) uninstall();
        });
        col->addWidget(remove_);
    }
}

// Children are listed in creation order, which matches the reading order only because the
// constructor adds each widget to the column right after making it. The layout and the dividers
// are children too, but neither cast matches them: a QLabel is a QFrame, not the reverse.
QStringList CallHelp::texts() const {
    QStringList out;
    for (QObject* child : children()) {
        if (auto* label = qobject_cast<QLabel*>(child)) out << label->text();
        if (auto* button = qobject_cast<QPushButton*>(child)) out << button->text();
    }
    return out;
}
