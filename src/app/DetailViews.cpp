#include "DetailViews.h"

#include "clonepage/CloneView.h"
#include "cloning/CloneLibrary.h"
#include "voices/VoiceStore.h"

#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSignalBlocker>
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

// Until the voice editor exists: the voice's emoji, its name (editable, saved through the
// binding at every keystroke) and its kind.
QWidget* voicePlaceholder(const VoiceBinding& binding, QWidget* parent) {
    const Voice voice = binding.get().value_or(Voice{});
    QLabel* title = nullptr;
    QLabel* line = nullptr;
    QWidget* page = centredPage(voice.emoji, voice.name,
                                voice.presetKey ? "Starting voice \u00b7 edits are saved automatically" : "Custom voice",
                                parent, &title, &line);
    title->hide();
    auto* name = new QLineEdit(voice.name, page);
    name->setObjectName("voiceName");
    name->setPlaceholderText("Voice name");
    name->setAlignment(Qt::AlignCenter);
    name->setMaximumWidth(360);
    static_cast<QVBoxLayout*>(page->layout())->insertWidget(3, name, 0, Qt::AlignHCenter);
    QObject::connect(name, &QLineEdit::textEdited, page, [binding](const QString& text) {
        if (auto v = binding.get()) {
            v->name = text;
            binding.set(*v);
        }
    });
    if (VoiceStore* store = binding.store()) {
        QPointer<QLineEdit> field = name;
        QObject::connect(store, &VoiceStore::voicesChanged, page, [binding, field] {
            const auto v = binding.get();
            if (!field || !v || field->text() == v->name) return;
            const QSignalBlocker block(field);
            field->setText(v->name);
        });
    }
    return page;
}

}  // namespace

namespace DetailViews {

QWidget* makeVoiceEditor(const AppEnvironment& env, const VoiceBinding& voice, QWidget* parent) {
    return voicePlaceholder(voice, parent);
}

QWidget* makeClonePage(const AppEnvironment& env, const QUuid& id, QWidget* parent) {
    // The page reads the selected voice from the library; the window selects `id` first.
    Q_UNUSED(id);
    return new CloneView(env, parent);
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
