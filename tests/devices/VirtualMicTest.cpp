/*
 * Drives the virtual mic's install, uninstall and restart commands through real shells and checks
 * the files and recorded calls they leave behind. The fixture points the static VirtualMic
 * settings at a temporary root and a recording runner, and the tests then compare the drop-ins
 * under that root with the bundle they came from. A successful install or uninstall makes two
 * runner calls, the admin command first and the user's sound server restart second, so call counts
 * show how far an operation got. Quoting, prompt handling and the restart command are tested
 * without the fixture, by running the generated text in /bin/sh.
 */
#include "devices/DirectShellRunner.h"
#include "devices/ErrorMessage.h"
#include "devices/PkexecRunner.h"
#include "devices/VirtualMic.h"
#include "platform/core/AppResources.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

// The marker for a file that can't be opened keeps a missing file apart from an empty one; the
// restart test relies on it to recognise that nothing was logged.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Creates the parent folders as needed and replaces existing content. A failed ASSERT here returns
// from this helper only, so the calling test goes on with a recorded failure.
void write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
}

// Entries come back sorted by name, which the comparisons with fixed lists depend on. Hidden files
// are left out, and a missing folder gives an empty list.
QStringList entries(const QString& folder) { return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }

// Copies a folder tree (the bundle) to `to`.
void copyTree(const QString& from, const QString& to) {
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    // Only files are visited, so an empty folder is not recreated. With `from` = /b and a file
    // /b/x/y, the relative path x/y puts the copy at `to`/x/y.
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(file);
        QDir().mkpath(QFileInfo(target).path());
        // QFile::copy refuses to overwrite, so the target must not hold the file yet.
        ASSERT_TRUE(QFile::copy(file, target));
    }
}

// A stand-in for pkexec at `folder`/pkexec: a shell script with `body` (the arguments pkexec
// was given are "$@").
QString fakePkexec(const QString& folder, const QString& body) {
    // The path is the same on each call with the same folder, so a later body replaces the earlier
    // one.
    const QString path = folder + "/pkexec";
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    // Closing flushes the script and must come before it is run: Linux refuses to execute a file
    // that is still open for writing.
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// The real pkexec backend, except that the user's sound server is never restarted: user
// commands are only counted.
class PkexecWithoutRestart : public PkexecRunner {
public:
    using PkexecRunner::PkexecRunner;
    // Reports a started command with exit code 0, so the operation continues as after a successful
    // restart. The admin side stays inherited and really launches the given pkexec.
    Result runAsUser(const QString&) override {
        ++userCommands;
        Result ok;
        ok.started = true;
        ok.exitCode = 0;
        return ok;
    }
    int userCommands = 0;
};

}  // namespace

// Every test runs against a temporary system root with the direct shell runner; the real /etc
// and the real sound server are never touched.
class VirtualMicTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no test operates without a
    // temporary root. The search override is cleared before the bundle is looked up, because
    // `bundle` must be the source tree's own copy, the reference for later comparisons.
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path() + "/root";
        ASSERT_TRUE(QDir().mkpath(root));
        VirtualMic::setSystemRoot(root);
        // A new runner for each test starts the call list at zero. The fixture keeps its own
        // pointer to it in order to read the calls after an operation.
        runner = std::make_shared<DirectShellRunner>();
        VirtualMic::setRunner(runner);
        AppResources::setSearchFoldersOverride(std::nullopt);
        const auto found = VirtualMic::bundledDriver();
        ASSERT_TRUE(found) << "the source tree's bundle is not found";
        bundle = *found;
    }
    // The root, the runner and the search folders are static and outlive the fixture. googletest
    // calls this after a failed or skipped body too, so the next test does not inherit them.
    void TearDown() override {
        VirtualMic::setRunner(nullptr);
        VirtualMic::setSystemRoot("/");
        AppResources::setSearchFoldersOverride(std::nullopt);
    }

    // The paths are worked out on each call, so they follow a system root that a test changes
    // midway.
    QString pipewire() const { return VirtualMic::systemPath(VirtualMic::kPipeWireFolder, VirtualMic::kPipeWireFile); }
    QString pulse() const { return VirtualMic::systemPath(VirtualMic::kPulseFolder, VirtualMic::kPulseFile); }
    QString formerPipewire() const {
        return VirtualMic::systemPath(VirtualMic::kPipeWireFolder, VirtualMic::kFormerPipeWireFile);
    }
    QString formerPulse() const { return VirtualMic::systemPath(VirtualMic::kPulseFolder, VirtualMic::kFormerPulseFile); }

    // Both current files hold the bundle's drop-ins, owned by root and readable by everyone.
    void expectInstalledFrom(const QString& from) const {
        // `from` is the bundle expected to be the source, which need not be the one the search
        // folders currently lead to: after a failed update it is still the earlier, good bundle.
        EXPECT_EQ(readAll(pipewire()), readAll(from + "/" + VirtualMic::kBundlePipeWire));
        EXPECT_EQ(readAll(pulse()), readAll(from + "/" + VirtualMic::kBundlePulse));
        for (const QString& file : {pipewire(), pulse()}) {
            const QFileInfo info(file);
            EXPECT_EQ(info.ownerId(), 0u) << file.toStdString();
            // The mask picks three bits, of which only ReadOther may be set. Mode 0644 passes;
            // 0600 fails because others can't read, and 0664 fails because the group can write.
            EXPECT_EQ(info.permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::WriteGroup),
                      QFile::ReadOther)
                << file.toStdString();
        }
        EXPECT_TRUE(VirtualMic::isInstalled());
    }

    // Counts only calls made through the fixture's own runner; a test that sets another runner has
    // to count there.
    int userCommands() const {
        int n = 0;
        for (const auto& call : runner->calls()) n += call.asAdmin ? 0 : 1;
        return n;
    }

    // The system root and most test files lie below this folder, which is deleted with the
    // fixture, after TearDown.
    QTemporaryDir tmp{QDir::tempPath() + "/mivo-vmic-XXXXXX"};
    QString root;
    QString bundle;
    std::shared_ptr<DirectShellRunner> runner;
};

