// The "Improve this voice" card: the samples with their usage and warnings, importing and
// transcribing samples.
#include "CloneView.h"

#include "GrowingTextField.h"
#include "PageSection.h"
#include "PlayButton.h"
#include "QualityBadge.h"
#include "SampleWindowBar.h"
#include "app/Look.h"
#include "cloning/CloneLibrary.h"
#include "cloning/ReadingScripts.h"
#include "cloning/Transcriber.h"
#include "engine/VoiceEngine.h"
#include "platform/core/LocalizedError.h"
#include "platform/ui/FilePanel.h"
#include "platform/ui/FileRevealer.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

// Gives Best match for the best model and Fast for any other value; usageBadge and summaryLine
// build their wording on it.
QString CloneView::shortName(CloneModel model) {
    return model == CloneModel::best ? QStringLiteral("Best match") : QStringLiteral("Fast");
}

// Seconds are rounded to whole numbers, so a total of 27.6 with 12 sentences read starts "28 s of
// samples · 12 of 60 practice sentences read". The UTF-8 bytes behind the %s are a temporary that
// lives until the full expression ends, so the pointer stays valid while asprintf reads it.
QString CloneView::summaryLine(double totalSeconds, int readCount, CloneModel model) {
    return QString::asprintf("%.0f s of samples \u00B7 %d of %d practice sentences read \u00B7 %s listens to %.0f s",
                             totalSeconds, readCount, 60, shortName(model).toUtf8().constData(), model.window());
}

// The model's use takes precedence over the filter's. A sample used by both reads "Used by Best
// match & filter" under Best match but just "Used by Fast" under Fast, because refreshImprove
// takes the filter's samples from the fast model and the addition would say the same thing twice.
// An unused sample gives an empty string, which updateSampleRow takes as the sign to hide the
// badge.
QString CloneView::usageBadge(bool usedByModel, bool usedByFilter, CloneModel model) {
    if (usedByModel) {
        QString text = QStringLiteral("Used by ") + shortName(model);
        if (usedByFilter && model != CloneModel::fast) text += QStringLiteral(" & filter");
        return text;
    }
    if (usedByFilter) return QStringLiteral("Used by filter");
    return {};
}

