#pragma once

#include <QString>
#include <QStringList>

#include <memory>

// Opens the desktop's sound settings, where the user allows the microphone. The window only
// sees this interface, so tests never start a program.
class SoundSettings {
public:
    virtual ~SoundSettings() = default;
    // Starts the settings program and returns at once; false when none could be started.
    virtual bool open() = 0;

    // The one the window uses: the desktop's own unless a test installed another.
    static SoundSettings& shared();
    static void setShared(std::shared_ptr<SoundSettings> settings);
};

// Starts the command stored under "soundSettingsCommand" when there is one, else the first
// of the desktop sound panels found on the search path, else pavucontrol.
class DesktopSoundSettings : public SoundSettings {
public:
    static constexpr const char* kCommandKey = "soundSettingsCommand";
    bool open() override;
    // The commands tried, in order (program followed by its arguments).
    static QList<QStringList> candidates();
};
