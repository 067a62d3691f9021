#pragma once

#include "devices/AudioDevice.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

class AudioDeviceList;
class QComboBox;
class VoiceEngine;

// The microphone and output menus of the transport card. Each lists "System Default" (no
// stored device), a divider, the devices by name, and "Unavailable device" while the engine
// holds a uid that no listed device has, so a device that is unplugged stays chosen until the
// user picks another. The microphone menu leaves out the virtual microphones and loopback
// devices; the output menu lists every output.
class DevicePickers : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMenuMaxWidth = 300;

    struct Entry {
        QString title;
        std::optional<QString> uid;  // none: System Default
        bool operator==(const Entry&) const = default;
    };

    DevicePickers(VoiceEngine* engine, AudioDeviceList* devices, QWidget* parent = nullptr);

    // The microphones the menu offers: the inputs in list order without the program's own
    // virtual microphones and devices whose name contains "BlackHole" in any case.
    static QList<AudioDevice> microphones(const QList<AudioDevice>& inputs);
    // A menu's entries after "System Default" and the divider.
    static QList<Entry> entries(const QList<AudioDevice>& devices, const std::optional<QString>& selection);

    QComboBox* micMenu() const { return mic_; }
    QComboBox* outputMenu() const { return output_; }

private:
    QComboBox* picker(const QString& title, const QString& systemImage, QWidget* parent);
    void fill(QComboBox* menu, const QList<AudioDevice>& devices, const std::optional<QString>& selection);
    void refresh();

    QPointer<VoiceEngine> engine_;
    QPointer<AudioDeviceList> devices_;
    QComboBox* mic_;
    QComboBox* output_;
};
