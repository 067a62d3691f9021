// The guided sample recorder of the improve card: a script to read, a live readout, an
// automatic stop 25 s after the press, and the new clip taken over as a sample.
#include "CloneView.h"

#include "LevelBar.h"
#include "PageClock.h"
#include "app/Look.h"
#include "cloning/CloneLibrary.h"
#include "cloning/ReadingScripts.h"
#include "engine/VoiceEngine.h"
#include "platform/audio/AudioFile.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

// The sentences of the list that occur in a script.
QSet<QString> sentencesIn(const QString& script) {
    QSet<QString> found;
    if (script.isEmpty()) return found;
    for (const QString& s : ReadingScripts::sentences())
        if (script.contains(s)) found.insert(s);
    return found;
}

const char* kGreen = "rgb(40, 167, 69)";

}  // namespace

QString CloneView::readoutText(double t) {
    const char* hint = t < 5 ? "keep going\u2026" : t < 12 ? "good, a bit more\u2026" : "great, stop whenever you like";
    return QString::asprintf("%.1f s \u00B7 %s", t, hint);
}

QWidget* CloneView::buildRecorder() {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* head = new QHBoxLayout;
    recorderTitle_ = new QLabel;
    QFont hf = font();
    hf.setWeight(QFont::DemiBold);
    recorderTitle_->setFont(hf);
    head->addWidget(recorderTitle_);
    head->addStretch(1);
    newSentences_ = new QToolButton;
    newSentences_->setText(QStringLiteral("New sentences"));
    newSentences_->setIcon(look::symbol(QStringLiteral("arrow.triangle.2.circlepath")));
    newSentences_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    newSentences_->setAutoRaise(true);
    connect(newSentences_, &QToolButton::clicked, this, [this] {
        if (auto voice = selected()) setScript(ReadingScripts::next(*voice, 3, sentencesIn(script_)));
    });
    head->addWidget(newSentences_);
    column->addLayout(head);

    auto* instruction = new QLabel(QStringLiteral(
        "Read this aloud in your normal voice. Each script uses sentences this voice hasn't read yet:"));
    instruction->setFont(look::callout());
    instruction->setWordWrap(true);
    look::makeSecondary(instruction);
    column->addWidget(instruction);

    scriptLabel_ = new QLabel;
    scriptLabel_->setWordWrap(true);
    scriptLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont sf = font();
    sf.setPointSizeF(sf.pointSizeF() > 0 ? sf.pointSizeF() * 1.25 : sf.pointSizeF());
    scriptLabel_->setFont(sf);
    scriptLabel_->setObjectName(QStringLiteral("script"));
    scriptLabel_->setStyleSheet(
        QStringLiteral("QLabel#script { padding: 12px; border-radius: 10px; background: rgba(128, 128, 128, 30); }"));
    column->addWidget(scriptLabel_);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    recordButton_ = new QPushButton;
    recordButton_->setMinimumWidth(170);
    recordButton_->setMinimumHeight(34);
    recordButton_->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgb(220, 53, 69); color: white; border-radius: 6px; padding: 6px 14px; font-weight: 600; }"
        "QPushButton:disabled { background: rgba(220, 53, 69, 90); color: rgba(255, 255, 255, 170); }"));
    connect(recordButton_, &QPushButton::clicked, this, [this] {
        if (auto voice = selected()) toggleSampleRecording(*voice);
    });
    row->addWidget(recordButton_, 0, Qt::AlignVCenter);

    readout_ = new QWidget;
    auto* readout = new QVBoxLayout(readout_);
    readout->setContentsMargins(0, 0, 0, 0);
    readout->setSpacing(4);
    readoutLabel_ = new QLabel;
    QFont digits = font();
    readoutLabel_->setFont(digits);
    readout->addWidget(readoutLabel_);
    readoutBar_ = new QProgressBar;
    readoutBar_->setRange(0, 250);
    readoutBar_->setTextVisible(false);
    readoutBar_->setFixedHeight(6);
    readout->addWidget(readoutBar_);
    levelBar_ = new LevelBar(engine_ ? engine_->meter() : nullptr);
    readout->addWidget(levelBar_);
    row->addWidget(readout_, 1);

    recorderHint_ = new QLabel;
    recorderHint_->setFont(look::callout());
    recorderHint_->setWordWrap(true);
    look::makeSecondary(recorderHint_);
    row->addWidget(recorderHint_, 1);
    column->addLayout(row);
    return block;
}

