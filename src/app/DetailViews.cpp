#include "DetailViews.h"

#include "VoiceDetailView.h"
#include "cloning/CloneLibrary.h"

#include <QIcon>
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
    lineLabel->setForegroundRole(QPalette::PlaceholderText);
    lineLabel->setObjectName("detailLine");
    layout->addWidget(lineLabel);
    layout->addStretch(1);
    if (titleOut) *titleOut = titleLabel;
    if (lineOut) *lineOut = lineLabel;
    return page;
}

}  // namespace

namespace DetailViews {

QWidget* makeVoiceEditor(const AppEnvironment& env, const QUuid& voiceID, QWidget* parent) {
    return new VoiceDetailView(env.store, voiceID, env.engine, env.devices, parent);
}

QWidget* makeClonePage(const AppEnvironment& env, const QUuid& id, QWidget* parent) {
    QString name;
    if (env.library)
        for (const ClonedVoice& v : env.library->voices())
            if (v.id == id) name = v.name;
    QLabel* title = nullptr;
    QWidget* page = centredPage("\U0001F9EC", name, "Cloned voice", parent, &title);
    if (env.library) {
        QPointer<QLabel> label = title;
        QPointer<CloneLibrary> library = env.library;
        QObject::connect(env.library, &CloneLibrary::voicesChanged, page, [label, library, id] {
            if (!label || !library) return;
            for (const ClonedVoice& v : library->voices())
                if (v.id == id && label->text() != v.name) label->setText(v.name);
        });
    }
    return page;
}

QWidget* makePlaceholder(QWidget* parent) {
    QWidget* page = centredPage(QString(), "Pick a voice", QString(), parent);
    // The symbol "waveform": the icon theme's, else a drawn one is not needed for a word.
    if (auto* big = page->findChildren<QLabel*>().value(0)) {
        const QIcon icon = QIcon::fromTheme("audio-x-generic");
        if (!icon.isNull())
            big->setPixmap(icon.pixmap(64, 64));
        else
            big->setText("\u301C");
    }
    page->setObjectName("pickAVoice");
    return page;
}

}  // namespace DetailViews
