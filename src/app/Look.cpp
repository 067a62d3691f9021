/*
 * Works out fonts, text colours, card frames, alert widths and icons from the font and palette in
 * force when it is called. The text colours meet in readableOn, which moves a start colour in
 * small steps and measures each step with contrastRatio. cardFill serves both makeCard and those
 * text colours, so the background painted matches the one the contrast was computed for as long as
 * both see the same palette. For icons, symbol looks the name up in the symbols table and falls
 * back to a DrawnSymbol, which consults the same table again when it paints.
 */
#include "Look.h"

#include <QApplication>
#include <QFrame>
#include <QHash>
#include <QIconEngine>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace look {

namespace {

// A font is sized either in points or in pixels, and the unused size reads as -1, so the branch
// keeps whichever unit the application's font uses. A 10 pt font at 0.85 becomes 8.5 pt, while a
// 15 px font becomes 13 px, because pixel sizes are whole numbers and must stay above 0.
QFont scaled(double factor, QFont::Weight weight) {
    QFont f = QApplication::font();
    if (f.pointSizeF() > 0) {
        f.setPointSizeF(f.pointSizeF() * factor);
    } else if (f.pixelSize() > 0) {
        f.setPixelSize(qMax(1, qRound(f.pixelSize() * factor)));
    }
    f.setWeight(weight);
    return f;
}

struct SymbolInfo {
    const char* theme;  // freedesktop name
    const char* glyph;  // drawn when the theme has no icon; empty: a drawn shape
};

// An entry with an empty theme name goes straight to the drawn form. An empty glyph is allowed
// only for names that DrawnSymbol::paint has a branch for (the microphones, the speaker and the
// share box); with any other name the icon would be blank. The table is built on the first call
// and then shared.
const QHash<QString, SymbolInfo>& symbols() {
    static const QHash<QString, SymbolInfo> table = {
        {"mic.fill", {"audio-input-microphone", ""}},
        {"mic", {"audio-input-microphone", ""}},
        {"stop.fill", {"media-playback-stop", "\u25A0"}},
        {"stop.circle.fill", {"media-playback-stop", "\u25A0"}},
        {"record.circle", {"media-record", "\u25C9"}},
        {"play.fill", {"media-playback-start", "\u25B6"}},
        {"person.wave.2", {"system-users", "\u263A"}},
        {"square.and.arrow.up", {"document-send", ""}},
        {"hourglass", {"appointment-soon", "\u231B"}},
        {"speaker.wave.2", {"audio-speakers", ""}},
        {"timer", {"alarm", "\u23F1"}},
        {"phone.bubble", {"call-start", "\u260E"}},
        {"arrow.down.circle", {"folder-download", "\u21E9"}},
        {"tuningfork", {"", "\u03A8"}},
        {"waveform.path", {"", "\u223F"}},
        {"waveform.path.ecg", {"", "\u224B"}},
        {"slider.horizontal.3", {"", "\u2630"}},
        {"square.3.layers.3d", {"", "\u2750"}},
        // The cloned-voice page.
        {"play.circle.fill", {"media-playback-start", "\u25B6"}},
        {"ellipsis.circle", {"view-more", "\u22EF"}},
        {"wand.and.stars", {"", "\u2728"}},
        {"chart.line.uptrend.xyaxis", {"", "\u2197"}},
        {"text.bubble", {"", "\u275D"}},
        {"sparkles", {"", "\u2726"}},
        {"arrow.triangle.2.circlepath", {"view-refresh", "\u21BB"}},
        {"square.and.arrow.down", {"document-save", "\u2913"}},
        {"checkmark.seal", {"", "\u2714"}},
        {"exclamationmark.triangle", {"dialog-warning", "\u26A0"}},
        {"exclamationmark.circle", {"dialog-information", "!"}},
    };
    return table;
}

// Draws a symbol in the palette's text colour (or the button text colour of the mode).
class DrawnSymbol : public QIconEngine {
public:
    explicit DrawnSymbol(QString name) : name_(std::move(name)) {}

