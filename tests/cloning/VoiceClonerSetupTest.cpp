/*
 * Runs the voice cloning set-up with real child processes: git clones a repository made on the
 * spot, and a small shell script plays uv and links the system Python as the lab's interpreter.
 * The fixture hands VoiceCloner a private tool folder as its search path, while repository and
 * revision travel through UserDefaults, so a test sets them before it calls install. Results are
 * read from state, status and errorMessage and from the checkout on disk. Search path, defaults,
 * support folder and environment belong to the whole process, so these tests cannot share one
 * process in parallel.
 */
#include "ClonerHarness.h"

#include "cloning/VoiceCloner.h"
#include "platform/core/UserDefaults.h"
#include "TestHome.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace clonertest;

namespace {

// A uv that builds nothing but the environment's interpreter, as a link to the system Python.
const QByteArray kStubUv = R"(#!/bin/sh
echo "Resolved 42 packages"
mkdir -p .venv/bin
ln -sf /usr/bin/python3 .venv/bin/python
echo "Installed 42 packages"
)";

// Runs the real git to its end and returns its output trimmed, so a commit printed by rev-parse
// compares equal without its newline. A nonzero exit is recorded as a test failure but does not
// stop the caller, which goes on with whatever was printed.
QString git(const QString& folder, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(folder);
    // Git takes -c only before the subcommand, so these options stand ahead of args. They supply
    // an author, without which a commit fails on a machine that has no git configuration.
    p.start("git", QStringList{"-c", "user.name=Test", "-c", "user.email=test@example.com",
                               "-c", "init.defaultBranch=main"} +
                       args);
    p.waitForFinished(30000);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

class SetupTest : public ::testing::Test {
protected:
    // The support folder lies outside dir and survives a test. An interpreter left there would
    // make the next cloner start as ready, and install would then do nothing.
    void SetUp() override {
        TestHome::resetDefaults();
        QDir(VoiceCloner::supportDirectory()).removeRecursively();
        tools = QDir(dir.path()).filePath("bin");
        QDir().mkpath(tools);
        link("git");
        link("ffmpeg");
        writeFile(QDir(tools).filePath("uv"), kStubUv, true);
        // The override is static: it applies to every cloner made afterwards, not to one object.
        VoiceCloner::setSearchPathOverride(tools);
    }
    // dir is deleted together with the fixture, so an override or a repository path left behind
    // would point the next test at folders that are gone.
    void TearDown() override {
        VoiceCloner::setSearchPathOverride({});
        TestHome::resetDefaults();
    }

    // QFile::link does not replace an existing name, so a caller that swaps a tool removes the old
    // entry first. The assertion leaves this helper only; the test itself runs on.
    void link(const QString& tool) {
        ASSERT_TRUE(QFile::link("/usr/bin/" + tool, QDir(tools).filePath(tool)));
    }

    // A git repository holding one file; returns the commit.
    QString makeRepository(const QString& content) {
        repo = QDir(dir.path()).filePath("lab-origin");
        QDir().mkpath(repo);
        // A second call finds .git and adds a commit to the same history. The test that moves from
        // "first" to "second" relies on this, since both commits must belong to one origin. The
        // content has to differ between calls, because git refuses a commit without changes.
        if (!QDir(repo + "/.git").exists()) git(repo, {"init", "--quiet"});
        writeFile(repo + "/pyproject.toml", content.toUtf8());
        git(repo, {"add", "pyproject.toml"});
        git(repo, {"commit", "--quiet", "-m", "lab"});
        return git(repo, {"rev-parse", "HEAD"});
    }

    // Needs makeRepository first, as repo is empty until then. The revision may be a commit or a
    // name such as origin/HEAD.
    void useRepository(const QString& revision) {
        UserDefaults::standard().setString("voiceLabRepository", repo);
        UserDefaults::standard().setString("voiceLabRevision", revision);
    }

    // Installs and waits for the set-up to end.
    void install(VoiceCloner& cloner) {
        // install returns while its children still run, and their results arrive through the event
        // loop that spinUntil keeps turning. A set-up refused at once never enters installing, so
        // the wait ends immediately.
        cloner.install();
        ASSERT_TRUE(spinUntil([&] { return cloner.state() != VoiceCloner::State::installing; }, 60000));
    }

    QTemporaryDir dir;
    QString tools;
    QString repo;
};

TEST_F(SetupTest, ClonesTheRepositoryChecksOutTheRevisionAndBecomesReady) {
    const QString first = makeRepository("first");
    useRepository(first);
    VoiceCloner cloner;
    ASSERT_EQ(cloner.state(), VoiceCloner::State::notInstalled);
    QStringList statuses;
    QObject::connect(&cloner, &VoiceCloner::statusChanged, [&] { statuses << cloner.status(); });

    install(cloner);
    EXPECT_EQ(cloner.state(), VoiceCloner::State::ready);
    EXPECT_EQ(cloner.errorMessage(), std::nullopt);
    EXPECT_EQ(cloner.status(),
              "Installed. The voice model (~3.5 GB) downloads the first time you generate.");
    // value(0) gives an empty string when no status was heard, so that case fails as a plain
    // mismatch instead of reading past the list.
    EXPECT_EQ(statuses.value(0), "Downloading local-voice-cloning-lab…");
    EXPECT_TRUE(statuses.contains("Installing the speech runtime (a few minutes)…"));
    // This is the last line the stub uv prints, which shows that the output of a child is passed
    // on as status.
    EXPECT_TRUE(statuses.contains("Installed 42 packages"));
    const QString lab = VoiceCloner::labDirectory();
    EXPECT_EQ(readFile(lab + "/pyproject.toml"), "first");
    EXPECT_EQ(git(lab, {"rev-parse", "HEAD"}), first);

    // Installing again changes nothing while ready.
    cloner.install();
    EXPECT_EQ(cloner.state(), VoiceCloner::State::ready);
}

TEST_F(SetupTest, AnExistingCheckoutIsFetchedAndSwitchedAlsoWhenTheFetchFails) {
    const QString first = makeRepository("first");
    useRepository(first);
    {
        VoiceCloner cloner;
        install(cloner);
        ASSERT_EQ(cloner.state(), VoiceCloner::State::ready);
    }
    const QString lab = VoiceCloner::labDirectory();
    // The commit is made after the lab was cloned, so the lab does not hold it yet and the
    // checkout can only succeed after a fetch.
    const QString second = makeRepository("second");
    useRepository(second);
    // Taking away .venv alone removes the interpreter but keeps the git checkout. The next cloner
    // therefore starts as notInstalled and meets an existing repository.
    QDir(lab + "/.venv").removeRecursively();
    {
        VoiceCloner cloner;
        ASSERT_EQ(cloner.state(), VoiceCloner::State::notInstalled);
        install(cloner);
        EXPECT_EQ(cloner.state(), VoiceCloner::State::ready) << cloner.errorMessage().value_or("").toStdString();
        EXPECT_EQ(git(lab, {"rev-parse", "HEAD"}), second);
        EXPECT_EQ(readFile(lab + "/pyproject.toml"), "second");
    }
    // Unreachable origin: the fetch fails, the checkout of a known revision still works.
    git(lab, {"remote", "set-url", "origin", QDir(dir.path()).filePath("gone")});
    // The first commit is already in the lab's history, so it can be checked out without the
    // origin.
    useRepository(first);
    QDir(lab + "/.venv").removeRecursively();
    {
        VoiceCloner cloner;
        install(cloner);
        EXPECT_EQ(cloner.state(), VoiceCloner::State::ready) << cloner.errorMessage().value_or("").toStdString();
        EXPECT_EQ(git(lab, {"rev-parse", "HEAD"}), first);
    }
}

TEST_F(SetupTest, FailuresEndNotInstalledWithTheLastLine) {
    struct Row {
        const char* name;
        QByteArray uv;   // the stub uv's script
        QByteArray git;  // a stub git's script, or empty for the real one
        QString message;
    };
    // The expected text is a fixed start plus the last status line. In the first row uv exits with
    // 0, yet no interpreter exists, so the exit code alone does not count as success. In the third
    // git prints nothing, which leaves the set-up's own "Downloading" line as the last one.
    const Row rows[] = {
        {"success without an interpreter", "#!/bin/sh\necho 'Nothing to do'\n", "",
         "Installing voice cloning failed: Nothing to do"},
        {"the failing command's error", "#!/bin/sh\necho 'error: no network' >&2\nexit 2\n", "",
         "Installing voice cloning failed: error: no network"},
        {"a script that prints nothing and fails", kStubUv, "#!/bin/sh\nexit 1\n",
         "Installing voice cloning failed: Downloading local-voice-cloning-lab…"},
    };
    makeRepository("lab");
    // origin/HEAD follows the default branch of the cloned repository, so the commit returned
    // above is not needed.
    useRepository("origin/HEAD");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this a later row would start from the checkout of the row before it and not from
        // a clone.
        QDir(VoiceCloner::supportDirectory()).removeRecursively();
        writeFile(QDir(tools).filePath("uv"), row.uv, true);
        // The entry may be a link to the system's git. Writing a stub through that link would aim
        // at the real program, and link() would fail on a name already taken.
        QFile::remove(QDir(tools).filePath("git"));
        if (row.git.isEmpty()) link("git");
        else writeFile(QDir(tools).filePath("git"), row.git, true);

        VoiceCloner cloner;
        install(cloner);
        EXPECT_EQ(cloner.state(), VoiceCloner::State::notInstalled);
        EXPECT_EQ(cloner.errorMessage(), std::optional<QString>(row.message));
        EXPECT_EQ("Installing voice cloning failed: " + cloner.status(), row.message);
    }
}