TEST(VirtualMicQuoting, EveryPathStaysOneShellWord) {
    // A quote inside the path closes the quoted text, adds an escaped quote and opens it again:
    // it's becomes 'it'\''s'.
    EXPECT_EQ(VirtualMic::quoted("/a b/it's"), "'/a b/it'\\''s'");
    const QStringList paths = {
        "/plain/path", "/with space/and  two", "/it's/a quote", "''", "/double\"quote",
        "/$(touch x)/`touch x`", "/$HOME/${PATH}", "/back\\slash", "/semi;colon|pipe&amp>redir<",
        "/new\nline", "/*glob?[a]", "-starts-with-dash", "",
    };
    for (const QString& path : paths) {
        QProcess sh;
        // Were a path split into words, printf would repeat its format and drop the spaces: "/with
        // space/and  two" would print as /withspace/andtwo. The second printf adds "|0", the count
        // of positional parameters, which shows that the command after the path was still parsed
        // as a command of its own.
        sh.start("/bin/sh", {"-c", "printf %s " + VirtualMic::quoted(path) + "; printf '|%s' \"$#\""});
        ASSERT_TRUE(sh.waitForFinished(10000));
        EXPECT_EQ(QString::fromUtf8(sh.readAllStandardOutput()), path + "|0") << path.toStdString();
    }
}

TEST_F(VirtualMicTest, InstallPutsBothDropInsInPlaceAndAnUpdateLeavesOneCopyOfEach) {
    if (getuid() != 0) GTEST_SKIP() << "the install command gives the files to root";
    // A former installation, an older copy of the current one and a file of somebody else.
    write(formerPipewire(), "former");
    write(formerPulse(), "former");
    write(pulse(), "older");
    write(VirtualMic::systemPath(VirtualMic::kPulseFolder, "other.pa"), "somebody else's");

    // The PulseAudio file is replaced here while the PipeWire file is new, so one run covers both
    // situations.
    VirtualMic::install();
    expectInstalledFrom(bundle);
    EXPECT_FALSE(QFileInfo::exists(formerPipewire()));
    EXPECT_FALSE(QFileInfo::exists(formerPulse()));
    const auto calls = runner->calls();
    // An ASSERT, because the lines below index both calls.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].asAdmin);
    EXPECT_EQ(calls[0].prompt, VirtualMic::kInstallPrompt);
    EXPECT_EQ(calls[0].command, VirtualMic::installCommand(bundle));
    EXPECT_FALSE(calls[1].asAdmin) << "the sound server is restarted as the user";
    EXPECT_EQ(calls[1].command, VirtualMic::restartCommand());

    // Installing over an identical installation must neither add copies nor skip the restart,
    // hence the two user commands counted at the end.
    VirtualMic::install();
    expectInstalledFrom(bundle);
    EXPECT_EQ(entries(VirtualMic::systemPath(VirtualMic::kPipeWireFolder, {})), QStringList{VirtualMic::kPipeWireFile});
    // The foreign other.pa stays: the cleanup may remove only the program's own files.
    EXPECT_EQ(entries(VirtualMic::systemPath(VirtualMic::kPulseFolder, {})),
              (QStringList{VirtualMic::kPulseFile, "other.pa"}));
    EXPECT_EQ(userCommands(), 2);
}