    void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const QPalette pal = QApplication::palette();
        // The palette is read at each paint, so a repainted symbol picks up new colours. Only the
        // disabled mode differs; normal, active and selected icons share one colour.
        QColor c = pal.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                             QPalette::ButtonText);
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect).adjusted(1, 1, -1, -1);
        const double s = qMin(r.width(), r.height());
        // The largest centred square within the rectangle. The shapes below are fractions of its
        // side, so they keep their proportions in a wide or tall rectangle.
        const QRectF sq(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
        // The stroke grows with the symbol but stays at least 1.2 px: a 16 px icon has s = 14 and
        // a stroke of about 1.27 px, while s = 12 would give 1.09 and is raised to 1.2.
        QPen pen(c, qMax(1.2, s / 11));
        pen.setCapStyle(Qt::RoundCap);
        p->setPen(pen);
        // A name that is not in the table still shows something: a filled circle.
        const SymbolInfo info = symbols().value(name_, SymbolInfo{"", "\u25CF"});
        if (name_.startsWith("mic")) {
            const QRectF capsule(sq.center().x() - s * 0.16, sq.top() + s * 0.05, s * 0.32, s * 0.55);
            if (name_ == "mic.fill") p->setBrush(c);
            p->drawRoundedRect(capsule, s * 0.16, s * 0.16);
            p->setBrush(Qt::NoBrush);
            // Arc angles count in sixteenths of a degree, anticlockwise from three o'clock.
            // Starting at 180 and running 180 further gives the lower half of the ellipse, the
            // cradle under the capsule. Its lowest point is at 0.2 + 0.55 = 0.75 of the side,
            // which is where the stem begins.
            p->drawArc(QRectF(sq.center().x() - s * 0.3, sq.top() + s * 0.2, s * 0.6, s * 0.55), 180 * 16, 180 * 16);
            p->drawLine(QPointF(sq.center().x(), sq.top() + s * 0.75), QPointF(sq.center().x(), sq.bottom() - s * 0.05));
        } else if (name_ == "speaker.wave.2") {
            QPainterPath body;
            body.moveTo(sq.left() + s * 0.08, sq.top() + s * 0.38);
            body.lineTo(sq.left() + s * 0.25, sq.top() + s * 0.38);
            body.lineTo(sq.left() + s * 0.48, sq.top() + s * 0.15);
            body.lineTo(sq.left() + s * 0.48, sq.top() + s * 0.85);
            body.lineTo(sq.left() + s * 0.25, sq.top() + s * 0.62);
            body.lineTo(sq.left() + s * 0.08, sq.top() + s * 0.62);
            body.closeSubpath();
            p->setBrush(c);
            p->drawPath(body);
            p->setBrush(Qt::NoBrush);
            // Both waves run from -50 to +50 degrees, so they open around the right-hand side of
            // the speaker.
            p->drawArc(QRectF(sq.left() + s * 0.35, sq.top() + s * 0.3, s * 0.3, s * 0.4), -50 * 16, 100 * 16);
            p->drawArc(QRectF(sq.left() + s * 0.32, sq.top() + s * 0.12, s * 0.55, s * 0.76), -50 * 16, 100 * 16);
        } else if (name_ == "square.and.arrow.up") {
            // The path is left unclosed on purpose of shape: it starts and ends beside the centre
            // at the top, which leaves the gap the arrow passes through.
            QPainterPath box;
            box.moveTo(sq.left() + s * 0.35, sq.top() + s * 0.4);
            box.lineTo(sq.left() + s * 0.18, sq.top() + s * 0.4);
            box.lineTo(sq.left() + s * 0.18, sq.bottom() - s * 0.05);
            box.lineTo(sq.right() - s * 0.18, sq.bottom() - s * 0.05);
            box.lineTo(sq.right() - s * 0.18, sq.top() + s * 0.4);
            box.lineTo(sq.right() - s * 0.35, sq.top() + s * 0.4);
            p->drawPath(box);
            const double x = sq.center().x();
            p->drawLine(QPointF(x, sq.top() + s * 0.05), QPointF(x, sq.top() + s * 0.62));
            p->drawLine(QPointF(x, sq.top() + s * 0.05), QPointF(x - s * 0.15, sq.top() + s * 0.2));
            p->drawLine(QPointF(x, sq.top() + s * 0.05), QPointF(x + s * 0.15, sq.top() + s * 0.2));
        } else {
            QFont f = QApplication::font();
            f.setPixelSize(qMax(6, int(s * 0.9)));
            p->setFont(f);
            p->drawText(sq, Qt::AlignCenter, QString::fromUtf8(info.glyph));
        }
        p->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm(size);
        // A new pixmap has undefined contents, so it has to be cleared before anything is drawn on
        // it.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }

    // The name is the engine's whole state, so a new engine with the same name is a full copy.
    QIconEngine* clone() const override { return new DrawnSymbol(name_); }

private:
    QString name_;
};

}  // namespace

