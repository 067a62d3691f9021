/*
 * Opens a sound settings program by trying a list of commands until one starts. Callers reach it
 * through shared(), which returns the installed object; setShared() swaps that object.
 */
#include "SoundSettings.h"

#include "platform/core/UserDefaults.h"

#include <QProcess>
#include <QStandardPaths>

namespace {
std::shared_ptr<SoundSettings>& installed() {
    static std::shared_ptr<SoundSettings> settings = std::make_shared<DesktopSoundSettings>();
    return settings;
}
}  // namespace

SoundSettings& SoundSettings::shared() { return *installed(); }

void SoundSettings::setShared(std::shared_ptr<SoundSettings> settings) {
    // Null puts the desktop's own back. A reference taken from shared() earlier may dangle after a
    // swap.
    installed() = settings ? std::move(settings) : std::make_shared<DesktopSoundSettings>();
}

QList<QStringList> DesktopSoundSettings::candidates() {
    QList<QStringList> list;
    if (auto command = UserDefaults::standard().string(kCommandKey)) {
        // Splits on spaces but respects quotes, so a quoted program path may contain spaces. A
        // blank command gives no parts and is left out, because open() takes the first part of
        // every entry.
        const QStringList parts = QProcess::splitCommand(*command);
        if (!parts.isEmpty()) list << parts;
    }
    list << QStringList{"gnome-control-center", "sound"}
         << QStringList{"systemsettings", "kcm_pulseaudio"}
         << QStringList{"pavucontrol-qt"}
         << QStringList{"pavucontrol"};
    return list;
}

bool DesktopSoundSettings::open() {
    // A copy, because takeFirst() strips the program and leaves just its arguments.
    for (QStringList command : candidates()) {
        const QString program = QStandardPaths::findExecutable(command.takeFirst());
        if (program.isEmpty()) continue;
        // A program that is found but fails to start does not end the search; the next candidate
        // gets its turn.
        if (QProcess::startDetached(program, command)) return true;
    }
    return false;
}
