// Speaking typed text: the say card with its preconditions, the request, and the takes card
// with playing, reusing and saving takes.
#include "CloneView.h"

#include "PageSection.h"
#include "PlayButton.h"
#include "app/Look.h"
#include "cloning/CloneLibrary.h"
#include "engine/VoiceEngine.h"
#include "platform/core/AtomicFile.h"
#include "platform/ui/FilePanel.h"
#include "platform/ui/FileRevealer.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The fields point at string literals, which live as long as the program, so a ModelLabels can be
// returned by value and copied freely. They are read with fromUtf8 where they reach a widget.
struct ModelLabels {
    const char* engineName;
    const char* caption;
    const char* size;
};

ModelLabels labels(CloneModel model) {
    // A model other than best falls through to the second set of texts, so a newly added model
    // would show those until it gets its own branch.
    if (model == CloneModel::best)
        return {"Qwen3-TTS 1.7B",
                "Closer resemblance and benefits from more samples: listens to up to ~40 s, together with their "
                "transcripts. Slower.",
                "~4.5 GB"};
    return {"Chatterbox Turbo",
            "Quick and natural. Listens to the first ~15 s of your samples, so extra samples beyond that aren't used.",
            "~3.5 GB"};
}

// Narrows a begin/end window from both sides and copies it once. "  a\t" has size 4: begin stops
// at 2, end at 3, and mid(2, 1) gives "a". Text made only of blanks moves begin up to end, so the
// second loop doesn't run and the result is empty. Line breaks are not blanks here and stop the
// trimming.
QString trimSpacesAndTabs(const QString& text) {
    qsizetype begin = 0, end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

// A wrapping label that asks for the width of its text on one line: where the row has room
// it stays one line, where it has not it wraps (a plain wrapping label asks for a narrow
// column even when the row is wide).
class OneLineFirst : public QLabel {
public:
    using QLabel::QLabel;
    // Takes the width from the unwrapped text and the height from QLabel. An advance of 200.3
    // rounds up to 201 and becomes 205 with the spare pixels, before the margins are added.
    QSize sizeHint() const override {
        const QMargins m = contentsMargins();
        // A few pixels over the text's advance: the wrapping layout breaks a line that only just fits.
        const int line = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 4;
        return {line + m.left() + m.right() + 2 * margin(), QLabel::sizeHint().height()};
    }
};

// The label has no parent yet; the layout a caller adds it to gives it one. Wrapping is on by
// default, and a caller that wants one fixed line turns it off afterwards.
QLabel* secondaryCaption(const QString& text = {}, bool oneLineFirst = false) {
    auto* l = oneLineFirst ? new OneLineFirst(text) : new QLabel(text);
    l->setFont(look::caption());
    look::makeSecondary(l);
    l->setWordWrap(true);
    return l;
}

}  // namespace

// The upper bound is exclusive, so seeds run from 1 to 9999.
int CloneView::randomSeed() { return int(QRandomGenerator::global()->bounded(1, 10000)); }

// Gives for example "Ann · <model> · 1 sample · 3.4 s", with the plural s left out for exactly one
// sample. The toUtf8() temporaries live until the end of the full expression, so the pointers stay
// valid while asprintf reads them as UTF-8.
QString CloneView::takeDetails(const VoiceCloner::Take& take) {
    return QString::asprintf("%s \u00B7 %s \u00B7 %d sample%s \u00B7 %.1f s", take.voiceName.toUtf8().constData(),
                             shortName(take.model).toUtf8().constData(), take.samplesUsed,
                             take.samplesUsed == 1 ? "" : "s", take.duration);
}