TEST_F(VirtualMicTest, AnUpdateWhoseCopyFailsKeepsTheInstalledVirtualMic) {
    if (getuid() != 0) GTEST_SKIP() << "the install command gives the files to root";
    // An installation of the former program beside a current one, and a newer bundle that
    // misses one of its drop-ins.
    VirtualMic::install();
    write(formerPipewire(), "former");
    write(formerPulse(), "former");
    struct Case {
        const char* what;
        QString missing;
    } cases[] = {
        {"PulseAudio file missing", VirtualMic::kBundlePulse},
        {"PipeWire file missing", VirtualMic::kBundlePipeWire},
    };
    // Both cases share one system root. The second is meaningful only because the first must leave
    // everything as it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir resources;
        const QString broken = resources.path() + "/MivoAudioMic.driver";
        copyTree(bundle, broken);
        ASSERT_TRUE(QFile::remove(broken + "/" + c.missing));
        // The override replaces the search folders, so install() finds the incomplete bundle and
        // not the source tree's.
        AppResources::setSearchFoldersOverride(QStringList{resources.path()});

        EXPECT_NE(messageOf([] { VirtualMic::install(); }), "") << "the failed copy is reported";
        expectInstalledFrom(bundle);
        EXPECT_EQ(readAll(formerPipewire()), "former") << "nothing is removed before the new copy is good";
        EXPECT_EQ(readAll(formerPulse()), "former");
        // Hidden entries are included so that a temporary copy with a dot name would show up too.
        const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden;
        EXPECT_EQ(QDir(VirtualMic::systemPath(VirtualMic::kPipeWireFolder, {})).entryList(all),
                  (QStringList{VirtualMic::kFormerPipeWireFile, VirtualMic::kPipeWireFile}))
            << "no half-written copy is left";
        EXPECT_EQ(QDir(VirtualMic::systemPath(VirtualMic::kPulseFolder, {})).entryList(all),
                  (QStringList{VirtualMic::kFormerPulseFile, VirtualMic::kPulseFile}));
    }
    EXPECT_EQ(userCommands(), 1) << "only the good installation restarts the sound server";
}

TEST_F(VirtualMicTest, UninstallRemovesCurrentAndFormerFilesAndMissingFilesDoNotFail) {
    if (getuid() != 0) GTEST_SKIP() << "the install command gives the files to root";
    VirtualMic::install();
    write(formerPipewire(), "former");
    write(formerPulse(), "former");
    VirtualMic::uninstall();
    // The former files were written after the install, so it is the uninstall itself that has to
    // remove them.
    for (const QString& file : {pipewire(), pulse(), formerPipewire(), formerPulse()})
        EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
    EXPECT_FALSE(VirtualMic::isInstalled());
    // Install recorded calls 0 and 1, so index 2 is the admin call of the uninstall.
    EXPECT_EQ(runner->calls().at(2).prompt, VirtualMic::kRemovePrompt);

    // Nothing installed at all, not even the folders.
    QDir(root + "/etc").removeRecursively();
    EXPECT_EQ(messageOf([] { VirtualMic::uninstall(); }), "");
    // One install and two uninstalls; the uninstall that found nothing to remove restarts the
    // server as well.
    EXPECT_EQ(userCommands(), 3);
}