// Spaces and tabs trimmed from both ends; line breaks stay.
static QString trimSpacesAndTabs(const QString& text) {
    // The kept text is the half-open range from begin to end. For a string of blanks only, the
    // first loop moves begin up to end, the second loop does not run, and mid returns an empty
    // string.
    qsizetype begin = 0, end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

// At most one warning is given, and the length check comes first: a 2.9 s sample without a
// transcript is reported as too short, not as lacking its words. A sample of exactly 3.0 s passes
// that check.
std::optional<QString> CloneView::sampleWarning(const VoiceSample& sample, bool usedByModel, CloneModel model,
                                                bool isTranscribing) {
    if (sample.duration < 3.0)
        return QStringLiteral("Too short to help much: samples of 10 s or more work best. Consider deleting it.");
    // The missing words matter only if Best match really listens to this sample. While a
    // transcription runs the warning is held back, since the text may still arrive.
    if (model == CloneModel::best && usedByModel && trimSpacesAndTabs(sample.transcript).isEmpty() && !isTranscribing)
        return QStringLiteral("Best match needs the exact words spoken in this sample.");
    return std::nullopt;
}

// Creates the fixed parts of the card once and stores the pointers that refreshImprove fills
// later. No sample is read here, so the rows, the summary and the visibility of the parts depend
// on a refresh that follows.
PageSection* CloneView::buildImproveCard() {
    badge_ = new QualityBadge(0);
    auto* card = new PageSection(
        QStringLiteral("Improve this voice"), QStringLiteral("chart.line.uptrend.xyaxis"),
        QStringLiteral("Nothing is trained: the model listens to these samples every time it speaks. More, different, "
                       "clear samples help, especially for Best match, which listens to up to 40 s."),
        badge_);
    auto* box = new QFrame;
    look::makeCard(box);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);

    windowBar_ = new SampleWindowBar;
    column->addWidget(windowBar_);
    summary_ = new QLabel;
    summary_->setFont(look::caption());
    look::makeSecondary(summary_);
    summary_->setWordWrap(true);
    column->addWidget(summary_);

    // The rows have a layout of their own so that refreshImprove can append new ones and they
    // still land between the summary and the recorder.
    rowsLayout_ = new QVBoxLayout;
    rowsLayout_->setSpacing(12);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(rowsLayout_);

    column->addSpacing(4);
    column->addWidget(buildRecorder());

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    addFiles_ = new QPushButton(QStringLiteral("Add Audio Files\u2026"));
    // The voice is looked up at the click rather than captured when the card is built, so the
    // button follows the current selection and does nothing when there is none.
    connect(addFiles_, &QPushButton::clicked, this, [this] {
        if (auto voice = selected()) chooseFile(*voice);
    });
    buttons->addWidget(addFiles_);
    addClip_ = new QPushButton(QStringLiteral("Add Current Clip"));
    addClip_->setToolTip(QStringLiteral("The clip recorded or opened with the controls above"));
    connect(addClip_, &QPushButton::clicked, this, [this] {
        auto voice = selected();
        // The engine is held weakly and may have no clip, so both are tested before the path is
        // read. The empty transcript means that add has no fallback text for this sample.
        if (voice && engine_ && engine_->clipURL()) add(*engine_->clipURL(), *voice, QString());
    });
    buttons->addWidget(addClip_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    card->content()->addWidget(box);
    return card;
}

// Runs on a refresh and derives the card from the given voice and model_. The totals come first,
// then the rows are matched to the samples, and only then are they updated, because the update
// pairs rows and samples by index.
void CloneView::refreshImprove(const ClonedVoice& voice) {
    double total = 0;
    for (const VoiceSample& s : voice.samples) total += s.duration;
    badge_->setSeconds(total);

    // The filter's set comes from the fast model whatever model_ is, while the second set follows
    // the model chosen for speaking. With Fast chosen the two are equal.
    const QSet<QUuid> usedByFilter = CloneModel::fast.usedSamples(voice);
    const QSet<QUuid> usedByModel = model_.usedSamples(voice);
    const bool any = !voice.samples.isEmpty();
    windowBar_->setVisible(any);
    summary_->setVisible(any);
    if (any) {
        windowBar_->set(voice.samples, usedByModel, model_.window());
        const QString line = summaryLine(total, ReadingScripts::readCount(voice), model_);
        if (summary_->text() != line) summary_->setText(line);
    }

    // Rows are kept while the samples stay the same ones in the same order, so a transcript
    // being typed keeps its field; any other change builds the rows anew.
    bool same = rows_.size() == voice.samples.size();
    // The ids are compared position by position, and the loop stops at the first difference.
    // Moving the second of three samples to the top therefore rebuilds the rows, while a changed
    // transcript or duration does not.
    for (int i = 0; same && i < rows_.size(); ++i) same = rows_[i].id == voice.samples[i].id;
    if (!same) {
        // deleteLater keeps the old widgets alive until control is back in the event loop, so a
        // signal handler of one of them that is still running can finish. The list is cleared at
        // once, so no later step here reaches them.
        for (SampleRow& row : rows_) row.widget->deleteLater();
        rows_.clear();
        for (const VoiceSample& s : voice.samples) {
            SampleRow row = makeSampleRow(s);
            rowsLayout_->addWidget(row.widget);
            rows_.append(row);
        }
    }
    for (int i = 0; i < rows_.size(); ++i)
        updateSampleRow(rows_[i], voice.samples[i], i + 1, voice, usedByFilter.contains(voice.samples[i].id),
                        usedByModel.contains(voice.samples[i].id));

    addClip_->setVisible(engine_ && engine_->clipURL().has_value());
    refreshRecorder(voice);
}

// Builds the widgets and connections of one row but leaves title, length, badge, transcript and
// warning empty for updateSampleRow. The struct is returned and copied into rows_, so the handlers
// capture the sample's id or a widget pointer and never a reference to the local row.
CloneView::SampleRow CloneView::makeSampleRow(const VoiceSample& sample) {
    SampleRow row;
    row.id = sample.id;
    row.sample = sample;
    row.widget = new QWidget;
    auto* outer = new QVBoxLayout(row.widget);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(12);
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    const QUuid id = sample.id;
    // The sample is looked up by id at the click, so the path comes from its current state. If the
    // sample has left the selected voice, the loop finds nothing and the click has no effect.
    row.play = new PlayButton(30, [this, id] {
        auto voice = selected();
        if (!voice) return;
        for (const VoiceSample& s : voice->samples)
            if (s.id == id) player_->toggle(sampleLocation(*voice, s));
    });
    line->addWidget(row.play, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    row.title = new QLabel;
    QFont tf = font();
    tf.setWeight(QFont::Medium);
    row.title->setFont(tf);
    top->addWidget(row.title);
    row.length = new QLabel;
    look::makeSecondary(row.length);
    QFont digits = row.length->font();
    row.length->setFont(digits);
    top->addWidget(row.length);
    row.badge = new QLabel;
    row.badge->setFont(look::caption());
    row.badge->setStyleSheet(QStringLiteral("QLabel { padding: 2px 6px; border-radius: 8px; background: rgba(52, 199, 89, 46); }"));
    top->addWidget(row.badge);
    row.transcribingMark = new QWidget;
    auto* mark = new QHBoxLayout(row.transcribingMark);
    mark->setContentsMargins(0, 0, 0, 0);
    mark->setSpacing(4);
    auto* spinner = new QProgressBar;
    // A range from 0 to 0 turns a QProgressBar into a moving busy indicator, which suits a
    // transcription whose progress is not known.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(28, 6);
    mark->addWidget(spinner);
    auto* busy = new QLabel(QStringLiteral("Transcribing\u2026"));
    busy->setFont(look::caption());
    look::makeSecondary(busy);
    mark->addWidget(busy);
    top->addWidget(row.transcribingMark);
    top->addStretch(1);
    column->addLayout(top);

    row.transcript = new GrowingTextField;
    row.transcript->setFont(look::callout());
    row.transcript->setPlaceholderText(QStringLiteral("What is said in this sample (needed for Best match)"));
    QPlainTextEdit* field = row.transcript;
    connect(field, &QPlainTextEdit::textChanged, this, [this, id, field] {
        // updateSampleRow sets this property while it puts the library's text into the field.
        // Without the test, that refill would be written back to the library as if the user had
        // typed it. Before the first refill the property is unset and reads as false.
        if (field->property("refilling").toBool()) return;
        auto voice = selected();
        if (voice && library_) library_->setTranscript(field->toPlainText(), id, voice->id);
    });
    column->addWidget(row.transcript);
    row.warning = new QLabel;
    row.warning->setFont(look::caption());
    row.warning->setWordWrap(true);
    row.warning->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(look::warningText(palette()).name()));
    column->addWidget(row.warning);
    line->addLayout(column, 1);

    row.menu = new QToolButton;
    row.menu->setIcon(look::symbol(QStringLiteral("ellipsis.circle")));
    row.menu->setAutoRaise(true);
    row.menu->setPopupMode(QToolButton::InstantPopup);
    row.menu->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    auto* menu = new QMenu(row.menu);
    row.moveToTop = menu->addAction(QStringLiteral("Move to Top"));
    row.transcribeAgain = menu->addAction(QStringLiteral("Transcribe Again"));
    row.useAsClip = menu->addAction(QStringLiteral("Use as Clip"));
    row.showInFolder = menu->addAction(QStringLiteral("Show in Folder"));
    menu->addSeparator();
    row.deleteSample = menu->addAction(QStringLiteral("Delete Sample"));
    row.menu->setMenu(menu);
    line->addWidget(row.menu, 0, Qt::AlignTop);
    outer->addLayout(line);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet(QStringLiteral("QFrame { color: rgba(128, 128, 128, 60); }"));
    outer->addWidget(divider);

    // Each action works on the sample as the library holds it when chosen.
    auto withSample = [this, id](auto&& action) {
        // The returned closure outlives this function, so it holds the action by value. At the
        // time of the call, voice is a local copy, which keeps both arguments valid even when the
        // action changes the library, and the return ends the search at the match.
        return [this, id, action] {
            auto voice = selected();
            if (!voice) return;
            for (const VoiceSample& s : voice->samples)
                if (s.id == id) return action(*voice, s);
        };
    };
    connect(row.moveToTop, &QAction::triggered, this, withSample([this](const ClonedVoice& v, const VoiceSample& s) {
                if (library_) library_->moveToTop(s, v);
            }));
    // No fallback is passed, so when neither recogniser gives a text the transcript already stored
    // stays as it is.
    connect(row.transcribeAgain, &QAction::triggered, this,
            withSample([this](const ClonedVoice& v, const VoiceSample& s) { transcribe(s, v, std::nullopt); }));
    connect(row.useAsClip, &QAction::triggered, this, withSample([this](const ClonedVoice& v, const VoiceSample& s) {
                if (!engine_) return;
                engine_->stopPlayback();
                engine_->loadClip(sampleLocation(v, s));
            }));
    connect(row.showInFolder, &QAction::triggered, this,
            withSample([this](const ClonedVoice& v, const VoiceSample& s) {
                showInFolder(sampleLocation(v, s));
            }));
    connect(row.deleteSample, &QAction::triggered, this, withSample([this](const ClonedVoice& v, const VoiceSample& s) {
                // Playback of this sample is stopped before the library removes it, while its
                // location can still be compared with what is playing. Another sample that is
                // playing goes on.
                if (player_->playing() == sampleLocation(v, s)) player_->stop();
                if (library_) library_->remove(s, v);
            }));
    return row;
}

// Brings an existing row up to date without replacing its widgets. Texts are set only when they
// differ, which spares needless layout work and, in the transcript field, protects what the user
// is doing.
void CloneView::updateSampleRow(SampleRow& row, const VoiceSample& sample, int number, const ClonedVoice& voice,
                                bool usedByFilter, bool usedByModel) {
    row.sample = sample;
    row.number = number;
    const bool busy = transcribing_.contains(sample.id);
    row.play->setPlaying(player_->playing() == sampleLocation(voice, sample));
    const QString title = QStringLiteral("Sample ") + QString::number(number);
    if (row.title->text() != title) row.title->setText(title);
    const QString length = QString::asprintf("%.1f s", sample.duration);
    if (row.length->text() != length) row.length->setText(length);
    const QString badge = usageBadge(usedByModel, usedByFilter, model_);
    if (row.badge->text() != badge) row.badge->setText(badge);
    row.badge->setVisible(!badge.isEmpty());
    row.transcribingMark->setVisible(busy);
    // setPlainText resets the cursor and the undo history, so it must not run on every refresh.
    // After a keystroke the library already holds the typed text, the two sides match and the
    // field is left alone.
    if (row.transcript->toPlainText() != sample.transcript) {
        // textChanged is emitted while setPlainText runs, so raising the flag just around that
        // call is enough to keep the handler from storing the text again.
        row.transcript->setProperty("refilling", true);
        row.transcript->setPlainText(sample.transcript);
        row.transcript->setProperty("refilling", false);
    }
    const auto warning = sampleWarning(sample, usedByModel, model_, busy);
    if (row.warning->text() != warning.value_or(QString())) row.warning->setText(warning.value_or(QString()));
    row.warning->setVisible(warning.has_value());
    row.moveToTop->setEnabled(number != 1);
    // While the sample is in transcribing_ the action is off, so the menu cannot start a second
    // transcription of it.
    row.transcribeAgain->setEnabled(!busy);
}

// transcribing_ is the one record of running work: updateSampleRow derives the busy mark, the
// held-back warning and the disabled action from it. The refresh makes the change visible, so
// callers need no refresh of their own.
void CloneView::setSampleTranscribing(const QUuid& id, bool on) {
    if (on) transcribing_.insert(id);
    else transcribing_.remove(id);
    refresh();
}

void CloneView::chooseFile(const ClonedVoice& voice) {
    // The panel answers later, when the page may be gone, hence the weak pointer. The voice is
    // captured by value, so the files go to the voice for which the panel was opened even if
    // another has been selected since.
    QPointer<CloneView> self = this;
    FilePanel::OpenRequest request;
    request.type = FilePanel::ContentType::audio;
    request.multiple = true;
    FilePanel::shared()->open(request, [self, voice](QStringList paths) {
        if (!self) return;
        for (const QString& path : paths) self->add(path, voice, QString());
    });
}

// Stores the sample first and starts its transcription second. The given transcript is not handed
// to the library but kept as a possible fallback, because it is what should have been read, not
// proof of what was said. A failed import sets the error message and starts no transcription.
void CloneView::add(const QString& path, const ClonedVoice& voice, const QString& transcript) {
    if (!library_) return;
    // 1-2. The library copies the file in and measures it; its failure is the message.
    VoiceSample sample;
    try {
        sample = library_->addSample(voice, path, QString());
    } catch (const LocalizedError& e) {
        setErrorMessage(QStringLiteral("Couldn't add that sample: ") + e.localizedDescription());
        return;
    } catch (const std::exception& e) {
        setErrorMessage(QStringLiteral("Couldn't add that sample: ") + QString::fromUtf8(e.what()));
        return;
    }
    // 3. The text read aloud is the last resort, when the recording is long enough for it.
    std::optional<QString> fallback;
    // Allows 0.28 s per word as the fastest believable reading. A text of 50 words needs about 14
    // s, so it is kept for a 15 s recording and dropped for one of 10 s, where the reader cannot
    // have finished it.
    if (!transcript.isEmpty() && wordCount(transcript) * 0.28 <= sample.duration) fallback = transcript;
    // 4.
    transcribe(sample, voice, fallback);
}

// The mark is set before the task starts, because the coroutine begins at once and may finish
// without waiting; marking afterwards could leave the row busy for good. Both references are read
// again after that refresh, so they must not point into rows_, which a refresh may rebuild.
void CloneView::transcribe(const VoiceSample& sample, const ClonedVoice& voice, std::optional<QString> fallback) {
    setSampleTranscribing(sample.id, true);
    // Letting the task object go does not cancel the coroutine, which runs on to its end by
    // itself.
    [[maybe_unused]] auto task = transcription(this, cloner_, library_, speech_, sampleLocation(voice, sample),
                                               std::move(fallback), sample.id, voice.id);
}

// Static and with its parameters by value, because they are copied into the coroutine and stay
// valid after transcribe has returned. The page, cloner and library are weak and are tested when
// needed; speech is a plain pointer and has to outlive the wait.
QCoro::Task<void> CloneView::transcription(QPointer<CloneView> page, QPointer<VoiceCloner> cloner,
                                           QPointer<CloneLibrary> library, SpeechRecognition* speech,
                                           QString location, std::optional<QString> fallback, QUuid sampleID,
                                           QUuid voiceID) {
    // The worker first, then the recogniser on the machine, then the text that was read.
    std::optional<QString> text;
    // A later source is asked only when the earlier one gave no value. An empty string counts as a
    // value, so it ends the search and the fallback is not used.
    if (cloner) text = co_await cloner->transcribe(location);
    if (!text && speech) text = co_await Transcriber::transcribe(location, *speech);
    if (!text) text = fallback;
    // The library drops the text when the sample or its voice has gone meanwhile.
    if (text && library) library->setTranscript(*text, sampleID, voiceID);
    // Reached also when no source gave a text, so the row does not stay marked as busy.
    if (page) page->setSampleTranscribing(sampleID, false);
}