// Returns the first reason that prevents generating, or nullopt when nothing does. The order
// decides which message the user sees: the state of the service comes before the samples, then the
// permission and the text. A null cloner counts as not installed. refreshSay and refreshTakes both
// enable their buttons by this result, so a new precondition belongs here.
std::optional<QString> CloneView::blocker(const ClonedVoice& voice) const {
    const auto state = cloner_ ? cloner_->state() : VoiceCloner::State::notInstalled;
    if (state != VoiceCloner::State::ready)
        return state == VoiceCloner::State::working ? QStringLiteral("Working\u2026")
                                                    : QStringLiteral("Voice cloning isn't set up.");
    // The seconds are asked of the model, so the answer can change with the chosen model. Exactly
    // 5.0 passes.
    if (model_.usedSeconds(voice) < 5.0) return QStringLiteral("Record at least 5 seconds of samples first.");
    if (model_ == CloneModel::best) {
        // Samples outside the set the model uses may lack a transcript without blocking.
        const QSet<QUuid> used = model_.usedSamples(voice);
        for (const VoiceSample& s : voice.samples)
            if (used.contains(s.id) && trimSpacesAndTabs(s.transcript).isEmpty())
                return QStringLiteral("Best match needs a transcript for every sample it uses.");
    }
    if (!hasPermission_) return QStringLiteral("Confirm you have permission to clone this voice.");
    // trimmed() also strips line breaks, so text made only of empty lines counts as nothing typed.
    if (text_.trimmed().isEmpty()) return QStringLiteral("Type something to say.");
    return std::nullopt;
}

// Does not check blocker() itself: it relies on Generate and Another Take being disabled while a
// reason exists, so a new caller must check first. The seed is remembered even when there is no
// cloner to ask.
void CloneView::generate(const ClonedVoice& voice, int seed) {
    lastSeed_ = seed;
    QList<CloneTarget::Sample> samples;
    // The voice's samples are passed in their stored order with their transcripts, without
    // filtering by usedSamples.
    for (const VoiceSample& s : voice.samples) samples.append({sampleLocation(voice, s), s.transcript});
    if (!cloner_) return;
    // The page does not wait: the take, the progress and any failure show on the service.
    [[maybe_unused]] auto task = cloner_->generate(text_, voice.name, samples, model_, seed);
}

// The pointers are set by buildSayCard, so that must have run before this is called.
QPushButton* CloneView::modelButton(CloneModel model) const {
    return model == CloneModel::best ? modelBest_ : modelFast_;
}

// Creates the widgets and their connections; refreshSay fills in what depends on the state.
// Handlers look up selected() when they run, so the card keeps working for whichever voice is
// chosen later.
PageSection* CloneView::buildSayCard() {
    ideasButton_ = new QToolButton;
    ideasButton_->setText(QStringLiteral("Ideas"));
    ideasButton_->setAutoRaise(true);
    ideasButton_->setPopupMode(QToolButton::InstantPopup);
    auto* ideasMenu = new QMenu(ideasButton_);
    for (const QString& idea : ideas()) {
        QAction* a = ideasMenu->addAction(idea);
        // The idea is captured by value because the action fires long after the loop variable is
        // gone.
        connect(a, &QAction::triggered, this, [this, idea] { setText(idea); });
    }
    ideasButton_->setMenu(ideasMenu);
    // The title is a placeholder until refreshSay puts the voice's name into it.
    auto* card = new PageSection(QStringLiteral("Type and says it"), QStringLiteral("text.bubble"),
                                 QStringLiteral("Text-to-speech in this voice. Each take is checked so no words are cut off."),
                                 ideasButton_);
    auto* box = new QFrame;
    look::makeCard(box);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);

    textEdit_ = new QPlainTextEdit;
    textEdit_->setMinimumHeight(80);
    textEdit_->setMaximumHeight(120);
    textEdit_->setObjectName(QStringLiteral("sayText"));
    textEdit_->setStyleSheet(QStringLiteral(
        "QPlainTextEdit#sayText { border: none; border-radius: 8px; background: rgba(128, 128, 128, 30); padding: 4px; }"));
    textEdit_->setPlainText(text_);
    connect(textEdit_, &QPlainTextEdit::textChanged, this, [this] {
        // setPlainText emits textChanged as typing does. Without this check, a refill from
        // refreshSay would start another refresh from inside the running one.
        if (textEdit_->property("refilling").toBool()) return;
        text_ = textEdit_->toPlainText();
        refresh();
    });
    column->addWidget(textEdit_);

    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    auto* group = new QButtonGroup(box);
    group->setExclusive(true);
    for (CloneModel m : CloneModel::allCases) {
        auto* b = new QPushButton(shortName(m) + QStringLiteral(" \u00B7 ") + QString::fromUtf8(labels(m).engineName));
        b->setCheckable(true);
        b->setAccessibleName(QStringLiteral("Model"));
        group->addButton(b);
        segments->addWidget(b, 1);
        // clicked is not emitted by setChecked, so refreshSay can set the checked button without
        // calling setModel again.
        connect(b, &QPushButton::clicked, this, [this, m] { setModel(m); });
        (m == CloneModel::best ? modelBest_ : modelFast_) = b;
    }
    column->addLayout(segments);

    auto* captionRow = new QHBoxLayout;
    modelCaption_ = secondaryCaption();
    captionRow->addWidget(modelCaption_, 1, Qt::AlignTop);
    downloadNote_ = secondaryCaption();
    downloadNote_->setWordWrap(false);
    captionRow->addWidget(downloadNote_, 0, Qt::AlignTop);
    column->addLayout(captionRow);

    permission_ = new QCheckBox(QStringLiteral("This is my own voice, or I have the speaker's permission to clone it."));
    // Unlike clicked, toggled also fires when refreshSay calls setChecked. Comparing with the
    // stored value stops that from being taken for a change by the user.
    connect(permission_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != hasPermission_) setHasPermission(on);
    });
    column->addWidget(permission_);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    generateButton_ = new QPushButton(QStringLiteral("Generate Speech"));
    generateButton_->setIcon(look::symbol(QStringLiteral("sparkles")));
    generateButton_->setDefault(true);
    generateButton_->setMinimumHeight(34);
    connect(generateButton_, &QPushButton::clicked, this, [this] {
        // The first take uses a fixed seed, so pressing Generate again with the same input asks
        // with the same seed. Another Take draws a random one instead.
        if (auto voice = selected()) generate(*voice, 42);
    });
    actions->addWidget(generateButton_);
    generateSpinner_ = new QProgressBar;
    // A range of 0 to 0 makes the bar a busy indicator without a percentage.
    generateSpinner_->setRange(0, 0);
    generateSpinner_->setTextVisible(false);
    generateSpinner_->setFixedSize(60, 8);
    actions->addWidget(generateSpinner_);
    actions->addStretch(1);
    playWhenReadyBox_ = new QCheckBox(QStringLiteral("Play when ready"));
    connect(playWhenReadyBox_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != playWhenReady_) setPlayWhenReady(on);
    });
    actions->addWidget(playWhenReadyBox_);
    column->addLayout(actions);

    blockerLabel_ = new QLabel;
    blockerLabel_->setFont(look::callout());
    blockerLabel_->setWordWrap(true);
    look::makeSecondary(blockerLabel_);
    column->addWidget(blockerLabel_);
    sayStatus_ = new QLabel;
    column->addWidget(sayStatus_);

    card->content()->addWidget(box);
    return card;
}

