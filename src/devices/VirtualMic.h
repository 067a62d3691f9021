#pragma once

#include "AdminRunner.h"

#include <QString>

#include <memory>
#include <optional>

// Installs, updates and removes the virtual microphone with one administrator command each:
// the bundle's PipeWire drop-in and PulseAudio fragment are copied into the system's sound-
// server configuration (owned by root, world-readable), the former program's files are
// removed, and the user's sound server is then restarted as the user so it loads the change.
// Static operations, no state; every operation blocks until the password dialog and the
// command are done and may be called from any thread (a worker, so a window stays live).
class VirtualMic {
public:
    VirtualMic() = delete;

    // Installed files, relative to the system root.
    static inline const QString kPipeWireFolder = QStringLiteral("etc/pipewire/pipewire.conf.d");
    static inline const QString kPulseFolder = QStringLiteral("etc/pulse/default.pa.d");
    static inline const QString kPipeWireFile = QStringLiteral("mivoaudio-mic.conf");
    static inline const QString kPulseFile = QStringLiteral("mivoaudio-mic.pa");
    static inline const QString kFormerPipeWireFile = QStringLiteral("mivo-voice-changer-mic.conf");
    static inline const QString kFormerPulseFile = QStringLiteral("mivo-voice-changer-mic.pa");
    // Appended to an installed file's name while its new copy is written.
    static inline const QString kPendingSuffix = QStringLiteral(".new");
    // The two drop-ins inside the bundle.
    static inline const QString kBundlePipeWire = QStringLiteral("pipewire/mivoaudio-mic.conf");
    static inline const QString kBundlePulse = QStringLiteral("pulse/mivoaudio-mic.pa");

    static inline const QString kMissingBundleMessage =
        QStringLiteral("This copy of the app doesn't include the virtual mic. Rebuild it with scripts/build.");
    static inline const QString kInstallPrompt = QStringLiteral(
        "MivoAudio wants to install its virtual microphone so call apps can hear your changed voice.");
    static inline const QString kRemovePrompt = QStringLiteral("MivoAudio wants to remove its virtual microphone.");
    static inline const QString kFailedMessage = QStringLiteral("The installer failed.");

    // The bundle folder "MivoAudioMic.driver" among the program's resources, looked up each
    // time; none when it is missing.
    static std::optional<QString> bundledDriver();

    // Both throw VoiceEngineError. A dismissed password dialog throws nothing and changes
    // nothing.
    static void install();
    static void uninstall();

    // Whether the current files are in place (both drop-ins under the system root).
    static bool isInstalled();
    // An installed file's absolute path under the system root.
    static QString systemPath(const QString& folder, const QString& file);

    // The commands as they are run (for tests and for the log of a failure).
    static QString installCommand(const QString& bundle);
    static QString uninstallCommand();
    static QString restartCommand();
    // The path as one shell word: in single quotes, each single quote written as '\''.
    static QString quoted(const QString& path);

    // Test seams. The system root the installed paths hang off (default "/"), and the runner
    // (default: PkexecRunner). Set them before any operation runs.
    static void setSystemRoot(const QString& root);
    static QString systemRoot();
    static void setRunner(std::shared_ptr<AdminRunner> runner);  // null: the default again
    static std::shared_ptr<AdminRunner> runner();

private:
    // Answers false when the dialog was dismissed; throws VoiceEngineError on any other failure.
    static bool runAsAdmin(const QString& command, const QString& prompt);
    // Restarts the user's sound server; a failed restart is left for the device wait to show.
    static void restartSoundServer();
};
