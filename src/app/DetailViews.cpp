/*
 * Builds the pages of the detail column as widgets owned by the given parent. The voice editor and
 * the cloned voice's page are handed their dependencies from the environment, while the
 * placeholder is assembled here from a shared centred layout and a painted symbol. Nothing is kept
 * between calls, so each call gives a new page.
 */
#include "DetailViews.h"

#include "Look.h"
#include "VoiceDetailView.h"
#include "clonepage/CloneView.h"
#include "cloning/CloneLibrary.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// A page with a large symbol or emoji, a title and a secondary line, centred.
QWidget* centredPage(const QString& big, const QString& title, const QString& line, QWidget* parent,
                     QLabel** titleOut = nullptr, QLabel** lineOut = nullptr) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(8);
    // This stretch and the equal one after the last label share the spare height, which keeps the
    // labels in the vertical middle.
    layout->addStretch(1);
    auto* bigLabel = new QLabel(big, page);
    QFont bf = bigLabel->font();
    bf.setPointSizeF(bf.pointSizeF() * 4.0);
    bigLabel->setFont(bf);
    bigLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(bigLabel);
    auto* titleLabel = new QLabel(title, page);
    QFont tf = titleLabel->font();
    tf.setPointSizeF(tf.pointSizeF() * 1.5);
    tf.setBold(true);
    titleLabel->setFont(tf);
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setObjectName("detailTitle");
    layout->addWidget(titleLabel);
    auto* lineLabel = new QLabel(line, page);
    lineLabel->setAlignment(Qt::AlignCenter);
    lineLabel->setWordWrap(true);
    look::makeSecondary(lineLabel);
    lineLabel->setObjectName("detailLine");
    layout->addWidget(lineLabel);
    layout->addStretch(1);
    if (titleOut) *titleOut = titleLabel;
    if (lineOut) *lineOut = lineLabel;
    return page;
}

// The "waveform" symbol: bars of a sound wave in the secondary text colour.
QPixmap waveform(const QPalette& palette) {
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    // The pixmap is sized in device pixels but painted in logical ones: at a ratio of 2 it holds
    // 144 × 112 pixels, and the drawing below still works in 72 × 56.
    QPixmap pm(QSize(72, 56) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(palette.color(QPalette::PlaceholderText));
    const double heights[] = {14, 30, 46, 24, 38, 18, 8};
    double x = 4;
    for (double h : heights) {
        // Each bar is centred on the height: the 46 high one starts at (56 - 46) / 2 = 5. Seven
        // bars, 10 apart from x = 4, end at 64 + 6 = 70, inside the width of 72.
        p.drawRoundedRect(QRectF(x, (56 - h) / 2, 6, h), 3, 3);
        x += 10;
    }
    return pm;
}

}  // namespace

namespace DetailViews {

QWidget* makeVoiceEditor(const AppEnvironment& env, const QUuid& voiceID, QWidget* parent) {
    return new VoiceDetailView(env.store, voiceID, env.engine, env.devices, parent);
}

QWidget* makeClonePage(const AppEnvironment& env, const QUuid& id, QWidget* parent) {
    // The page reads the selected voice from the library; the window selects `id` first.
    Q_UNUSED(id);
    return new CloneView(env, parent);
}

QWidget* makePlaceholder(QWidget* parent) {
    QWidget* page = centredPage(QString(), "Pick a voice", QString(), parent);
    // The symbol's label is found as the page's first label child, so centredPage must go on
    // creating it before the title and the line.
    if (auto* big = page->findChildren<QLabel*>().value(0)) big->setPixmap(waveform(page->palette()));
    page->setObjectName("pickAVoice");
    return page;
}

}  // namespace DetailViews