// Defined with the frame.
void showCloneStatusLine(QLabel* label, const QString& status);

// Copies the page's state into the widgets and can run at any time after buildSayCard. Texts and
// check boxes are written only where they differ, which avoids needless repaints and signals.
void CloneView::refreshSay(const ClonedVoice& voice) {
    sayCard_->setTitle(QStringLiteral("Type and ") + voice.name + QStringLiteral(" says it"));
    // Refilling resets the cursor and the undo history, so it must not happen while the user
    // types. After a keystroke text_ already equals the field's text and this is skipped; it runs
    // when text_ was changed elsewhere, as by an idea.
    if (textEdit_->toPlainText() != text_) {
        textEdit_->setProperty("refilling", true);
        textEdit_->setPlainText(text_);
        textEdit_->setProperty("refilling", false);
    }
    // The checked button of an exclusive group ignores setChecked(false). Going from fast to best,
    // this line therefore does nothing and the next one, by checking best, unchecks fast.
    modelFast_->setChecked(model_ == CloneModel::fast);
    modelBest_->setChecked(model_ == CloneModel::best);
    const QString caption = QString::fromUtf8(labels(model_).caption);
    if (modelCaption_->text() != caption) modelCaption_->setText(caption);
    const QString note = model_.isDownloaded()
                             ? QStringLiteral("Downloaded")
                             : QStringLiteral("Downloads ") + QString::fromUtf8(labels(model_).size) +
                                   QStringLiteral(" on first use");
    if (downloadNote_->text() != note) downloadNote_->setText(note);
    if (permission_->isChecked() != hasPermission_) permission_->setChecked(hasPermission_);
    if (playWhenReadyBox_->isChecked() != playWhenReady_) playWhenReadyBox_->setChecked(playWhenReady_);
    const auto reason = blocker(voice);
    const bool working = cloner_ && cloner_->state() == VoiceCloner::State::working;
    // While the service works, blocker() returns "Working…", which disables the button and
    // prevents a second request. The label is hidden in that state because the spinner already
    // shows it.
    generateButton_->setEnabled(!reason);
    generateSpinner_->setVisible(working);
    blockerLabel_->setVisible(reason && !working);
    if (blockerLabel_->text() != reason.value_or(QString())) blockerLabel_->setText(reason.value_or(QString()));
    showCloneStatusLine(sayStatus_, cloner_ ? cloner_->status() : QString());
}

