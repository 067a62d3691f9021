#include "cloning/SmallDisk.h"
#include "devices/server/SoundServer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <functional>
#include <cstdio>
#include <optional>

namespace {

// A private X server for the program's window.
class Xvfb {
public:
    // With -displayfd 1 the server picks a free display number and writes it to its standard
    // output, so a 3 on that line becomes ":3". If it doesn't start or stays silent, display_
    // stays empty, which is what the test checks.
    Xvfb() {
        process_.setProgram("Xvfb");
        process_.setArguments({"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
        process_.start();
        if (!process_.waitForStarted(5000)) return;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000 && !process_.canReadLine()) process_.waitForReadyRead(200);
        const QString number = QString::fromUtf8(process_.readLine()).trimmed();
        if (!number.isEmpty()) display_ = ":" + number;
    }
    // Asks first and kills only after three seconds without an exit; the last wait collects the
    // killed process.
    ~Xvfb() {
        process_.terminate();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(1000);
    }
    QString display() const { return display_; }

private:
    QProcess process_;
    QString display_;
};

// Blocks until the tool ends, ten seconds at most. Errors aren't reported: a tool that can't be
// started simply gives an empty string, which the callers treat as nothing found.
QString run(const QString& program, const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The size of the top-level window titled "MivoAudio" on `display`, if there is one.
std::optional<QSize> windowSize(const QString& display) {
    const QString tree = run("xwininfo", {"-display", display, "-root", "-tree"});
    // Matches a tree line such as "MivoAudio": ("a" "b")  980x680+0+0 and captures 980 and 680.
    static const QRegularExpression line(R"re("MivoAudio": \([^)]*\)\s+(\d+)x(\d+))re");
    // Qt also makes a small hidden leader window with the same name: take the largest.
    std::optional<QSize> best;
    for (auto it = line.globalMatch(tree); it.hasNext();) {
        const auto m = it.next();
        const QSize s(m.captured(1).toInt(), m.captured(2).toInt());
        // The width limit keeps the small helper window out even when it is the only one so far,
        // so a caller polling this goes on waiting for the real one.
        if (s.width() > 100 && (!best || s.width() * s.height() > best->width() * best->height())) best = s;
    }
    return best;
}

QProcessEnvironment xEnv(const QString& display) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    return env;
}

// Gives the program's window (or another of its windows, by title) the keyboard focus (there is
// no window manager to do it), then types `keys` into it.
bool pressKeys(const QString& display, const QString& keys, const QString& window = "^MivoAudio$") {
    const QProcessEnvironment env = xEnv(display);
    const QString id = run("xdotool", {"search", "--onlyvisible", "--name", window}, env).split('\n').value(0).trimmed();
    if (id.isEmpty()) return false;
    QElapsedTimer t;
    t.start();
    bool focused = false;
    while (!focused && t.elapsed() < 5000) {
        run("xdotool", {"windowfocus", id}, env);
        QThread::msleep(100);
        focused = run("xdotool", {"getwindowfocus"}, env).trimmed() == id;
    }
    if (!focused) return false;
    QThread::msleep(300);  // the program takes the focus in before the keys
    run("xdotool", {"key", keys}, env);
    return true;
}

QString screenshotDir() {
    QString dir = qEnvironmentVariable("MIVO_SCREENSHOT_DIR");
    if (dir.isEmpty()) dir = QDir::current().filePath("screenshots");
    QDir().mkpath(dir);
    return dir;
}

// Takes pictures of the top-left `size` of the screen into `path` until two in a row are the
// same and `ready` holds for the picture: the program has drawn what it shows. Answers the
// last picture (none when no picture could be taken).
QImage settledShot(const QString& display, QSize size, const QString& path,
                   const std::function<bool(const QImage&)>& ready = {}) {
    QImage last;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000) {
        QFile::remove(path);
        run("import", {"-display", display, "-window", "root", "-crop",
                       QString("%1x%2+0+0").arg(size.width()).arg(size.height()), path});
        QImage shot(path);
        if (!shot.isNull() && shot == last && (!ready || ready(shot))) return shot;
        last = shot;
    }
    return last;
}

// The program's environment for a home folder of the test's own, on the given X display.
QProcessEnvironment programEnvironment(const QString& h, const QString& display) {
    QDir().mkpath(h + "/runtime");
    QFile::setPermissions(h + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", h);
    env.insert("XDG_CONFIG_HOME", h + "/.config");
    env.insert("XDG_DATA_HOME", h + "/.local/share");
    env.insert("XDG_CACHE_HOME", h + "/.cache");
    env.insert("XDG_RUNTIME_DIR", h + "/runtime");
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    return env;
}

// Whether the window's "Something went wrong" alert is on the screen.
bool alertShown(const QString& display) {
    return !run("xdotool", {"search", "--onlyvisible", "--name", "Something went wrong"}, xEnv(display)).trimmed().isEmpty();
}

// Pixels of the selection colour in the sidebar column: the selected first voice's row.
int selectedRowPixels(const QImage& shot) {
    int n = 0;
    for (int y = 0; y < std::min(shot.height(), 300); ++y)
        for (int x = 0; x < std::min(shot.width(), 220); ++x) {
            // Counts clear blues: (60, 130, 240) passes, while white fails because its blue is no
            // stronger than its red, and a dark blue fails on the green limit.
            const QColor c = shot.pixelColor(x, y);
            if (c.blue() > 150 && c.blue() - c.red() > 80 && c.green() > 100) ++n;
        }
    return n;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // ASSERT needs a function that returns void, and it leaves only this function: the test that
    // called it goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The topmost row of the detail column (right of the sidebar) that holds a long run of the
// selection colour: the filled part of the first slider's groove on the voice page. Returns
// the row and where the run starts, or none.
std::optional<QPoint> firstSliderGroove(const QImage& shot) {
    for (int y = 0; y < shot.height(); ++y) {
        int run = 0;
        for (int x = 230; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            const bool blue = c.blue() > 150 && c.blue() - c.red() > 80 && c.green() > 100;
            run = blue ? run + 1 : 0;
            if (run >= 150) return QPoint(x - run + 1, y);
        }
    }
    return std::nullopt;
}

QImage grabScreen(const QString& display, QSize size, const QString& path) {
    QFile::remove(path);
    run("import", {"-display", display, "-window", "root", "-crop",
                   QString("%1x%2+0+0").arg(size.width()).arg(size.height()), path});
    return QImage(path);
}

// The stored values of the settings file, without the file's layout.
std::string storedValues(const QString& home) {
    QFile f(home + "/.config/MivoAudio/settings.json");
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QJsonObject values = QJsonDocument::fromJson(f.readAll()).object().value("values").toObject();
    return QJsonDocument(values).toJson(QJsonDocument::Compact).toStdString();
}

class ProgramTest : public SoundServer {};

TEST_F(ProgramTest, StartsWithTheWindowAndQuitsOnASignalLeavingTheSystemInput) {
    Xvfb x;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    const QString sourceBefore = pactl({"get-default-source"});
    // Whatever happens below, later tests find the server's input as it was.
    struct RestoreSource {
        QString source;
        ~RestoreSource() {
            QProcess p;
            p.start("pactl", {"set-default-source", source});
            p.waitForFinished(5000);
        }
    } restore{sourceBefore};

    struct Case {
        const char* name;
        bool corruptFiles;
        bool noSoundServer;
        int signal;  // 0: Ctrl+Q
        bool liveInCallMode = false;  // Ctrl+L in call mode before the signal
        bool fullLibraryDisk = false;  // the cloned voices on a full disk, with a repair to save at start
    } cases[] = {
        {"fresh-home", false, false, SIGTERM},
        {"corrupt-settings-and-library", true, false, 0},
        {"no-sound-server", false, true, SIGINT},
        {"live-in-call-mode", false, false, SIGTERM, true},
        {"full-library-disk", false, false, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home(QDir::tempPath() + "/mivo-program-home-XXXXXX");
        ASSERT_TRUE(home.isValid());
        const QString h = home.path();
        const QString library = h + "/.local/share/MivoAudio/ClonedVoices";
        std::optional<SmallDisk> disk;
        QByteArray storedLibrary;
        if (c.fullLibraryDisk) {
            disk.emplace(library, 64 * SmallDisk::kPage);
            if (!disk->mounted()) continue;  // mounting a small disk needs root
            // Two voices with one id: the start gives the second a new one and saves that.
            storedLibrary = R"([{"id":"6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192","name":"A","samples":[]},)"
                            R"({"id":"6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192","name":"B","samples":[]}])";
            writeFile(library + "/library.json", storedLibrary);
            disk->fill();
        }
        if (c.corruptFiles) {
            writeFile(h + "/.config/MivoAudio/settings.json", "{\"values\": {\"voices.v5\": 12");
            writeFile(h + "/.local/share/MivoAudio/ClonedVoices/library.json", "[{\"id\": 3}");
        }
        if (c.liveInCallMode)
            writeFile(h + "/.config/MivoAudio/settings.json",
                      R"({"values": {"callMode": {"type": "bool", "value": true},
                                     "hearMyself": {"type": "bool", "value": false}}})");
        QProcessEnvironment env = programEnvironment(h, x.display());
        if (c.noSoundServer) env.insert("PULSE_SERVER", "unix:" + h + "/no-such-server");

        QProcess program;
        QElapsedTimer started;
        started.start();
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(MIVO_PROGRAM, QStringList{});
        ASSERT_TRUE(program.waitForStarted(5000));

        std::optional<QSize> size;
        ASSERT_TRUE(waitFor([&] { return (size = windowSize(x.display())).has_value(); }, 30000))
            << "no window titled MivoAudio";
        std::printf("%s: window up after %lld ms\n", c.name, static_cast<long long>(started.elapsed()));
        EXPECT_GE(size->width(), 760);
        EXPECT_GE(size->height(), 560);
        // The picture once the program has drawn the selected first voice.
        const QString shotPath = QDir(screenshotDir()).filePath(QString("program-%1.png").arg(c.name));
        const QImage shot = settledShot(x.display(), *size, shotPath, [](const QImage& s) { return selectedRowPixels(s) > 2000; });
        ASSERT_FALSE(shot.isNull()) << "no screenshot at " << shotPath.toStdString();
        EXPECT_GT(selectedRowPixels(shot), 2000) << "the first voice's row is not shown selected";

        if (c.noSoundServer) {
            // Talk Live without a sound server says why in the window's alert.
            ASSERT_TRUE(pressKeys(x.display(), "ctrl+l"));
            EXPECT_TRUE(waitFor([&] {
                return alertShown(x.display());
            }, 15000)) << "no alert after Talk Live";
            EXPECT_FALSE(settledShot(x.display(), *size, QDir(screenshotDir()).filePath("program-no-sound-server-talk-live.png")).isNull());
        }
        if (c.corruptFiles) {
            // The library that couldn't be read is told at start, with where it was kept.
            EXPECT_TRUE(waitFor([&] {
                return alertShown(x.display());
            }, 15000)) << "no alert about the unreadable library";
            EXPECT_FALSE(settledShot(x.display(), *size, QDir(screenshotDir()).filePath("program-corrupt-library-alert.png")).isNull());
            // OK dismisses it, as a user would before quitting (the alert holds the window's keys).
            ASSERT_TRUE(pressKeys(x.display(), "Return", "^Something went wrong$"));
            EXPECT_TRUE(waitFor([&] {
                return !alertShown(x.display());
            }, 5000)) << "the alert stayed";
        }
        if (c.fullLibraryDisk) {
            // The save that fails is told; OK dismisses it.
            EXPECT_TRUE(waitFor([&] {
                return alertShown(x.display());
            }, 15000)) << "no alert about the library that couldn't be saved";
            EXPECT_FALSE(settledShot(x.display(), *size, QDir(screenshotDir()).filePath("program-full-library-disk-alert.png")).isNull());
            ASSERT_TRUE(pressKeys(x.display(), "Return", "^Something went wrong$"));
        }
        if (c.liveInCallMode) {
            // Talk Live from the keyboard: the call route makes the virtual mic the system input.
            ASSERT_TRUE(pressKeys(x.display(), "ctrl+l"));
            EXPECT_TRUE(waitFor([&] { return pactl({"get-default-source"}) == "mivoaudio_mic_source"; }, 15000))
                << "the system input did not move to the virtual mic";
            EXPECT_FALSE(settledShot(x.display(), *size, QDir(screenshotDir()).filePath("program-live-in-call-mode-running.png")).isNull());
        }

        QElapsedTimer t;
        t.start();
        if (c.signal)
            ::kill(pid_t(program.processId()), c.signal);
        else
            ASSERT_TRUE(pressKeys(x.display(), "ctrl+q"));
        ASSERT_TRUE(program.waitForFinished(5000));
        EXPECT_LE(t.elapsed(), 2000) << "quitting took " << t.elapsed() << " ms";
        std::printf("%s: quit %lld ms after the signal or Ctrl+Q\n", c.name, static_cast<long long>(t.elapsed()));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_EQ(pactl({"get-default-source"}), sourceBefore);

        if (c.corruptFiles) {
            const QStringList aside = QDir(h + "/.local/share/MivoAudio/ClonedVoices").entryList({"library-unreadable-*.json"});
            EXPECT_EQ(aside.size(), 1) << "the unreadable library was moved aside";
            EXPECT_EQ(QDir(h + "/.config/MivoAudio").entryList({"settings.json.corrupt-*"}).size(), 1);
        }
        if (c.fullLibraryDisk) {
            QFile stored(library + "/library.json");
            EXPECT_TRUE(stored.open(QIODevice::ReadOnly));
            EXPECT_EQ(stored.readAll(), storedLibrary) << "the stored library stays whole";
            EXPECT_EQ(QDir(library).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                      (QStringList{".filler", "library.json"}))
                << "no temporary file is left behind";
        }
        EXPECT_TRUE(QFile::exists(h + "/.config/MivoAudio/settings.json")) << "the migration's flag was written";
    }
}

// Turning the mouse wheel with the pointer over a slider scrolls the page and leaves the voice
// as it is stored.
TEST_F(ProgramTest, TheWheelOverASliderScrollsThePageAndLeavesTheVoiceAlone) {
    Xvfb x;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QTemporaryDir home(QDir::tempPath() + "/mivo-program-home-XXXXXX");
    ASSERT_TRUE(home.isValid());
    const QString h = home.path();
    QProcessEnvironment env = programEnvironment(h, x.display());
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(MIVO_PROGRAM, QStringList{});
    ASSERT_TRUE(program.waitForStarted(5000));
    struct Stop {
        QProcess& p;
        ~Stop() {
            p.terminate();
            if (!p.waitForFinished(5000)) p.kill();
        }
    } stop{program};

    std::optional<QSize> size;
    ASSERT_TRUE(waitFor([&] { return (size = windowSize(x.display())).has_value(); }, 30000));
    const QString dir = screenshotDir();
    // The first voice's page, drawn: its first slider (Pitch) is on screen.
    std::optional<QPoint> groove;
    ASSERT_TRUE(waitFor([&] {
        groove = firstSliderGroove(grabScreen(x.display(), *size, QDir(dir).filePath("program-wheel-before.png")));
        return groove.has_value();
    }, 15000)) << "no slider on the page";
    const std::string before = storedValues(h);

    // Three notches down, the pointer on the slider's groove.
    const QPoint at = *groove + QPoint(60, 0);
    const QProcessEnvironment xe = xEnv(x.display());
    run("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y())}, xe);
    run("xdotool", {"click", "--repeat", "3", "--delay", "40", "5"}, xe);

    // The page scrolls: the slider moves up.
    std::optional<QPoint> after;
    EXPECT_TRUE(waitFor([&] {
        after = firstSliderGroove(grabScreen(x.display(), *size, QDir(dir).filePath("program-wheel-after.png")));
        return !after || after->y() < groove->y() - 40;
    }, 10000)) << "the page did not scroll";
    // A voice edited by the wheel would have been saved by now, before the page moved on.
    EXPECT_EQ(storedValues(h), before) << "the wheel changed what is stored";
    EXPECT_EQ(program.state(), QProcess::Running);
}

}  // namespace