void CloneView::refreshRecorder(const ClonedVoice& voice) {
    const QString title = voice.samples.isEmpty() ? QStringLiteral("Record your first sample")
                                                  : QStringLiteral("Record another sample with new sentences");
    if (recorderTitle_->text() != title) recorderTitle_->setText(title);
    newSentences_->setEnabled(!sampleRequest_);
    if (scriptLabel_->text() != script_) scriptLabel_->setText(script_);

    const bool pending = sampleRequest_.has_value();
    recordButton_->setText(pending ? QStringLiteral("Stop && Add Sample") : QStringLiteral("Record Sample"));
    recordButton_->setIcon(look::symbol(pending ? QStringLiteral("stop.circle.fill") : QStringLiteral("record.circle")));
    const bool live = engine_ && engine_->isLive();
    const bool otherRecording = engine_ && engine_->isRecording() && !pending;
    recordButton_->setEnabled(!otherRecording && !live);

    readout_->setVisible(recordingStarted_.has_value());
    recorderHint_->setVisible(!recordingStarted_);
    const QString hint = live ? QStringLiteral("Stop Live to record a sample.")
                              : QStringLiteral("Aim for 12\u201320 s; it stops by itself at 25 s.");
    if (recorderHint_->text() != hint) recorderHint_->setText(hint);
    if (recordingStarted_) {
        if (!readoutTimer_.isActive()) readoutTimer_.start();
        refreshReadout();
    } else {
        readoutTimer_.stop();
    }
}

void CloneView::refreshReadout() {
    if (!recordingStarted_) {
        readoutTimer_.stop();
        return;
    }
    const double t = std::max(0.0, clock_->now() - *recordingStarted_);
    const bool good = t >= 12;
    const QString text = readoutText(t);
    if (readoutLabel_->text() != text) readoutLabel_->setText(text);
    const QString colour = good ? QString::fromLatin1(kGreen) : look::secondaryText(palette()).name();
    const QString labelStyle = QStringLiteral("QLabel { color: %1; }").arg(colour);
    if (readoutLabel_->styleSheet() != labelStyle) readoutLabel_->setStyleSheet(labelStyle);
    readoutBar_->setValue(int(std::lround(std::min(t, kAutoStopSeconds) * 10)));
    const QString barStyle =
        QStringLiteral("QProgressBar { border: none; border-radius: 3px; background: rgba(128, 128, 128, 50); }"
                       "QProgressBar::chunk { border-radius: 3px; background: %1; }")
            .arg(good ? QString::fromLatin1(kGreen) : QStringLiteral("palette(highlight)"));
    if (readoutBar_->styleSheet() != barStyle) readoutBar_->setStyleSheet(barStyle);
}

void CloneView::toggleSampleRecording(const ClonedVoice& voice) {
    // 1. A pending sample recording is finished instead.
    if (sampleRequest_) {
        finishSampleRecording();
        return;
    }
    if (!engine_) return;
    // 2. A running preview ends.
    player_->stop();
    // 3. The request keeps the clip that was there before and the voice it is for.
    sampleRequest_ = SampleRequest{engine_->clipURL(), voice.id};
    // 4.
    engine_->toggleRecording();
    // 5. Stamped now when the engine started at once (else when its flag turns on).
    if (engine_ && engine_->isRecording() && sampleRequest_ && !recordingStarted_) recordingStarted_ = clock_->now();
    // 6. The automatic stop, counted from the press whether or not recording has begun.
    if (sampleRequest_) {
        autoStop_ = clock_->after(kAutoStopSeconds, this, [this] {
            if (autoStop_) autoStop_.release()->deleteLater();  // this wait is over
            if (sampleRequest_) finishSampleRecording();
        });
    }
    refresh();
}

void CloneView::finishSampleRecording() {
    // 1. The automatic stop is cancelled.
    autoStop_.reset();
    // 2.
    const std::optional<SampleRequest> request = sampleRequest_;
    sampleRequest_.reset();
    recordingStarted_.reset();
    // 3. The engine ends the recording and makes it its clip.
    if (engine_ && engine_->isRecording()) engine_->toggleRecording();
    if (!destroying_) refresh();
    // 4. Nothing to add: no request, no new clip, or the voice is gone. The recording belongs
    // to the voice it was started for, whichever voice is selected now.
    if (!request || !engine_ || !library_) return;
    const std::optional<QString> clip = engine_->clipURL();
    if (!clip || clip == request->previousClip) return;
    const std::optional<ClonedVoice> voice = voiceByID(request->voiceID);
    if (!voice) return;
    // 5. Too short to use.
    try {
        AudioFile file(*clip);
        const double rate = file.processingFormat().sampleRate();
        if (rate > 0 && double(file.length()) / rate < 1.0) {
            setErrorMessage(QStringLiteral(
                "That recording was too short to use. Press Record Sample, read the sentences, then press Stop."));
            return;
        }
    } catch (const std::exception&) {
        // Not readable here: the library says why when it tries.
    }
    // 6-7. Added with the script as its fallback text; the next script avoids the one read.
    const QString read = script_;
    add(*clip, *voice, read);
    script_ = ReadingScripts::next(*voice, 3, sentencesIn(read));
    if (!destroying_) refresh();
}