// takesLayout_ starts empty and is filled by refreshTakes. It is added before the notice on
// synthetic speech, so the notice stays below the rows however many there are.
QFrame* CloneView::buildTakesCard() {
    auto* card = new QFrame;
    look::makeCard(card);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    auto* head = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Your generated speech"));
    title->setFont(look::headline());
    head->addWidget(title);
    head->addStretch(1);
    anotherTake_ = new QPushButton(QStringLiteral("Another Take"));
    anotherTake_->setToolTip(QStringLiteral("Same text, different delivery"));
    connect(anotherTake_, &QPushButton::clicked, this, [this] {
        // Uses the text, samples and model as they are now, not those of an earlier take.
        if (auto voice = selected()) generate(*voice, randomSeed());
    });
    head->addWidget(anotherTake_);
    column->addLayout(head);
    takesLayout_ = new QVBoxLayout;
    takesLayout_->setSpacing(10);
    column->addLayout(takesLayout_);
    column->addWidget(
        secondaryCaption(QStringLiteral("Synthetic speech: label it as such wherever a listener could be misled.")));
    return card;
}

// Builds the widgets of one take. Handlers capture the url by value, so they do not depend on the
// take list, which may have changed by the time they run. The row's widget has no parent until
// refreshTakes adds it to the layout.
CloneView::TakeRow CloneView::makeTakeRow(const VoiceCloner::Take& take, bool isNewest) {
    TakeRow row;
    row.id = take.id;
    row.url = take.url;
    row.widget = new QWidget;
    auto* line = new QHBoxLayout(row.widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(14);
    const QString url = take.url;
    row.play = new PlayButton(isNewest ? 48 : 34, [this, url] { player_->toggle(url); });
    line->addWidget(row.play);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    row.text = new QLabel(QStringLiteral("\u201C") + take.text + QStringLiteral("\u201D"));
    row.text->setWordWrap(true);
    // Room for two lines and 2 pixels: with a line spacing of 16 the limit is 34. Longer text is
    // cut off at that height.
    row.text->setMaximumHeight(row.text->fontMetrics().lineSpacing() * 2 + 2);
    column->addWidget(row.text);
    auto* details = new QHBoxLayout;
    details->setSpacing(8);
    // The details wrap rather than widen the row past a narrow window.
    row.details = secondaryCaption(takeDetails(take), true);
    details->addWidget(row.details);
    // The result has three cases: no value shows no label, true confirms the words, and false
    // shows the warning.
    if (take.verified) {
        const bool ok = *take.verified;
        row.verified = new QLabel;
        row.verified->setFont(look::caption());
        row.verified->setText((ok ? QStringLiteral("\u2714 Every word spoken")
                                  : QStringLiteral("\u26A0 May be cut off: try Another Take")));
        const QColor colour = ok ? look::successText(palette()) : look::warningText(palette());
        row.verified->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(colour.name()));
        details->addWidget(row.verified);
    }
    details->addStretch(1);
    column->addLayout(details);
    line->addLayout(column, 1);

    row.useAsClip = new QPushButton(QStringLiteral("Use as Clip"));
    row.useAsClip->setToolTip(
        QStringLiteral("Load it on the voice pages, to play it through Old Lady etc. or export it"));
    connect(row.useAsClip, &QPushButton::clicked, this, [this, url] {
        if (!engine_) return;
        engine_->stopPlayback();
        engine_->loadClip(url);
    });
    line->addWidget(row.useAsClip);
    row.saveMenu = new QToolButton;
    row.saveMenu->setIcon(look::symbol(QStringLiteral("square.and.arrow.down")));
    row.saveMenu->setAutoRaise(true);
    row.saveMenu->setPopupMode(QToolButton::InstantPopup);
    row.saveMenu->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    auto* menu = new QMenu(row.saveMenu);
    row.saveAs = menu->addAction(QStringLiteral("Save As\u2026"));
    row.showInFolder = menu->addAction(QStringLiteral("Show in Folder"));
    connect(row.saveAs, &QAction::triggered, this, [this, url] { save(url); });
    connect(row.showInFolder, &QAction::triggered, this, [this, url] { showInFolder(url); });
    row.saveMenu->setMenu(menu);
    line->addWidget(row.saveMenu);
    return row;
}