QFont largeTitle() { return scaled(2.0, QFont::DemiBold); }
QFont headline() { return scaled(1.0, QFont::Bold); }
QFont callout() { return scaled(0.95, QFont::Normal); }
QFont caption() { return scaled(0.85, QFont::Normal); }

namespace {

// Relative luminance: the sRGB curve is undone for each channel before weighting, since the stored
// values are not proportional to light. Black gives 0 and white 1; a mid grey of 128 gives only
// about 0.22.
double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// Ordinary alpha blending onto a background taken as opaque: the alpha of `bottom` is not looked
// at, and the result is opaque. Black at half alpha over white gives mid grey.
QColor over(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                            float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

// The background of a card (see makeCard).
QColor cardFill(const QPalette& pal) {
    // 100 leaves the colour as it is, so on a light theme a card has the plain base colour. On a
    // dark theme its brightness is raised by 15 percent to set the card off from the window; a
    // pure black base stays black, because the factor multiplies the brightness.
    return pal.color(QPalette::Base).lighter(pal.color(QPalette::Window).lightness() > 128 ? 100 : 115);
}

}  // namespace

namespace {

// An event filter that is also a child of the field it watches, so it is deleted with the field
// and field_ cannot outlive it. It only moves the cursor and returns false, which leaves the focus
// events to the field as well.
class StartWhileUnfocused : public QObject {
public:
    explicit StartWhileUnfocused(QLineEdit* field) : QObject(field), field_(field) { field->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != field_) return false;
        if (event->type() == QEvent::FocusIn) {
            // Before the field's own handling: a click then places the cursor, Tab selects all.
            if (static_cast<QFocusEvent*>(event)->reason() != Qt::MouseFocusReason) field_->end(false);
        } else if (event->type() == QEvent::FocusOut) {
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            // A menu or another window taking the focus for a moment leaves the field as it is.
            if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) field_->setCursorPosition(0);
        }
        return false;
    }

private:
    QLineEdit* field_;
};

}  // namespace

void showStartWhileUnfocused(QLineEdit* field) {
    // Not a leak: the field becomes the owner.
    new StartWhileUnfocused(field);
    // Covers the text already in the field, since the filter acts only on later focus changes.
    field->setCursorPosition(0);
}

double contrastRatio(const QColor& text, const QColor& background) {
    // A translucent background has no luminance of its own, so it is first laid over white; the
    // text is then blended onto that result.
    const QColor bg = background.alpha() == 255 ? background : over(background, Qt::white);
    const double a = luminance(over(text, bg)), b = luminance(bg);
    // The lighter colour goes on top, so swapping two opaque colours gives the same ratio. Black
    // on white gives (1 + 0.05) / (0 + 0.05) = 21, and equal colours give 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor readableOn(const QColor& text, std::initializer_list<QColor> backgrounds, double ratio) {
    // With nothing to measure against, the text comes back untouched, including its alpha.
    if (backgrounds.size() == 0) return text;
    const QColor first = *backgrounds.begin();
    QColor c = over(text, first);
    // The first background alone decides the direction, so the backgrounds passed together should
    // all be light or all be dark. At a luminance of 0.18 black and white contrast about equally:
    // 0.23 / 0.05 = 4.6 against 1.05 / 0.23 = 4.57. The better target therefore reaches roughly
    // 4.5 on either side of the limit.
    const QColor target = luminance(first) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
    auto enough = [&](const QColor& x) {
        for (const QColor& bg : backgrounds)
            if (contrastRatio(x, bg) < ratio) return false;
        return true;
    };
    // Each step covers 5 percent of the distance still left, so the steps shrink and the colour
    // never quite arrives: after 40 steps about 13 percent remains. That is why the target itself
    // is returned below when the loop ends without enough contrast.
    for (int step = 0; step < 40 && !enough(c); ++step) {
        c = QColor::fromRgbF(float(c.redF() + (target.redF() - c.redF()) * 0.05),
                             float(c.greenF() + (target.greenF() - c.greenF()) * 0.05),
                             float(c.blueF() + (target.blueF() - c.blueF()) * 0.05));
    }
    return enough(c) ? c : target;
}

