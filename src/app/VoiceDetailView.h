#pragma once

#include "voices/Voice.h"

#include <QHash>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class AudioDeviceList;
class ParamSlider;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class TransportCard;
class VoiceEngine;
class VoiceStore;

// The page of one voice of the voice list: its emoji and name, Reset for a built-in voice, the
// transport card, and a labelled slider for every sound parameter in five sections. Every edit
// goes straight into the list (which saves); there is no Save or Cancel. The page keeps no
// state of its own: it shows the voice as the list holds it, found by its id at every read and
// write, and updates its widgets in place when the list or the engine's pitch changes.
class VoiceDetailView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMaxContentWidth = 720;

    VoiceDetailView(VoiceStore* store, const QUuid& voiceID, VoiceEngine* engine,
                    AudioDeviceList* devices, QWidget* parent = nullptr);

    QUuid voiceID() const { return voiceID_; }
    // The voice as the list holds it now; none once it was removed.
    std::optional<Voice> voice() const;

    // Value texts of the sliders.
    static QString targetPitchText(float hz);
    static QString semitoneText(float semitones);
    static QString formantText(float semitones);
    static QString centsText(float cents);
    static QString hertzText(float hz);
    static QString percentOfUnitText(float fraction);
    static QString decibelText(float db);
    static QString lowCutText(float hz);
    static QString highCutText(float hz);
    static QString percentText(float percent);
    // The line under "Target pitch" for a detected pitch (0 = none) and a target.
    static QString pitchReadout(float detected, float target);
    // Whether Reset would change anything: the built-in's factory values with this voice's id
    // and name differ from it. False when the preset key names no built-in.
    static bool resetEnabled(const Voice& voice);

    // The widgets, for tests and the window.
    ParamSlider* slider(const QString& title) const { return sliders_.value(title); }
    QLineEdit* nameField() const { return nameField_; }
    QLabel* emojiLabel() const { return emoji_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QPushButton* resetButton() const { return reset_; }
    QCheckBox* autoPitchToggle() const { return autoPitch_; }
    QLabel* pitchReadoutLabel() const { return readout_; }
    TransportCard* transportCard() const { return transport_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    static constexpr int kNarrowWidth = 600;
    void build();
    ParamSlider* addSlider(QWidget* section, const QString& title, float min, float max,
                           std::optional<float> step, std::function<QString(float)> format,
                           std::function<float(const Voice&)> read,
                           std::function<void(Voice&, float)> write);
    // Applies `change` to the stored voice and writes it back (saving the list) when it changed.
    void edit(const std::function<void(Voice&)>& change);
    void refresh();
    void refreshReadout();

    QPointer<VoiceStore> store_;
    QUuid voiceID_;
    QPointer<VoiceEngine> engine_;
    QPointer<AudioDeviceList> devices_;

    QVBoxLayout* column_ = nullptr;
    QLabel* emoji_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QPushButton* reset_ = nullptr;
    TransportCard* transport_ = nullptr;
    QCheckBox* autoPitch_ = nullptr;
    QLabel* readout_ = nullptr;
    QWidget* targetRows_ = nullptr;
    QHash<QString, ParamSlider*> sliders_;
    QList<std::pair<ParamSlider*, std::function<float(const Voice&)>>> readers_;
};
