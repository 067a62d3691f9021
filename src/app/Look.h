#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

#include <initializer_list>

class QFrame;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPalette;
class QWidget;

// The program's shared look: the text styles the pages name (large title, headline, callout,
// caption), the secondary text colour, card frames and the symbols of buttons and labels.
namespace look {

// Fonts relative to the application's font, so the desktop's size setting carries through.
QFont largeTitle();  // twice the body size, semibold
QFont headline();    // body size, bold
QFont callout();     // a little smaller than the body
QFont caption();     // smaller still

// Secondary text: the palette's placeholder colour, made dark (or light) enough to read:
// at least 4.5:1 against the window and against a card.
void makeSecondary(QLabel* label);
QColor secondaryText(const QPalette& palette);
// The same for text on another background (the sidebar).
QColor secondaryText(const QPalette& palette, const QColor& background);

// A one-line title field (a voice's name) that shows the start of a text too long for it
// while the user is elsewhere, and puts the cursor at the end when it gets the focus from
// the program (a click still puts it where the click was, Tab still selects all). Whoever
// sets the text while the field has no focus puts the cursor at the start.
void showStartWhileUnfocused(QLineEdit* field);

// Orange warning and green confirmation texts, as dark (or light) as reading them needs on
// the window and on a card.
QColor warningText(const QPalette& palette);
QColor successText(const QPalette& palette);

// The contrast ratio of two colours as the accessibility guidelines define it (1 to 21);
// colours that are not opaque are taken as they look over the other one.
double contrastRatio(const QColor& text, const QColor& background);
// `text` moved towards black (on a light background) or white (on a dark one) just until it
// reaches `ratio` against every one of `backgrounds`; opaque.
QColor readableOn(const QColor& text, std::initializer_list<QColor> backgrounds, double ratio = 4.5);

// A framed panel with rounded corners and even padding (cards, group boxes).
void makeCard(QFrame* frame);

// Sets an alert's texts and gives it a width that fits them: its lines up to a comfortable
// reading width (longer ones wrap), and at least its window title as the desktop's title bar
// shows it. Also for an alert already open, whose texts change.
void setAlertTexts(QMessageBox* alert, const QString& text, const QString& informativeText = {});

// A button, label or menu icon for a symbol name ("mic.fill", "stop.fill", "hourglass", ...):
// the desktop icon theme's icon for it when there is one, else one drawn here, so every
// symbol shows something even without an icon theme.
QIcon symbol(const QString& name);
// The freedesktop icon name used for a symbol, empty when there is none.
QString themeName(const QString& symbol);

}  // namespace look