TEST_F(VirtualMicTest, HostileBundleAndRootPathsStayOneShellWord) {
    if (getuid() != 0) GTEST_SKIP() << "the install command gives the files to root";
    // Contains both kinds of quotes, two forms of command substitution and a trailing space. If
    // any shell expanded it, `touch x` would leave a file named x as evidence.
    const QString hostile = "it's \"q\" $(touch x) `touch x` ";
    const QString resources = tmp.path() + "/" + hostile + "/res";
    copyTree(bundle, resources + "/MivoAudioMic.driver");
    // A bundle checked out with a private umask still installs world-readable files.
    for (const QString& file : {VirtualMic::kBundlePipeWire, VirtualMic::kBundlePulse})
        QFile::setPermissions(resources + "/MivoAudioMic.driver/" + file, QFile::ReadOwner | QFile::WriteOwner);
    AppResources::setSearchFoldersOverride(QStringList{resources});
    // This root is not created here, so the install command has to make the whole path itself.
    const QString hostileRoot = tmp.path() + "/root " + hostile;
    VirtualMic::setSystemRoot(hostileRoot);
    // A relative `touch x` would write to the current folder. Moving that below tmp lets the scan
    // at the end find the file.
    const QString cwd = tmp.path() + "/cwd";
    QDir().mkpath(cwd);
    const QString before = QDir::currentPath();
    QDir::setCurrent(cwd);

    EXPECT_EQ(VirtualMic::bundledDriver(), resources + "/MivoAudioMic.driver");
    EXPECT_EQ(messageOf([] { VirtualMic::install(); }), "");
    expectInstalledFrom(resources + "/MivoAudioMic.driver");
    EXPECT_TRUE(pipewire().startsWith(hostileRoot));
    EXPECT_EQ(messageOf([] { VirtualMic::uninstall(); }), "");
    EXPECT_FALSE(QFileInfo::exists(pulse()));
    // The current folder belongs to the whole process. The checks since the change are EXPECTs,
    // which do not return early, so this line is reached even when they fail.
    QDir::setCurrent(before);

    QDirIterator it(tmp.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) EXPECT_NE(QFileInfo(it.next()).fileName(), "x") << it.filePath().toStdString();
    // Covers the folder the test was started from, which the scan of tmp does not reach.
    EXPECT_FALSE(QFileInfo::exists(before + "/x"));
}

TEST_F(VirtualMicTest, AMissingBundleFailsWithTheBuildMessageAndRunsNothing) {
    QTemporaryDir empty;
    // Two near misses: a similar name without the extension, and the exact name as a plain file.
    // Neither may count as the bundle.
    write(empty.path() + "/MivoAudioMic", "no extension");
    write(empty.path() + "/MivoAudioMic.driver", "a file, not the bundle folder");
    AppResources::setSearchFoldersOverride(QStringList{empty.path()});
    EXPECT_FALSE(VirtualMic::bundledDriver());
    EXPECT_EQ(messageOf([] { VirtualMic::install(); }),
              "This copy of the app doesn't include the virtual mic. Rebuild it with scripts/build.");
    // The bundle is looked up before the runner is used, so the user is not asked for a password
    // in vain.
    EXPECT_TRUE(runner->calls().empty());
    // Removing needs no bundle.
    EXPECT_EQ(messageOf([] { VirtualMic::uninstall(); }), "");
    EXPECT_EQ(runner->calls().size(), 2u);
}

