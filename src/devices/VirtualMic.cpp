/*
 * Builds the shell commands that install, remove and reload the virtual microphone, and runs them
 * through a replaceable runner. Install and uninstall each run one administrator command and, only
 * when it succeeded, restart the sound server as the user. Paths are resolved under the system
 * root and quoted before they enter a command. The root and the runner are the only shared state;
 * one mutex guards both and is released before a command runs.
 */
#include "VirtualMic.h"

#include "PkexecRunner.h"
#include "platform/core/VoiceEngineError.h"
#include "platform/core/AppResources.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>

namespace {

struct Seams {
    std::mutex lock;
    QString root = QStringLiteral("/");
    std::shared_ptr<AdminRunner> runner;
};

// Built on first use, which C++ makes thread-safe, so it doesn't depend on the order in which
// other statics are initialised.
Seams& seams() {
    static Seams s;
    return s;
}

const QString kNoPkexecMessage = QStringLiteral(
    "The password dialog couldn't be opened because pkexec isn't installed. Install pkexec "
    "(polkit) and try again.");

}  // namespace

// A plain file of that name counts as missing. The folder's contents aren't checked here; an
// absent drop-in shows up later as a failed cp.
std::optional<QString> VirtualMic::bundledDriver() {
    const auto path = AppResources::path(QStringLiteral("MivoAudioMic"), QStringLiteral("driver"));
    if (!path || !QFileInfo(*path).isDir()) return std::nullopt;
    return path;
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it's
// becomes 'it'\''s'.
QString VirtualMic::quoted(const QString& path) {
    QString inner = path;
    inner.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

// An empty file gives the folder itself. With root "/" the joined "//etc/pulse/default.pa.d" is
// cleaned to "/etc/pulse/default.pa.d". Takes the seams lock through systemRoot, so it must not be
// called with that lock held.
QString VirtualMic::systemPath(const QString& folder, const QString& file) {
    const QString root = QFileInfo(systemRoot()).absoluteFilePath();
    return QDir::cleanPath(root + QLatin1Char('/') + folder + (file.isEmpty() ? QString() : QLatin1Char('/') + file));
}

namespace {
// Every installed file, current and former, quoted, for one `rm -rf`.
QString allInstalledFiles() {
    return VirtualMic::quoted(VirtualMic::systemPath(VirtualMic::kPipeWireFolder, VirtualMic::kPipeWireFile)) + ' ' +
           VirtualMic::quoted(VirtualMic::systemPath(VirtualMic::kPipeWireFolder, VirtualMic::kFormerPipeWireFile)) + ' ' +
           VirtualMic::quoted(VirtualMic::systemPath(VirtualMic::kPulseFolder, VirtualMic::kPulseFile)) + ' ' +
           VirtualMic::quoted(VirtualMic::systemPath(VirtualMic::kPulseFolder, VirtualMic::kFormerPulseFile));
}
}  // namespace

QString VirtualMic::installCommand(const QString& bundle) {
    // The new copies go to temporary names beside the installed files (names neither server
    // loads) and replace them only once both are complete, so a failed update leaves the
    // installation as it was; the former program's files go last.
    const QString bundleDir = QFileInfo(bundle).absoluteFilePath();
    const QString pipewire = quoted(systemPath(kPipeWireFolder, kPipeWireFile));
    const QString pulse = quoted(systemPath(kPulseFolder, kPulseFile));
    const QString newPipewire = quoted(systemPath(kPipeWireFolder, kPipeWireFile + kPendingSuffix));
    const QString newPulse = quoted(systemPath(kPulseFolder, kPulseFile + kPendingSuffix));
    // In the shell && and || bind equally from left to right, so a failure of either cp, chown or
    // chmod reaches the rm. The exit 1 after it is essential: without it the group would end with
    // rm's success and the mv steps would run. A failed mkdir skips the group and everything after
    // it.
    return QStringLiteral("mkdir -p ") + quoted(systemPath(kPipeWireFolder, {})) + ' ' +
           quoted(systemPath(kPulseFolder, {})) + QStringLiteral(" && { ") +
           QStringLiteral("cp ") + quoted(bundleDir + '/' + kBundlePipeWire) + ' ' + newPipewire +
           QStringLiteral(" && cp ") + quoted(bundleDir + '/' + kBundlePulse) + ' ' + newPulse +
           QStringLiteral(" && chown root:root ") + newPipewire + ' ' + newPulse +
           QStringLiteral(" && chmod 644 ") + newPipewire + ' ' + newPulse +
           QStringLiteral(" || { rm -f ") + newPipewire + ' ' + newPulse + QStringLiteral("; exit 1; }; }") +
           QStringLiteral(" && mv -f ") + newPipewire + ' ' + pipewire +
           QStringLiteral(" && mv -f ") + newPulse + ' ' + pulse +
           QStringLiteral(" && rm -rf ") +
           quoted(systemPath(kPipeWireFolder, kFormerPipeWireFile)) + ' ' +
           quoted(systemPath(kPulseFolder, kFormerPulseFile));
}

// With -f a missing file is no error, so removing twice, or removing only a former installation,
// succeeds as well.
QString VirtualMic::uninstallCommand() { return QStringLiteral("rm -rf ") + allInstalledFiles(); }

// Only active units are collected, so nothing the user has stopped gets started. $units stays
// unquoted so that it splits into one argument per unit. The wait for the daemon ends after 50
// sleeps of 0.1 s, about five seconds, and the start is then tried regardless. When no server is
// found the command does nothing.
QString VirtualMic::restartCommand() {
    // PipeWire with its PulseAudio server and session manager when the user's service manager
    // runs them; else a PulseAudio unit; else a PulseAudio daemon of the session, which is
    // stopped and, once gone, started again.
    return QStringLiteral(
        "units=; "
        "for u in pipewire.service pipewire-pulse.service wireplumber.service pipewire-media-session.service; do "
        "systemctl --user --quiet is-active \"$u\" 2>/dev/null && units=\"$units $u\"; "
        "done; "
        "if [ -n \"$units\" ]; then systemctl --user restart $units; "
        "elif systemctl --user --quiet is-active pulseaudio.service 2>/dev/null; then "
        "systemctl --user restart pulseaudio.service; "
        "elif pulseaudio --check 2>/dev/null; then "
        "pulseaudio --kill; "
        "i=0; while pulseaudio --check 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done; "
        "pulseaudio --start; "
        "fi");
}

void VirtualMic::install() {
    const auto bundle = bundledDriver();
    if (!bundle) throw VoiceEngineError(kMissingBundleMessage);
    if (runAsAdmin(installCommand(*bundle), kInstallPrompt)) restartSoundServer();
}

void VirtualMic::uninstall() {
    if (runAsAdmin(uninstallCommand(), kRemovePrompt)) restartSoundServer();
}

// One file alone isn't enough, and the former program's files don't count.
bool VirtualMic::isInstalled() {
    return QFileInfo::exists(systemPath(kPipeWireFolder, kPipeWireFile)) &&
           QFileInfo::exists(systemPath(kPulseFolder, kPulseFile));
}

bool VirtualMic::runAsAdmin(const QString& command, const QString& prompt) {
    const AdminRunner::Result result = runner()->runAsAdmin(command, prompt);
    // Tested before the exit code, which describes a command only if one was started.
    if (!result.started) throw VoiceEngineError(kNoPkexecMessage);
    if (result.exitCode == 0) return true;
    // pkexec's answer to a dismissed password dialog: nothing ran.
    if (result.exitCode == 126) return false;
    // A failed copy arrives here as exit code 1, usually with the tool's own error text to show.
    throw VoiceEngineError(result.standardError.isEmpty() ? kFailedMessage : result.standardError);
}

// The result is dropped, so a failed restart doesn't make a finished install or uninstall throw.
void VirtualMic::restartSoundServer() { runner()->runAsUser(restartCommand()); }

void VirtualMic::setSystemRoot(const QString& root) {
    std::lock_guard guard(seams().lock);
    seams().root = root.isEmpty() ? QStringLiteral("/") : root;
}

QString VirtualMic::systemRoot() {
    std::lock_guard guard(seams().lock);
    return seams().root;
}

void VirtualMic::setRunner(std::shared_ptr<AdminRunner> runner) {
    std::lock_guard guard(seams().lock);
    seams().runner = std::move(runner);
}

// Returns a shared reference, so the runner outlives a setRunner call made while its command is
// still going, and the lock isn't held for that time.
std::shared_ptr<AdminRunner> VirtualMic::runner() {
    std::lock_guard guard(seams().lock);
    if (!seams().runner) seams().runner = std::make_shared<PkexecRunner>();
    return seams().runner;
}
