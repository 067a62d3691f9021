#pragma once

#include "cloning/CloneLatency.h"

#include <QFrame>
#include <QPointer>

#include <optional>

class AudioDeviceList;
class CallsPanel;
class DevicePickers;
class LevelMeter;
class QAbstractButton;
class QAction;
class QButtonGroup;
class QLabel;
class QPushButton;
class QToolButton;
class VoiceEngine;

// The card that drives the engine: Talk Live, Record, Natural voice, Play in Voice and the
// open/export menu, the level meter, the microphone and output pickers, the delay choice of a
// cloned voice, the calls panel and a status line. It keeps no state of its own: everything
// it shows is read from the engine, and every control is one engine operation. It is given the
// name of the voice it plays as (the status line and the export's proposed file name use it).
class TransportCard : public QFrame {
    Q_OBJECT

public:
    // What the card reads of the engine.
    struct State {
        bool isLive = false;
        bool isRecording = false;
        bool isPlaying = false;
        bool isExporting = false;
        bool isConverting = false;
        bool isStreamStarting = false;
        bool hasClip = false;
        double clipDuration = 0;
        bool hasClone = false;
        bool callMode = false;
        bool bypass = false;
        CloneLatency cloneLatency = CloneLatency::balanced;
        std::optional<QString> exportNotShown;  // an exported file no file manager showed
    };

    TransportCard(const QString& voiceName, VoiceEngine* engine, AudioDeviceList* devices,
                  QWidget* parent = nullptr);

    QString voiceName() const { return voiceName_; }
    void setVoiceName(const QString& name);

    static State stateOf(const VoiceEngine& engine);
    // The status line: the first rule that applies.
    static QString status(const State& state, const QString& name);
    // Where an export went, when no file manager could show it.
    static QString exportNote(const QString& path);
    // A delay segment's label, for example "Fastest (~0.3 s)".
    static QString delayLabel(CloneLatency latency);

    // The controls, for tests and the window.
    QPushButton* liveButton() const { return live_; }
    QPushButton* recordButton() const { return record_; }
    QPushButton* naturalButton() const { return natural_; }
    QPushButton* playButton() const { return play_; }
    QToolButton* menuButton() const { return menuButton_; }
    QAction* openAction() const { return open_; }
    QAction* exportAction() const { return export_; }
    LevelMeter* levelMeter() const { return meter_; }
    DevicePickers* devicePickers() const { return pickers_; }
    QWidget* delayRow() const { return delayRow_; }
    QList<QAbstractButton*> delaySegments() const;
    CallsPanel* callsPanel() const { return calls_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* exportNoteLabel() const { return exportNote_; }

    // Shows a state: the engine's, on every change of it (tests show others).
    void apply(const State& state);

private:
    void refresh();

    QString voiceName_;
    QPointer<VoiceEngine> engine_;
    QPushButton* live_;
    QPushButton* record_;
    QPushButton* natural_;
    QPushButton* play_;
    QToolButton* menuButton_;
    QAction* open_;
    QAction* export_;
    LevelMeter* meter_;
    DevicePickers* pickers_;
    QWidget* delayRow_;
    QButtonGroup* delayGroup_;
    CallsPanel* calls_;
    QLabel* status_;
    QLabel* exportNote_;
};