// Without a network the alert says so in plain words first, then what the tool printed last.
TEST_F(SetupTest, ADownloadWithoutANetworkSaysItNeedsAnInternetConnection) {
    // Both offline rows share this text, and each adds the tool's last line after "Details: ".
    const QString plain =
        "Installing voice cloning failed: the set-up downloads the speech runtime, which needs an internet "
        "connection, and no server could be reached. Connect to the internet and press Set Up Voice Cloning "
        "again.\n\nDetails: ";
    struct Row {
        const char* name;
        QByteArray uv;
        QByteArray git;  // empty: the real one
        QString message;
    };
    // In the first row uv prints four lines; the last one is kept, without its two leading spaces.
    // In the second git fails before uv has its turn, so the working stub uv changes nothing.
    const Row rows[] = {
        {"uv cannot look up the package index",
         "#!/bin/sh\n"
         "echo 'error: Failed to fetch: `https://pypi.org/simple/numpy/`' >&2\n"
         "echo '  Caused by: Request failed after 3 retries' >&2\n"
         "echo '  Caused by: error sending request for url (https://pypi.org/simple/numpy/)' >&2\n"
         "echo '  Caused by: dns error: failed to lookup address information: Temporary failure in name "
         "resolution' >&2\nexit 2\n",
         "",
         plain + "Caused by: dns error: failed to lookup address information: Temporary failure in name resolution"},
        {"git cannot reach the lab's host", kStubUv,
         "#!/bin/sh\necho \"fatal: unable to access 'https://example.org/lab.git/': Could not resolve host: "
         "example.org\" >&2\nexit 128\n",
         plain + "fatal: unable to access 'https://example.org/lab.git/': Could not resolve host: example.org"},
        // Resolving dependencies is no network at all.
        {"a resolver failure", "#!/bin/sh\necho 'error: No solution found when resolving dependencies' >&2\nexit 1\n",
         "", "Installing voice cloning failed: error: No solution found when resolving dependencies"},
    };
    makeRepository("lab");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(VoiceCloner::supportDirectory()).removeRecursively();
        writeFile(QDir(tools).filePath("uv"), row.uv, true);
        QFile::remove(QDir(tools).filePath("git"));
        if (row.git.isEmpty()) {
            link("git");
            useRepository("origin/HEAD");
        } else {
            writeFile(QDir(tools).filePath("git"), row.git, true);
            // The stub git exits before any connection, so the host is never contacted. The
            // revision stays as an earlier row set it, which does not matter because the clone
            // already fails.
            UserDefaults::standard().setString("voiceLabRepository", "https://example.org/lab.git");
        }
        VoiceCloner cloner;
        install(cloner);
        EXPECT_EQ(cloner.state(), VoiceCloner::State::notInstalled);
        EXPECT_EQ(cloner.errorMessage(), std::optional<QString>(row.message));
    }
}

