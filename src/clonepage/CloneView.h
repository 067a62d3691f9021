#pragma once

#include "ClipPlayer.h"
#include "app/AppEnvironment.h"
#include "cloning/CloneModel.h"
#include "cloning/ClonedVoice.h"
#include "cloning/VoiceCloner.h"

#include <QHash>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class CloneLibrary;
class LevelBar;
class PageClock;
class PageSection;
class PlayButton;
class QAction;
class QButtonGroup;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;

class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class QualityBadge;
class SampleWindowBar;
class SpeechRecognition;
class TransportCard;
class VoiceEngine;

// The page of the selected cloned voice: header, one-time set-up, the live filter, the
// samples with their guided recorder, speaking typed text and the generated takes. It keeps
// no data of its own: it reads the selected voice from the library every time it refreshes,
// takes and errors from the cloning service, clips and recording from the engine. It owns
// its view state, its preview player and two settings ("cloneModel", "clonePlayWhenReady").
//
// Main thread only. Work the page starts that can outlive it (transcriptions, the automatic
// stop of a sample recording, speech requests) holds the page weakly and does nothing once it
// is gone. Every failure reaches the user through the cloning service's error message, which
// the page shows in its "Voice cloning" alert.
class CloneView : public QWidget {
    Q_OBJECT

public:
    // What the page waits on and listens with; tests give their own.
    struct Services {
        PageClock* clock = nullptr;          // default: the system clock
        SpeechRecognition* speech = nullptr;  // default: the on-device recogniser
    };

    static constexpr const char* kModelKey = "cloneModel";
    static constexpr const char* kPlayWhenReadyKey = "clonePlayWhenReady";
    static constexpr double kAutoStopSeconds = 25;
    static constexpr int kReadoutMs = 100;

    // The five idea sentences, in menu order; the first is the initial text.
    static const QStringList& ideas();

    CloneView(const AppEnvironment& env, QWidget* parent = nullptr);
    CloneView(const AppEnvironment& env, Services services, QWidget* parent = nullptr);
    ~CloneView() override;

    // Settings and view state.
    CloneModel model() const { return model_; }
    void setModel(CloneModel model);
    bool playWhenReady() const { return playWhenReady_; }
    void setPlayWhenReady(bool on);
    QString text() const { return text_; }
    void setText(const QString& text);
    bool hasPermission() const { return hasPermission_; }
    void setHasPermission(bool on);
    QString script() const { return script_; }
    void setScript(const QString& script);
    std::optional<double> recordingStarted() const { return recordingStarted_; }
    bool sampleRequestPending() const { return sampleRequest_.has_value(); }
    // The voice the pending sample recording was started for.
    std::optional<QUuid> sampleRequestVoice() const;
    bool autoStopPending() const { return autoStop_ != nullptr; }
    const QSet<QUuid>& transcribing() const { return transcribing_; }
    ClipPlayer* player() const { return player_; }
    // The seed of the last speech request the page made.
    std::optional<int> lastSeed() const { return lastSeed_; }

    // The window title: the selected voice's name, or "Cloned Voice".
    QString title() const;

    // Operations of the page.
    void toggleSampleRecording(const ClonedVoice& voice);
    void finishSampleRecording();
    void chooseFile(const ClonedVoice& voice);
    void add(const QString& path, const ClonedVoice& voice, const QString& transcript);
    void transcribe(const VoiceSample& sample, const ClonedVoice& voice, std::optional<QString> fallback);
    // The first reason speech cannot be requested now, or none.
    std::optional<QString> blocker(const ClonedVoice& voice) const;
    void generate(const ClonedVoice& voice, int seed);
    void save(const QString& takeURL);
    // Asks before deleting the selected voice.
    void confirmDelete();
    // Shows a sample's or take's file in the file manager; where none opens, the alert says
    // where the file is.
    void showInFolder(const QString& path);

    // Texts the cards show, as the page words them.
    static QString readoutText(double seconds);
    static QString usageBadge(bool usedByModel, bool usedByFilter, CloneModel model);
    static std::optional<QString> sampleWarning(const VoiceSample& sample, bool usedByModel, CloneModel model,
                                                bool isTranscribing);
    static QString summaryLine(double totalSeconds, int readCount, CloneModel model);
    static QString takeDetails(const VoiceCloner::Take& take);
    static QString shortName(CloneModel model);
    static int randomSeed();  // 1 to 9999
    // Whether a sample's transcript looks wrong for its length (checked when the page shows).
    static bool transcriptLooksWrong(const VoiceSample& sample);
    // Words of a text: the pieces between space characters, empty pieces not counted.
    static int wordCount(const QString& text);