// Rebuilds the rows only when the takes' ids or their order changed; otherwise the existing
// widgets stay and just their play state and the Another Take button are updated. The first take
// in the list is treated as the newest and gets the larger play button.
void CloneView::refreshTakes() {
    const QList<VoiceCloner::Take> takes = cloner_ ? cloner_->takes() : QList<VoiceCloner::Take>{};
    takesCard_->setVisible(!takes.isEmpty());
    // The sizes are compared first, so the loop can index both lists without running past the end
    // of the shorter one.
    bool same = takes.size() == takeRows_.size();
    for (int i = 0; same && i < takes.size(); ++i) same = takes[i].id == takeRows_[i].id;
    if (!same) {
        // Deletion waits for the event loop, so a button whose click led to this refresh is not
        // destroyed while its handler is still running. The row's child widgets go with it.
        for (TakeRow& r : takeRows_) r.widget->deleteLater();
        for (QWidget* d : takeDividers_) d->deleteLater();
        takeRows_.clear();
        takeDividers_.clear();
        for (int i = 0; i < takes.size(); ++i) {
            TakeRow row = makeTakeRow(takes[i], takes[i].id == takes.first().id);
            takesLayout_->addWidget(row.widget);
            takeRows_.append(row);
            // A divider follows each take but the last: three takes get two dividers.
            if (takes[i].id != takes.last().id) {
                auto* divider = new QFrame;
                divider->setFrameShape(QFrame::HLine);
                divider->setStyleSheet(QStringLiteral("QFrame { color: rgba(128, 128, 128, 60); }"));
                takesLayout_->addWidget(divider);
                takeDividers_.append(divider);
            }
        }
    }
    // Runs on every refresh, since playback can start or stop while the list stays the same.
    for (TakeRow& r : takeRows_) r.play->setPlaying(player_->playing() == r.url);
    const auto voice = selected();
    anotherTake_->setVisible(voice.has_value());
    anotherTake_->setEnabled(voice && !blocker(*voice));
}

// The callback captures the service and the url but not the page, so it can finish after the page
// is gone. The QPointer becomes null if the service is destroyed first, and an error message is
// then dropped.
void CloneView::save(const QString& takeURL) {
    QPointer<CloneView> self = this;
    QPointer<VoiceCloner> cloner = cloner_;
    FilePanel::SaveRequest request;
    request.type = FilePanel::ContentType::wav;
    request.suggestedName = QStringLiteral("Cloned voice.wav");
    FilePanel::shared()->save(request, [cloner, takeURL](std::optional<QString> destination) {
        // No destination, or an empty one, ends the save without an error message.
        if (!destination || destination->isEmpty()) return;
        auto fail = [cloner](const QString& reason) {
            if (cloner) cloner->setErrorMessage(QStringLiteral("Couldn't save: ") + reason);
        };
        // Saving a take onto its own file leaves it as it is.
        const QFileInfo source(takeURL), target(*destination);
        // canonicalFilePath resolves symbolic links, so two paths to one file are recognised. It
        // returns an empty string for a missing file, which is why both must exist before the
        // comparison: two missing files would otherwise look equal.
        if (target.exists() && source.exists() && source.canonicalFilePath() == target.canonicalFilePath()) return;
        QFile in(takeURL);
        if (!in.open(QIODevice::ReadOnly)) {
            fail(QStringLiteral("The take's file couldn't be read (%1).").arg(in.errorString()));
            return;
        }
        const QByteArray bytes = in.readAll();
        // readAll returns whatever it got before an error, so the error has to be checked
        // separately; without this, a partly read take would be saved as if complete.
        if (in.error() != QFileDevice::NoError) {
            fail(QStringLiteral("The take's file couldn't be read (%1).").arg(in.errorString()));
            return;
        }
        // Written beside the destination and renamed into place, so a failure leaves any
        // older file there as it was.
        if (auto error = writeFileAtomically(*destination, bytes)) fail(*error);
    });
}