TEST_F(SetupTest, MissingToolsAreNamedWithTheirHints) {
    struct Row {
        QStringList present;
        QString message;
    };
    // Tools are listed in the fixed order git, uv, ffmpeg, with a hint in brackets where there is
    // one.
    const Row rows[] = {
        {{"git", "uv"}, "Voice cloning needs these tools installed first: ffmpeg (apt install ffmpeg)."},
        {{}, "Voice cloning needs these tools installed first: git, uv (apt install pipx, then, with an internet "
             "connection: pipx install uv), ffmpeg (apt install ffmpeg)."},
        {{"ffmpeg"}, "Voice cloning needs these tools installed first: git, uv (apt install pipx, then, with an "
                     "internet connection: pipx install uv)."},
        // uv is no Debian package: with pipx there, only its own step is left.
        {{"git", "ffmpeg", "pipx"},
         "Voice cloning needs these tools installed first: uv (with an internet connection: pipx install uv)."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message.toStdString());
        QTemporaryDir bin;
        for (const QString& tool : row.present) {
            if (tool == "pipx") writeFile(QDir(bin.path()).filePath(tool), "#!/bin/sh\nexit 0\n", true);
            else QFile::link(QDir(tools).filePath(tool), QDir(bin.path()).filePath(tool));
        }
        // A folder of that name is no tool.
        if (!row.present.contains("uv")) QDir().mkpath(QDir(bin.path()).filePath("uv"));
        // The extra colons make empty elements at the start and the end. The result must be the
        // same as for the folder alone.
        VoiceCloner::setSearchPathOverride(":" + bin.path() + "::");
        VoiceCloner cloner;
        // A refused set-up must leave the status as it was, so a recognisable text is put there
        // first. The refusal is complete when install returns, hence no wait.
        cloner.setStatus("before");
        cloner.install();
        EXPECT_EQ(cloner.state(), VoiceCloner::State::notInstalled);
        EXPECT_EQ(cloner.errorMessage(), std::optional<QString>(row.message));
        EXPECT_EQ(cloner.status(), "before");
    }
}

