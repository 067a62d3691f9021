/*
 * Turns a number of seconds into a word and a tinted capsule. setSeconds() asks rating() for both
 * and rebuilds the text and style sheet only when the value changes.
 */
#include "QualityBadge.h"

#include "app/Look.h"

QualityBadge::Rating QualityBadge::rating(double seconds) {
    if (seconds < 5) return {QStringLiteral("Needs samples"), QColor(255, 149, 0)};
    if (seconds < 15) return {QStringLiteral("Basic"), QColor(255, 204, 0)};
    if (seconds < 30) return {QStringLiteral("Good"), QColor(52, 199, 89)};
    return {QStringLiteral("Great"), QColor(52, 199, 89)};
}

QualityBadge::QualityBadge(double seconds, QWidget* parent) : QLabel(parent) {
    QFont f = look::caption();
    f.setWeight(QFont::DemiBold);
    setFont(f);
    // Comes after setFont() because the corner radius is computed from the font's height.
    setSeconds(seconds);
}

void QualityBadge::setSeconds(double seconds) {
    if (seconds == seconds_) return;
    seconds_ = seconds;
    const Rating r = rating(seconds);
    setText(r.word);
    // Half the text height plus the 3 px padding above and below: a height of 14 gives 10, which
    // makes the ends fully round.
    const int radius = (fontMetrics().height() + 6) / 2;
    setStyleSheet(QStringLiteral("QLabel { padding: 3px 8px; border-radius: %1px; background: rgba(%2, %3, %4, 51); }")
                      .arg(radius)
                      .arg(r.colour.red())
                      .arg(r.colour.green())
                      .arg(r.colour.blue()));
}