    // The widgets, for tests.
    QWidget* header() const { return header_; }
    QLineEdit* nameField() const { return nameField_; }
    QToolButton* voiceMenuButton() const { return voiceMenu_; }
    QAction* deleteVoiceAction() const { return deleteVoice_; }
    QFrame* installCard() const { return installCard_; }
    QPushButton* setupButton() const { return setupButton_; }
    QProgressBar* setupSpinner() const { return setupSpinner_; }
    QLabel* installStatus() const { return installStatus_; }
    PageSection* filterCard() const { return filterCard_; }
    QWidget* filterHint() const { return filterHint_; }
    TransportCard* transportCard() const { return transport_; }
    PageSection* improveCard() const { return improveCard_; }
    QualityBadge* qualityBadge() const { return badge_; }
    SampleWindowBar* sampleWindowBar() const { return windowBar_; }
    QLabel* summaryLabel() const { return summary_; }
    QPushButton* addFilesButton() const { return addFiles_; }
    QPushButton* addClipButton() const { return addClip_; }
    QLabel* recorderTitle() const { return recorderTitle_; }
    QToolButton* newSentencesButton() const { return newSentences_; }
    QLabel* scriptLabel() const { return scriptLabel_; }
    QPushButton* recordButton() const { return recordButton_; }
    QLabel* readoutLabel() const { return readoutLabel_; }
    QProgressBar* readoutBar() const { return readoutBar_; }
    LevelBar* levelBar() const { return levelBar_; }
    QLabel* recorderHint() const { return recorderHint_; }
    PageSection* sayCard() const { return sayCard_; }
    QToolButton* ideasButton() const { return ideasButton_; }
    QPlainTextEdit* textEditor() const { return textEdit_; }
    QPushButton* modelButton(CloneModel model) const;
    QLabel* modelCaption() const { return modelCaption_; }
    QLabel* downloadNote() const { return downloadNote_; }
    QCheckBox* permissionBox() const { return permission_; }
    QPushButton* generateButton() const { return generateButton_; }
    QProgressBar* generateSpinner() const { return generateSpinner_; }
    QCheckBox* playWhenReadyBox() const { return playWhenReadyBox_; }
    QLabel* blockerLabel() const { return blockerLabel_; }
    QLabel* sayStatus() const { return sayStatus_; }
    QFrame* takesCard() const { return takesCard_; }
    QPushButton* anotherTakeButton() const { return anotherTake_; }
    QMessageBox* alert() const { return alert_; }
    QMessageBox* deleteConfirmation() const { return confirm_; }
    QScrollArea* scrollArea() const { return scroll_; }

    // One sample row's widgets, by the sample's id.
    struct SampleRow {
        QUuid id;
        VoiceSample sample;
        int number = 0;
        QWidget* widget = nullptr;
        PlayButton* play = nullptr;
        QLabel* title = nullptr;
        QLabel* length = nullptr;
        QLabel* badge = nullptr;
        QWidget* transcribingMark = nullptr;
        QPlainTextEdit* transcript = nullptr;
        QLabel* warning = nullptr;
        QToolButton* menu = nullptr;
        QAction* moveToTop = nullptr;
        QAction* transcribeAgain = nullptr;
        QAction* useAsClip = nullptr;
        QAction* showInFolder = nullptr;
        QAction* deleteSample = nullptr;
    };
    const QList<SampleRow>& sampleRows() const { return rows_; }

    struct TakeRow {
        QUuid id;
        QString url;
        QWidget* widget = nullptr;
        PlayButton* play = nullptr;
        QLabel* text = nullptr;
        QLabel* details = nullptr;
        QLabel* verified = nullptr;
        QPushButton* useAsClip = nullptr;
        QToolButton* saveMenu = nullptr;
        QAction* saveAs = nullptr;
        QAction* showInFolder = nullptr;
    };
    const QList<TakeRow>& takeRows() const { return takeRows_; }

    // Brings every part of the page up to date with the library, the service and the engine.
    void refresh();
    // Redraws the readout of a running sample recording from the clock.
    void refreshReadout();

signals:
    void titleChanged(const QString& title);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct SampleRequest {
        std::optional<QString> previousClip;
        QUuid voiceID;  // the voice the recording was started for
    };

    void build();
    QWidget* buildHeader();
    QFrame* buildInstallCard();
    PageSection* buildFilterCard();
    PageSection* buildImproveCard();
    QWidget* buildRecorder();
    PageSection* buildSayCard();
    QFrame* buildTakesCard();