TEST_F(VirtualMicTest, AReadOnlySystemRootStopsTheChainAndTheErrorReachesTheCaller) {
    const QString pipewireFolder = VirtualMic::systemPath(VirtualMic::kPipeWireFolder, {});
    const QString pulseFolder = VirtualMic::systemPath(VirtualMic::kPulseFolder, {});
    // Both folders must exist beforehand: the first so that it can be locked, the second so that a
    // wrongly continued chain could write there and be noticed.
    ASSERT_TRUE(QDir().mkpath(pipewireFolder) && QDir().mkpath(pulseFolder));
    // Only the first target is read-only: the chain must stop there, before the second copy.
    // Root ignores permission bits; an immutable folder stops root too.
    auto lock = [&](bool on) {
        if (getuid() == 0)
            QProcess::execute("chattr", {on ? "+i" : "-i", pipewireFolder});
        else
            QFile::setPermissions(pipewireFolder, on ? QFile::ReadOwner | QFile::ExeOwner
                                                     : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    // The pointer below serves as a scope guard. The address of `lock` is only a non-null value,
    // since unique_ptr skips its deleter for null; the deleter unlocks the folder on every return,
    // the skip included, before the fixture deletes tmp.
    lock(true);
    // Unlocked whatever happens, or the temporary folder could not be removed.
    const std::unique_ptr<void, std::function<void(void*)>> unlock(&lock, [&](void*) { lock(false); });
    // A probe that opens means the lock had no effect, for instance where the immutable flag is
    // not supported. The install would then succeed and the checks below would prove nothing.
    if (QFile(pipewireFolder + "/probe").open(QIODevice::WriteOnly))
        GTEST_SKIP() << "this file system cannot make a folder read-only for root";
    const QString message = messageOf([] { VirtualMic::install(); });

    EXPECT_FALSE(message.isEmpty()) << "a failed copy was reported as success";
    EXPECT_NE(message, VirtualMic::kFailedMessage) << "the command's own error text is the message";
    // Naming the PipeWire file shows that the chain failed at its first target.
    EXPECT_TRUE(message.contains(VirtualMic::kPipeWireFile)) << message.toStdString();
    EXPECT_FALSE(VirtualMic::isInstalled());
    EXPECT_TRUE(entries(pipewireFolder).isEmpty() && entries(pulseFolder).isEmpty());
    EXPECT_EQ(userCommands(), 0) << "nothing changed, so the sound server is not restarted";
}

// The pkexec backend with a stand-in for pkexec, through the whole operation.
TEST_F(VirtualMicTest, PkexecOutcomesBecomeTheInstallersResults) {
    if (getuid() != 0) GTEST_SKIP() << "the install command gives the files to root";
    struct Case {
        const char* name;
        QString body;
        QString message;  // empty: no error
        bool changes;     // the command ran and the sound server is restarted
    };
    const QString argvFile = tmp.path() + "/argv";
    // The first body stores its arguments separated by NUL, as the command itself contains line
    // breaks, and then executes them, so the installation really happens. Exit code 126 gives no
    // error yet changes nothing. For a refusal, the message is the error output without its final
    // newline but with the blank line inside; with no output, the general message is used.
    const std::vector<Case> cases = {
        {"the command runs", "printf '%s\\0' \"$@\" > " + VirtualMic::quoted(argvFile) + "; exec \"$@\"", "", true},
        {"the dialog was dismissed", "exit 126", "", false},
        {"refused with a message",
         "echo 'Error executing command as another user: Not authorized' >&2; echo >&2; "
         "echo 'This incident has been reported.' >&2; exit 127",
         "Error executing command as another user: Not authorized\n\nThis incident has been reported.", false},
        {"failed without a word", "exit 127", "The installer failed.", false},
        {"killed", "kill -9 $$", "The installer failed.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with just a former PulseAudio file. It disappears only if the admin
        // command ran, so its presence is the opposite of `changes`.
        QDir(root + "/etc").removeRecursively();
        write(formerPulse(), "former");
        auto pkexec = std::make_shared<PkexecWithoutRestart>(fakePkexec(tmp.path(), c.body));
        VirtualMic::setRunner(pkexec);
        EXPECT_EQ(messageOf([] { VirtualMic::install(); }), c.message);
        EXPECT_EQ(VirtualMic::isInstalled(), c.changes);
        EXPECT_EQ(QFileInfo::exists(formerPulse()), !c.changes);
        EXPECT_EQ(pkexec->userCommands, c.changes ? 1 : 0);
    }

    // pkexec was asked to run the shell with the prompt as the command's first line.
    const QList<QByteArray> argv = readAll(argvFile).split('\0');
    // The text ends with a NUL, so splitting three arguments yields four pieces, the last one
    // empty. Only the first case writes this file, so the later ones leave it intact.
    ASSERT_GE(argv.size(), 3);
    // "$@" excludes the script's own name, so index 0 is the first argument given to pkexec.
    EXPECT_EQ(argv[0], "/bin/sh");
    EXPECT_EQ(argv[1], "-c");
    EXPECT_EQ(QString::fromUtf8(argv[2]),
              "# " + VirtualMic::kInstallPrompt + "\n" + VirtualMic::installCommand(bundle));
}

TEST_F(VirtualMicTest, AMissingPkexecIsAClearFailure) {
    VirtualMic::setRunner(std::make_shared<PkexecRunner>(tmp.path() + "/no-such-pkexec"));
    // Nothing can be launched here, so the test changes no files and needs no root rights.
    for (auto operation : {&VirtualMic::install, &VirtualMic::uninstall}) {
        const QString message = messageOf(operation);
        EXPECT_TRUE(message.contains("pkexec")) << message.toStdString();
    }
}

TEST(PkexecRunnerScript, APromptCannotAddCommands) {
    // If a line break survived, the text after it would leave the comment line and run, printing
    // "injected" or "more" beside the expected "ok".
    const QString script = PkexecRunner::adminScript("printf ok", "Prompt\nprintf injected\r\nprintf more");
    QProcess sh;
    sh.start("/bin/sh", {"-c", script});
    ASSERT_TRUE(sh.waitForFinished(10000));
    EXPECT_EQ(QString::fromUtf8(sh.readAllStandardOutput()), "ok");
    EXPECT_TRUE(script.startsWith("# Prompt printf injected"));
}

// The calls panel runs the installer off the main thread.
TEST_F(VirtualMicTest, InstallAndUninstallRunOnAWorkerThread) {
    if (getuid() != 0) GTEST_SKIP() << "the install command gives the files to root";
    QString installMessage, uninstallMessage;
    bool installedThere = false;
    // The errors are caught inside the thread, since an exception leaving a std::thread ends the
    // process. The results go into locals that are read only after join(), so they need no lock.
    std::thread worker([&] {
        installMessage = messageOf([] { VirtualMic::install(); });
        installedThere = VirtualMic::isInstalled();
        uninstallMessage = messageOf([] { VirtualMic::uninstall(); });
    });
    worker.join();
    EXPECT_EQ(installMessage, "");
    EXPECT_TRUE(installedThere);
    EXPECT_EQ(uninstallMessage, "");
    EXPECT_FALSE(VirtualMic::isInstalled());
}

// The restart as the user, with stand-ins for systemctl and pulseaudio that only log what
// they were asked: which server is restarted, and how.
TEST(VirtualMicRestart, TheUsersOwnSoundServerIsRestarted) {
    struct Case {
        const char* name;
        QString activeUnits;  // what `systemctl --user is-active` confirms
        bool pulseRuns;       // what `pulseaudio --check` answers
        QStringList restarts;
    };
    // The expected lists name only the units that are active. In the user unit case `pulseaudio
    // --check` would succeed too, yet only systemctl may be used; the direct kill and start are
    // for a server without an active unit.
    const std::vector<Case> cases = {
        {"PipeWire with its session manager", "pipewire.service pipewire-pulse.service wireplumber.service", false,
         {"systemctl --user restart pipewire.service pipewire-pulse.service wireplumber.service"}},
        {"PipeWire with the older session manager", "pipewire.service pipewire-media-session.service", false,
         {"systemctl --user restart pipewire.service pipewire-media-session.service"}},
        {"PulseAudio as a user unit", "pulseaudio.service", true, {"systemctl --user restart pulseaudio.service"}},
        {"PulseAudio of the session", "", true, {"pulseaudio --kill", "pulseaudio --start"}},
        {"no sound server", "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case means an empty log and no leftover marker of a running server.
        QTemporaryDir bin;
        const QString log = bin.path() + "/log";
        const QString q = VirtualMic::quoted(log);
        auto stub = [&](const QString& name, const QString& body) {
            QFile f(bin.path() + "/" + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
            f.close();
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        };
        // A query has is-active as its third word and the unit as its fourth; it exits with 0 for
        // a listed unit and 3 otherwise, and is not logged. In a restart the third word is a unit
        // name, so the call falls through to the log.
        stub("systemctl", "case \"$3\" in is-active) for u in " + c.activeUnits +
                              "; do [ \"$u\" = \"$4\" ] && exit 0; done; exit 3;; esac\n"
                              "echo \"systemctl $*\" >> " + q);
        const QString running = VirtualMic::quoted(bin.path() + "/running");
        // Opening for writing creates the file, and its existence stands for a running daemon:
        // --check succeeds while it exists and --kill removes it, so a later --check finds the
        // server gone.
        if (c.pulseRuns) QFile(bin.path() + "/running").open(QIODevice::WriteOnly);
        stub("pulseaudio", "case \"$1\" in --check) [ -e " + running + " ];; --kill) echo \"pulseaudio $*\" >> " + q +
                               "; rm -f " + running + ";; *) echo \"pulseaudio $*\" >> " + q + ";; esac");
        QProcess sh;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", bin.path() + ":/usr/bin:/bin");
        sh.setProcessEnvironment(env);
        sh.start("/bin/sh", {"-c", VirtualMic::restartCommand()});
        ASSERT_TRUE(sh.waitForFinished(20000));
        EXPECT_EQ(sh.exitCode(), 0) << sh.readAllStandardError().toStdString();
        const QString logged = QString::fromUtf8(readAll(log));
        // No log means nothing was restarted. Otherwise the final newline is trimmed, as it would
        // add an empty entry: "pulseaudio --kill\npulseaudio --start\n" becomes two entries, whose
        // order is compared as well.
        EXPECT_EQ(logged == "<missing>" ? QStringList{} : logged.trimmed().split('\n'), c.restarts);
    }
}