QColor secondaryText(const QPalette& pal) {
    return readableOn(pal.color(QPalette::PlaceholderText), {pal.color(QPalette::Window), cardFill(pal)});
}

QColor secondaryText(const QPalette& pal, const QColor& background) {
    return readableOn(pal.color(QPalette::PlaceholderText), {background});
}

QColor warningText(const QPalette& pal) {
    // The orange is only the starting point. On a white window with white cards it has a contrast
    // of about 2.9, and five steps darken it to roughly (178, 97, 0), which gives just over 4.5.
    return readableOn(QColor(230, 126, 0), {pal.color(QPalette::Window), cardFill(pal)});
}

QColor successText(const QPalette& pal) {
    return readableOn(QColor(40, 167, 69), {pal.color(QPalette::Window), cardFill(pal)});
}

void makeSecondary(QLabel* label) {
    QPalette pal = label->palette();
    // Set for all colour groups, so a disabled label looks the same. The source is the placeholder
    // colour and not the text colour, so a second call does not shift the result further.
    pal.setColor(QPalette::WindowText, secondaryText(pal));
    label->setPalette(pal);
}

void makeCard(QFrame* frame) {
    // The style sheet below selects by object name. Without a name the border would also apply to
    // frames inside the card, labels among them, because QLabel is a QFrame. A name set earlier is
    // kept; renaming the frame afterwards would lose the style.
    frame->setObjectName(frame->objectName().isEmpty() ? QStringLiteral("card") : frame->objectName());
    frame->setFrameShape(QFrame::NoFrame);
    frame->setAttribute(Qt::WA_StyledBackground, true);
    const QPalette pal = QApplication::palette();
    const QColor border = pal.color(QPalette::Mid);
    const QColor fill = cardFill(pal);
    // The colours are written into the style sheet as fixed values, so a card needs another call
    // to follow a changed palette.
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 8px; background: %3; }")
                             .arg(frame->objectName(), border.name(), fill.name()));
}

void setAlertTexts(QMessageBox* alert, const QString& text, const QString& informativeText) {
    // Qt sizes a message box by its main text and the longest word of the rest, so a short
    // heading over a long message makes a narrow column. The label that carries the message
    // asks for the width of its longest line instead, up to a reading width past which lines
    // wrap, and no less than the title bar needs: the title, the program's name, the buttons.
    constexpr int kLeast = 320;
    constexpr int kReadingWidth = 440;
    alert->setText(text);
    if (alert->informativeText() != informativeText) alert->setInformativeText(informativeText);
    const QFontMetrics fm(alert->font());
    int widest = 0;
    // Measured line by line, because the font metrics take a string as one single line and would
    // add the lengths up.
    for (const QString& line : (informativeText.isEmpty() ? text : informativeText).split(QLatin1Char('\n')))
        widest = qMax(widest, fm.horizontalAdvance(line));
    const QString shownTitle =
        alert->windowTitle() + QStringLiteral(" \u2014 ") + QApplication::applicationDisplayName();
    const int title = fm.horizontalAdvance(shownTitle) + 100;
    // A widest need of 200 px gives 320, 400 stays 400, and 900 gives 440 with the text wrapping.
    const int width = qBound(kLeast, qMax(widest, title), kReadingWidth);
    // These are the object names Qt gives its own labels inside a message box. The informative
    // label exists only once an informative text is set, so the search has to come after the
    // setters above; if no label is found, the box keeps Qt's width.
    const QLatin1String name(informativeText.isEmpty() ? "qt_msgbox_label" : "qt_msgbox_informativelabel");
    if (auto* label = alert->findChild<QLabel*>(name)) label->setMinimumWidth(width);
    // Setting the text again makes an open alert take its new size.
    if (alert->isVisible()) alert->setText(text);
}

QString themeName(const QString& symbol) {
    return QString::fromLatin1(symbols().value(symbol, SymbolInfo{"", ""}).theme);
}

QIcon symbol(const QString& name) {
    const QString theme = themeName(name);
    // The theme is asked first because an icon it lacks would come back empty and show nothing. In
    // the fallback the QIcon takes ownership of the engine.
    if (!theme.isEmpty() && QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
    return QIcon(new DrawnSymbol(name));
}

}  // namespace look