    void appeared();
    void disappeared();
    void engineRecordingChanged();
    void takesChanged();
    void showErrorIfNeeded();

    void refreshHeader(const ClonedVoice& voice);
    void refreshInstall();
    void refreshFilter(const ClonedVoice& voice);
    void refreshImprove(const ClonedVoice& voice);
    void refreshRecorder(const ClonedVoice& voice);
    void refreshSay(const ClonedVoice& voice);
    void refreshTakes();
    SampleRow makeSampleRow(const VoiceSample& sample);
    void updateSampleRow(SampleRow& row, const VoiceSample& sample, int number, const ClonedVoice& voice,
                         bool usedByFilter, bool usedByModel);
    TakeRow makeTakeRow(const VoiceCloner::Take& take, bool isNewest);
    void setSampleTranscribing(const QUuid& id, bool on);
    QString sampleLocation(const ClonedVoice& voice, const VoiceSample& sample) const;
    std::optional<ClonedVoice> selected() const;
    std::optional<ClonedVoice> voiceByID(const QUuid& id) const;
    void setErrorMessage(const QString& message);
    static QCoro::Task<void> transcription(QPointer<CloneView> page, QPointer<VoiceCloner> cloner,
                                           QPointer<CloneLibrary> library, SpeechRecognition* speech,
                                           QString location, std::optional<QString> fallback, QUuid sampleID,
                                           QUuid voiceID);

    // The shared objects, held weakly: the page never outlives them in the program, but
    // work it started may.
    QPointer<VoiceCloner> cloner_;
    QPointer<CloneLibrary> library_;
    QPointer<VoiceEngine> engine_;
    AudioDeviceList* devices_ = nullptr;
    ClipPlayer* player_;
    PageClock* clock_;
    SpeechRecognition* speech_;

    // View state.
    CloneModel model_ = CloneModel::fast;
    bool playWhenReady_ = true;
    QString text_;
    bool hasPermission_ = false;
    QString script_;
    std::optional<double> recordingStarted_;
    std::optional<SampleRequest> sampleRequest_;
    std::unique_ptr<QObject> autoStop_;  // deleting it cancels the wait
    QSet<QUuid> transcribing_;
    std::optional<int> lastSeed_;
    std::optional<QUuid> firstTakeID_;
    bool shown_ = false;
    bool destroying_ = false;

    // Widgets.
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* header_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    QToolButton* voiceMenu_ = nullptr;
    QAction* deleteVoice_ = nullptr;
    QFrame* installCard_ = nullptr;
    QPushButton* setupButton_ = nullptr;
    QProgressBar* setupSpinner_ = nullptr;
    QLabel* installStatus_ = nullptr;
    PageSection* filterCard_ = nullptr;
    QWidget* filterHint_ = nullptr;
    TransportCard* transport_ = nullptr;
    PageSection* improveCard_ = nullptr;
    QualityBadge* badge_ = nullptr;
    SampleWindowBar* windowBar_ = nullptr;
    QLabel* summary_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QList<SampleRow> rows_;
    QPushButton* addFiles_ = nullptr;
    QPushButton* addClip_ = nullptr;
    QLabel* recorderTitle_ = nullptr;
    QToolButton* newSentences_ = nullptr;
    QLabel* scriptLabel_ = nullptr;
    QPushButton* recordButton_ = nullptr;
    QWidget* readout_ = nullptr;
    QLabel* readoutLabel_ = nullptr;
    QProgressBar* readoutBar_ = nullptr;
    LevelBar* levelBar_ = nullptr;
    QLabel* recorderHint_ = nullptr;
    QTimer readoutTimer_;
    PageSection* sayCard_ = nullptr;
    QToolButton* ideasButton_ = nullptr;
    QPlainTextEdit* textEdit_ = nullptr;
    QPushButton* modelFast_ = nullptr;
    QPushButton* modelBest_ = nullptr;
    QLabel* modelCaption_ = nullptr;
    QLabel* downloadNote_ = nullptr;
    QCheckBox* permission_ = nullptr;
    QPushButton* generateButton_ = nullptr;
    QProgressBar* generateSpinner_ = nullptr;
    QCheckBox* playWhenReadyBox_ = nullptr;
    QLabel* blockerLabel_ = nullptr;
    QLabel* sayStatus_ = nullptr;
    QFrame* takesCard_ = nullptr;
    QPushButton* anotherTake_ = nullptr;
    QVBoxLayout* takesLayout_ = nullptr;
    QList<TakeRow> takeRows_;
    QList<QWidget*> takeDividers_;
    QPointer<QMessageBox> alert_;
    QPointer<QMessageBox> confirm_;
};