TEST_F(SetupTest, TheFirstFolderOnTheSearchPathWins) {
    QTemporaryDir first, second;
    writeFile(QDir(first.path()).filePath("uv"), kStubUv, true);
    // Both folders offer an executable uv and this one fails, so reaching ready proves that the
    // first was taken.
    writeFile(QDir(second.path()).filePath("uv"), "#!/bin/sh\necho 'the wrong uv'\nexit 1\n", true);
    // Not executable: skipped.
    writeFile(QDir(first.path()).filePath("git"), "#!/bin/sh\nexit 1\n", false);
    // The search goes on for each tool by itself: git and ffmpeg come from the second folder
    // although uv was found in the first.
    QFile::link("/usr/bin/git", QDir(second.path()).filePath("git"));
    QFile::link("/usr/bin/ffmpeg", QDir(second.path()).filePath("ffmpeg"));
    VoiceCloner::setSearchPathOverride(first.path() + ":" + second.path());
    makeRepository("lab");
    useRepository("origin/HEAD");
    VoiceCloner cloner;
    install(cloner);
    EXPECT_EQ(cloner.state(), VoiceCloner::State::ready) << cloner.errorMessage().value_or("").toStdString();
}

// The shipped lab is copied into place; folder names that a shell would read as commands
// stay plain names.
TEST_F(SetupTest, AHostileSupportFolderPathIsOnlyAName) {
    QTemporaryDir data;
    // The name holds a quote, spaces, both forms of command substitution and semicolons, but no
    // slash, so it is a single folder.
    const QString hostile = QDir(data.path()).filePath("we\"ird $(touch x) `touch y` ;touch z; dir");
    ASSERT_TRUE(QDir().mkpath(hostile));
    const QByteArray previous = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", hostile.toUtf8());
    // Confirms that the folder follows the changed variable; otherwise the set-up would run under
    // the usual path and prove nothing.
    ASSERT_TRUE(VoiceCloner::supportDirectory().startsWith(hostile));

    VoiceCloner cloner;
    ASSERT_EQ(cloner.state(), VoiceCloner::State::notInstalled);
    install(cloner);
    EXPECT_EQ(cloner.state(), VoiceCloner::State::ready) << cloner.errorMessage().value_or("").toStdString();
    const QString lab = VoiceCloner::labDirectory();
    EXPECT_TRUE(QFileInfo(lab + "/.venv/bin/python").isExecutable());
    EXPECT_TRUE(QFileInfo(lab + "/pyproject.toml").isFile()) << "the shipped lab was copied";
    qputenv("XDG_DATA_HOME", previous);

    // A shell that ran one of the touch commands would leave its file in its working folder, so
    // the likely ones are searched.
    for (const QString& stray : QStringList{"x", "y", "z"}) {
        EXPECT_FALSE(QFile::exists(QDir::current().filePath(stray))) << stray.toStdString();
        EXPECT_FALSE(QFile::exists(QDir(data.path()).filePath(stray))) << stray.toStdString();
        EXPECT_FALSE(QFile::exists(QDir(lab).filePath(stray))) << stray.toStdString();
    }
}

