#pragma once

#include "AudioDevice.h"
#include "platform/hal/AudioHardware.h"

class AudioNode;

#include <QList>
#include <QObject>

#include <memory>
#include <optional>
#include <vector>

// The system's audio devices for the pickers and the calls panel: the inputs and the outputs,
// refreshed whenever the device list changes, and the questions the engine asks about devices.
class AudioDeviceList : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<AudioDevice> inputs READ inputs NOTIFY inputsChanged)
    Q_PROPERTY(QList<AudioDevice> outputs READ outputs NOTIFY outputsChanged)

public:
    // Names of the virtual microphone: the program's own and the former program's.
    static inline const QString kOwnCableName = QStringLiteral("MivoAudio Mic");
    static inline const QString kFormerCableName = QStringLiteral("Mivo Voice Changer Mic");

    enum class Property { uid, name };

    explicit AudioDeviceList(QObject* parent = nullptr);
    ~AudioDeviceList() override;

    // Devices with at least one input / output channel, in the system's order.
    const QList<AudioDevice>& inputs() const { return inputs_; }
    const QList<AudioDevice>& outputs() const { return outputs_; }

    // Re-reads all devices and publishes inputs, then outputs.
    void refresh();

    // The virtual microphone, when the same record stands in both lists; own names win over a
    // BlackHole device.
    std::optional<AudioDevice> virtualCable() const;

    // Each reads the hardware layer afresh; callable from any thread.
    static std::optional<std::uint32_t> deviceID(const std::optional<QString>& uid);
    static std::optional<std::uint32_t> virtualCableID();
    static std::vector<std::uint32_t> physicalInputIDs();
    static bool isSpeaker(std::uint32_t device);
    // Makes a device the current device of a rendering engine's output node (from the
    // engine's next start). Throws VoiceEngineError.
    static void use(std::uint32_t device, AudioNode& node);
    // A text property of a device, or none when it cannot be read.
    static std::optional<QString> string(std::uint32_t device, Property property);

    static bool isOwnCableName(const QString& name);
    static bool isCableName(const QString& name);  // own names, or contains "BlackHole" in any case

signals:
    void inputsChanged();
    void outputsChanged();

private:
    static std::vector<std::uint32_t> deviceIDs();
    static std::uint32_t channelCount(std::uint32_t device, hal::Scope scope);
    static bool isAggregateUID(const QString& uid);

    QList<AudioDevice> inputs_;
    QList<AudioDevice> outputs_;
    std::shared_ptr<hal::AudioHardware> hardware_;
    hal::ListenerID listener_ = 0;
};