TEST_F(SetupTest, ChildrenGetTheSearchPathAndUnbufferedPython) {
    // The stub uv writes the two variables it received into this file, whose path reaches it
    // through the inherited PROBE variable.
    const QString probe = QDir(dir.path()).filePath("probe.txt");
    writeFile(QDir(tools).filePath("uv"),
              "#!/bin/sh\nprintf '%s\\n%s\\n' \"$PATH\" \"$PYTHONUNBUFFERED\" > \"$PROBE\"\n"
              "mkdir -p .venv/bin && ln -sf /usr/bin/python3 .venv/bin/python\n",
              true);
    makeRepository("lab");
    useRepository("origin/HEAD");
    qputenv("PROBE", probe.toUtf8());
    {
        VoiceCloner cloner;
        install(cloner);
        ASSERT_EQ(cloner.state(), VoiceCloner::State::ready);
    }
    const QByteArray inherited = qgetenv("PATH");
    // The override comes first and the inherited PATH after it: /t/bin with /usr/bin:/bin gives
    // /t/bin:/usr/bin:/bin.
    EXPECT_EQ(readFile(probe), tools.toUtf8() + ":" + inherited + "\n1\n");

    // Without an inherited PATH no empty element (the current folder) is added. The shell
    // finds its tools by the search path alone.
    QDir(VoiceCloner::labDirectory() + "/.venv").removeRecursively();
    // The stub script calls mkdir and ln, so with PATH unset the system folders have to be part of
    // the search path itself.
    const QString searchPath = tools + ":/usr/bin:/bin";
    VoiceCloner::setSearchPathOverride(searchPath);
    qunsetenv("PATH");
    {
        VoiceCloner cloner;
        install(cloner);
        EXPECT_EQ(cloner.state(), VoiceCloner::State::ready) << cloner.errorMessage().value_or("").toStdString();
    }
    // Put back before the check, so that a failing comparison cannot leave the process without a
    // PATH.
    qputenv("PATH", inherited);
    EXPECT_EQ(readFile(probe), searchPath.toUtf8() + "\n1\n");
}

}  // namespace
