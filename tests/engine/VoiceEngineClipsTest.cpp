// Clips on the simulated sound system: recording the raw microphone on the live path,
// opening files, playback and export through the engine, and converted clips.
#include "ClipFiles.h"
#include "VoiceEngineTesting.h"

#include "TestHome.h"
#include "cloning/ClonerHarness.h"
#include "cloning/VoiceCloner.h"
#include "devices/SimulatedSystem.h"
#include "engine/ClipConversion.h"
#include "platform/hal/ScriptedMicPermission.h"
#include "platform/ui/FileRevealer.h"
#include "platform/ui/ScriptedFilePanel.h"
#include "signals/Signals.h"

#include <QDir>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

namespace {

// Stands in for the desktop's file manager: it keeps the paths it was asked to show, in order, so
// a test can compare the whole list and notice an extra or missing call.
class RecordingRevealer : public FileRevealer {
public:
    void reveal(const QString& path) override { revealed << path; }
    // As a desktop without a file manager, when `shows` is false.
    void reveal(const QString& path, std::function<void()> notShown) override {
        // The path is recorded even when it counts as not shown, so `revealed` tells what was
        // asked for, not what succeeded.
        revealed << path;
        if (!shows && notShown) notShown();
    }
    QStringList revealed;
    bool shows = true;
};

// A target with a fresh id and no voice samples. Two calls give two different targets, although
// both are called Ann.
CloneTarget ann() {
    CloneTarget t;
    t.id = QUuid::createUuid();
    t.name = "Ann";
    return t;
}

}  // namespace

// Runs a real VoiceEngine against simulated devices and scripted panels. No device exists until a
// test calls addDevices(), which lets some tests check the engine without a microphone or output.
class VoiceEngineClipsTest : public SimulatedSystem {
protected:
    void SetUp() override {
        // The simulated system comes up first and goes down last, so the scripted services set
        // below live entirely inside it.
        SimulatedSystem::SetUp();
        TestHome::resetDefaults();
        MicPermission::setShared(std::make_shared<ScriptedMicPermission>());
        // The fixture keeps its own pointer to the panel and the revealer, so a test can script
        // answers and read requests while the engine reaches the same objects through the shared
        // setting.
        panel = std::make_shared<ScriptedFilePanel>();
        FilePanel::setShared(panel);
        revealer = std::make_shared<RecordingRevealer>();
        FileRevealer::setShared(revealer);
    }
    void TearDown() override {
        // The converters set by tests capture the test's local variables by reference, so none may
        // stay installed after its test.
        ClipConversion::setConverter({});
        FileRevealer::setShared(nullptr);
        FilePanel::setShared(nullptr);
        MicPermission::setShared(nullptr);
        TestHome::resetDefaults();
        SimulatedSystem::TearDown();
    }

    // Sets up a microphone, headphones and the cable, a duplex device. The microphone and the
    // headphones are the system defaults, so a default input equal to `cable` later shows that the
    // engine switched it.
    void addDevices() {
        mic = hw->addDevice(input("Built-in Mic", "mic"));
        Spec h = output("Headphones", "phones");
        h.dataSource = hal::DataSource::headphones;
        phones = hw->addDevice(h);
        cable = hw->addDevice(duplex("MivoAudio Mic", "cable"));
        hw->setDefaultDevice(hal::Scope::input, mic);
        hw->setDefaultDevice(hal::Scope::output, phones);
    }

    // Feeds `samples` to the microphone and runs the clock over them; then waits for the raw
    // tap's thread to hand on its buffers (when a recording file is open).
    void speak(VoiceEngine& engine, const std::vector<float>& samples) {
        // Read before any sample is fed, so a second call within one recording waits for its own
        // frames and not for those already written.
        const std::int64_t before = VoiceEngineTesting::recordedFrames(engine);
        // The samples are queued first and consumed as the clock moves: 1.5 s of speech is 72000
        // samples, or 150 steps of 480 frames.
        hw->feedInput(mic, samples);
        // In steps of one slice, so the microphone's ring buffer never overflows.
        for (std::size_t done = 0; done < samples.size(); done += 480) hw->advance(480, 480);
        // Without an open file the recorded count has nothing to wait for, so the call only moves
        // the clock.
        if (!VoiceEngineTesting::recordingFileOpen(engine)) return;
        // Every complete tap buffer of what was rendered reaches the file.
        const auto expected = before + std::int64_t(samples.size()) - 1024;
        // A tap buffer that isn't full yet isn't waited for, hence the 1024 frames of allowance:
        // after 72000 samples into a new file at least 70976 frames must arrive.
        EXPECT_TRUE(waitFor([&] { return VoiceEngineTesting::recordedFrames(engine) >= expected; }, 10000));
    }
    // Runs an export to its report: isExporting goes on and off again.
    bool exportRuns(VoiceEngine& engine, const QString& name) {
        // Counting the changes is needed because isExporting() is false before the export starts
        // too; a wait on the flag alone could end at once.
        int changes = 0;
        const auto c = QObject::connect(&engine, &VoiceEngine::isExportingChanged, [&] { ++changes; });
        engine.exportClip(name);
        const bool done = waitFor([&] { return changes >= 2 && !engine.isExporting(); }, 30000);
        // The connected lambda writes to the local `changes`, so it must be gone before this
        // method returns. The engine lives on and may export again.
        QObject::disconnect(c);
        return done;
    }
    QString path(const QString& name) const { return dir.filePath(name); }
    // Writes the same vowel into each channel and returns the full path, ready for loadClip. The
    // defaults give one second of mono at 48 kHz.
    QString writeClip(const QString& name, double seconds = 1.0, double rate = 48000, std::uint32_t channels = 1) {
        const auto v = testsignal::vowel(150, rate, std::size_t(rate * seconds), {700, 1220, 2600}, 0.4f, true);
        clipfiles::write(path(name), rate, std::vector<std::vector<float>>(channels, v));
        return path(name);
    }
    // Fixed at 48000 Hz, the rate at which the tests expect the microphone to be recorded.
    static std::vector<float> speech(double seconds) {
        return testsignal::vowel(130, 48000, std::size_t(48000 * seconds), {700, 1220, 2600}, 0.4f, true);
    }
    // The sum of squares is built in double, where even the smallest float squared stays above
    // zero. A result of exactly 0.0 therefore means that every sample is zero.
    static double energy(const std::vector<float>& x) {
        double e = 0;
        for (float v : x) e += double(v) * v;
        return e;
    }

    std::shared_ptr<ScriptedFilePanel> panel;
    std::shared_ptr<RecordingRevealer> revealer;
    // Clips and exports go here and vanish with the fixture. Recordings don't: the engine puts
    // them in the system's temporary folder, so the tests remove those themselves.
    QTemporaryDir dir;
    std::uint32_t mic = 0, phones = 0, cable = 0;
};

TEST_F(VoiceEngineClipsTest, RecordingWithLiveOffRecordsTheRawMicrophoneOnAMutedPathAndLoadsIt) {
    addDevices();
    VoiceEngine engine;
    engine.setVoice(Voice::oldLady());  // a shifting voice: the recording must not have it
    engine.toggleRecording();
    ASSERT_TRUE(engine.isRecording());
    ASSERT_TRUE(engine.liveOutEngine()) << "the live path carries the recording";
    EXPECT_FALSE(engine.isLive());
    EXPECT_TRUE(VoiceEngineTesting::recordingFileOpen(engine));
    // The address is taken while the recording runs, to show later that the clip loaded at the end
    // is this same file.
    const QString url = *VoiceEngineTesting::recordingURL(engine);
    EXPECT_EQ(QFileInfo(url).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(url).fileName().startsWith("MivoAudio-"));
    EXPECT_TRUE(url.endsWith(".caf"));
    // "MivoAudio-" has 10 characters, so mid(10) leaves the part before ".caf", which must parse
    // as a UUID.
    EXPECT_FALSE(QUuid::fromString(QFileInfo(url).completeBaseName().mid(10)).isNull());

    const auto said = speech(1.5);
    speak(engine, said);
    // What the path played while it ran: as long as the speech, and silent.
    const auto played = hw->rendered(phones);
    // ASSERT, because the next lines index into the channels and would read past an empty list.
    ASSERT_EQ(played.size(), 2u) << "the path renders to the headphones";
    EXPECT_GE(played[0].size(), said.size());
    for (const auto& channel : played) EXPECT_EQ(energy(channel), 0.0) << "muted while Live is off";
    engine.toggleRecording();
    EXPECT_FALSE(engine.isRecording());
    EXPECT_FALSE(engine.liveOutEngine()) << "the path stops again";
    // Besides the engine's own state, the simulated hardware must have no running unit left.
    EXPECT_EQ(hw->liveUnits(), 0);
    ASSERT_EQ(engine.clipURL(), url);
    EXPECT_FALSE(engine.errorMessage());

    AudioFile file(url);
    EXPECT_EQ(file.processingFormat(), AudioFormat(48000, 2)) << "float, two channels, at the microphone's rate";
    EXPECT_EQ(file.fileSettings().isFloat, true);
    // The duration must be exactly the file's frame count divided by its rate. The looser check
    // below compares it with the speech, since the last part of a buffer may be missing.
    EXPECT_DOUBLE_EQ(engine.clipDuration(), double(file.length()) / 48000);
    EXPECT_NEAR(engine.clipDuration(), 1.5, 0.1);
    const auto recorded = clipfiles::read(url);
    // Both channels are compared with the mono speech, so the one microphone channel must have
    // reached the left and the right. 1.2 s is 57600 samples, less than the 72000 spoken.
    EXPECT_GT(clipfiles::correlation(said, recorded[0], 4800, std::size_t(48000 * 1.2)), 0.9);
    EXPECT_GT(clipfiles::correlation(said, recorded[1], 4800, std::size_t(48000 * 1.2)), 0.9);
    QFile::remove(url);
}

TEST_F(VoiceEngineClipsTest, RecordingWhileLiveRunsRecordsTheRawMicrophoneAndLiveGoesOn) {
    addDevices();
    VoiceEngine engine;
    engine.setVoice(Voice::oldLady());
    engine.toggleLive();
    // The pointer is kept to compare identity: starting and stopping the recording must not
    // replace the running path, which would interrupt Live.
    RenderEngine* live = engine.liveOutEngine();
    ASSERT_TRUE(live);
    engine.toggleRecording();
    EXPECT_EQ(engine.liveOutEngine(), live) << "the running path goes on unchanged";
    EXPECT_TRUE(VoiceEngineTesting::recordingFileOpen(engine)) << "opened at once: the format is known";
    const auto said = speech(1.2);
    speak(engine, said);
    engine.toggleRecording();
    EXPECT_EQ(engine.liveOutEngine(), live) << "Live keeps running";
    EXPECT_TRUE(engine.isLive());
    ASSERT_TRUE(engine.clipURL());
    const auto recorded = clipfiles::read(*engine.clipURL());
    // The same speech is compared twice, with the file here and with the headphones below. Only
    // together do they show that the recording is tapped before the voice is applied.
    EXPECT_GT(clipfiles::correlation(said, recorded[0], 4800, 48000), 0.9) << "the raw microphone, not the voice";
    const auto out = hw->rendered(phones);
    EXPECT_LT(clipfiles::correlation(said, out[0], 9600, 36000), 0.6) << "while the output has the voice";
    QFile::remove(*engine.clipURL());
}

TEST_F(VoiceEngineClipsTest, LiveOffDuringARecordingSilencesTheOutputAndTheRecordingGoesOn) {
    addDevices();
    VoiceEngine engine;
    engine.setVoice(Voice::natural());
    engine.toggleLive();
    engine.toggleRecording();
    ASSERT_TRUE(engine.isRecording());
    speak(engine, speech(0.5));
    // Marks where the audible part ends. The simulated output keeps all it has rendered, so the
    // silence check must start after this point.
    const std::size_t heardFrames = hw->rendered(phones).at(0).size();
    EXPECT_GT(energy(hw->rendered(phones)[0]), 1.0) << "Live is heard first";

    engine.toggleLive();
    EXPECT_FALSE(engine.isLive());
    ASSERT_TRUE(engine.isRecording());
    ASSERT_TRUE(engine.liveOutEngine()) << "the path goes on for the recording";
    const auto said = speech(1.0);
    // Spoken after Live went off, so these samples must reach the file but not the headphones.
    speak(engine, said);
    const auto out = hw->rendered(phones);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_GE(out[0].size(), heardFrames + said.size());
    // The first 480 frames after the mark, 10 ms at 48 kHz, are left out of the check; from there
    // on every sample must be exactly zero.
    for (const auto& channel : out)
        EXPECT_EQ(energy(std::vector<float>(channel.begin() + std::ptrdiff_t(heardFrames) + 480, channel.end())), 0.0)
            << "silent once Live is off";
    engine.toggleRecording();
    ASSERT_TRUE(engine.clipURL());
    // 0.5 s before the switch and 1.0 s after it. A file restarted at the switch would last only
    // 1.0 s.
    EXPECT_NEAR(engine.clipDuration(), 1.5, 0.1) << "nothing of the recording is lost";
    QFile::remove(*engine.clipURL());
}

TEST_F(VoiceEngineClipsTest, CallModeRecordingsUseANormalRouteUnlessLiveAsksForTheCall) {
    addDevices();
    {
        // This engine lives in its own scope, so it has let go of the devices before the second
        // one is made.
        VoiceEngine engine;
        engine.setCallMode(true);
        engine.toggleRecording();
        ASSERT_TRUE(engine.liveOutEngine());
        EXPECT_FALSE(engine.liveIsCall()) << "a recording alone builds a normal route";
        EXPECT_EQ(hw->defaultDevice(hal::Scope::input), mic) << "the system input is not touched";
        engine.toggleRecording();
        // If no clip came out, the empty path removes nothing and the test goes on.
        QFile::remove(engine.clipURL().value_or(QString()));
    }
    VoiceEngine engine;
    engine.setCallMode(true);
    engine.toggleLive();
    ASSERT_TRUE(engine.liveIsCall());
    // With Live on, call mode makes the cable the system's input; the first half showed that a
    // recording alone doesn't.
    EXPECT_EQ(hw->defaultDevice(hal::Scope::input), cable);
    engine.toggleRecording();
    // Kept to show that the rebuilt route goes on writing to this file and doesn't start another.
    const QString url = *VoiceEngineTesting::recordingURL(engine);
    const auto first = speech(0.6);
    speak(engine, first);
    engine.toggleLive();  // Live off during a call-mode recording
    ASSERT_TRUE(engine.liveOutEngine()) << "rebuilt as a normal, muted route";
    EXPECT_FALSE(engine.liveIsCall());
    EXPECT_EQ(hw->defaultDevice(hal::Scope::input), mic) << "the system input is restored";
    EXPECT_TRUE(engine.isRecording());
    EXPECT_TRUE(VoiceEngineTesting::recordingFileOpen(engine)) << "the same file stays open";
    // 0.6 s at 220 Hz with other formants than the first part at 130 Hz, so the correlations below
    // can tell which part they found.
    const auto second = testsignal::vowel(220, 48000, 48000 * 6 / 10, {500, 1500, 2500}, 0.4f, true);
    speak(engine, second);
    engine.toggleRecording();
    ASSERT_EQ(engine.clipURL(), url);
    const auto recorded = clipfiles::read(url);
    // Two parts of 0.6 s. The slack of 0.12 s covers the gap while the route is rebuilt and
    // buffers that weren't full.
    EXPECT_NEAR(engine.clipDuration(), 1.2, 0.12) << "both parts, after a short gap";
    // The second part follows the first in the same file: the file's end is the second part.
    const std::vector<float> end(recorded[0].end() - 16800, recorded[0].end() - 2400);
    // `end` is 16800 minus 2400, that is 14400 samples or 0.3 s, and leaves out the last 50 ms of
    // the file.
    EXPECT_GT(clipfiles::correlation(end, second, 19200, end.size()), 0.9);
    // The mirror image of `end`: it skips the first 50 ms and takes the next 0.3 s.
    const std::vector<float> start(recorded[0].begin() + 2400, recorded[0].begin() + 16800);
    EXPECT_GT(clipfiles::correlation(start, first, 4800, 12000), 0.9) << "and its start the first";
    QFile::remove(url);
}

TEST_F(VoiceEngineClipsTest, ARecordingFileThatCantBeMadeStopsTheRecordingWithAMessage) {
    addDevices();
    VoiceEngine engine;
    // A null value means that the variable was not set, which differs from set but empty; the two
    // are put back in different ways below.
    const QByteArray tmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", "/proc");  // a folder where nobody, not even root, can make files
    engine.toggleRecording();
    // Restored before the first check, so that a failing ASSERT can't leave later tests with an
    // unusable temporary folder.
    if (tmp.isNull()) qunsetenv("TMPDIR");
    else qputenv("TMPDIR", tmp);
    EXPECT_FALSE(engine.isRecording());
    ASSERT_TRUE(engine.errorMessage());
    // Only the start is fixed; what follows is the reason for the failure.
    EXPECT_TRUE(engine.errorMessage()->startsWith("Couldn't start recording: ")) << engine.errorMessage()->toStdString();
    EXPECT_FALSE(engine.liveOutEngine()) << "the live path was updated: nothing is wanted";
    EXPECT_FALSE(engine.clipURL());
}

TEST_F(VoiceEngineClipsTest, ARecordingWhoseFileNeverOpenedKeepsThePreviousClip) {
    // No devices: the live path can't start, so no file is ever opened.
    VoiceEngine engine;
    // An earlier clip is loaded first, because without it the test couldn't tell "kept" from
    // "never had one".
    const QString before = writeClip("before.wav");
    engine.loadClip(before);
    engine.toggleRecording();
    // The refusal is immediate: no waiting and no clock step comes between the toggle and these
    // checks.
    EXPECT_FALSE(engine.isRecording());
    EXPECT_EQ(engine.errorMessage(), "No microphone or output device is available.");
    EXPECT_EQ(engine.clipURL(), before);
}

TEST_F(VoiceEngineClipsTest, OpeningKeepsTheOldClipUnlessTheFileIsAudio) {
    VoiceEngine engine;
    const QString old = writeClip("old.wav", 0.5);
    engine.loadClip(old);
    ASSERT_EQ(engine.clipURL(), old);
    EXPECT_NEAR(engine.clipDuration(), 0.5, 1e-9);

    // The file is closed when the lambda returns, so its bytes are on disk before the engine opens
    // it.
    auto make = [&](const QString& name, const QByteArray& bytes) {
        QFile f(path(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path(name);
    };
    QFile whole(writeClip("whole.wav", 0.5));
    whole.open(QIODevice::ReadOnly);
    // A WAV file needs at least 44 bytes before its first sample, so 30 bytes look like audio at
    // the start but end inside the header.
    const QByteArray header = whole.read(30);
    QDir(dir.path()).mkdir("folder.wav");
    const QString bad[] = {
        make("notes.wav", "just some words, not audio at all\n"), make("empty.caf", ""),
        make("cut.wav", header), path("folder.wav"), path("missing.wav"),
    };
    for (const QString& file : bad) {
        SCOPED_TRACE(file.toStdString());
        // Cleared in each round; otherwise the message of the file before would satisfy the
        // checks.
        engine.setErrorMessage(std::nullopt);
        engine.loadClip(file);
        ASSERT_TRUE(engine.errorMessage());
        EXPECT_TRUE(engine.errorMessage()->startsWith("Couldn't open that audio file: "));
        // The fixed start must be followed by at least six more characters, so a message without a
        // reason fails.
        EXPECT_GT(engine.errorMessage()->size(), QString("Couldn't open that audio file: ").size() + 5);
        EXPECT_EQ(engine.clipURL(), old);
        EXPECT_NEAR(engine.clipDuration(), 0.5, 1e-9);
    }

    struct Good {
        const char* name;
        double seconds, rate;
        std::uint32_t channels;
    } good[] = {{"mono.wav", 0.7, 44100, 1}, {"six.flac", 0.3, 48000, 6}, {"high.wav", 0.25, 192000, 2}};
    // Each file that opens replaces the clip at once, with no error in between. The last one,
    // high.wav, is what the cancelled panel below must leave in place.
    for (const Good& g : good) {
        const QString file = writeClip(g.name, g.seconds, g.rate, g.channels);
        engine.loadClip(file);
        EXPECT_EQ(engine.clipURL(), file);
        // The sample count is cut to a whole number, so a clip may be one sample short. At 44100
        // Hz that is about 0.023 ms, well within 0.1 ms.
        EXPECT_NEAR(engine.clipDuration(), g.seconds, 1e-4) << g.name;
    }

    // The open panel: a cancel changes nothing; a chosen file becomes the clip.
    panel->willCancel();
    engine.openClip();
    // A cancel has no visible result to wait for, so the event loop runs for a while to let a
    // wrong change show itself.
    runFor(50);
    EXPECT_EQ(engine.clipURL(), path("high.wav"));
    panel->willChoose(old);
    engine.openClip();
    ASSERT_TRUE(waitFor([&] { return engine.clipURL() == old; }));
    // The cancelled request counts as well; its settings are checked below.
    ASSERT_EQ(panel->requests().size(), 2);
    EXPECT_EQ(panel->requests()[0].type, FilePanel::ContentType::audio);
    EXPECT_FALSE(panel->requests()[0].multiple);
}

TEST_F(VoiceEngineClipsTest, ExportWritesTheChosenFileAndRevealsIt) {
    addDevices();
    VoiceEngine engine;
    engine.exportClip("Old Lady");
    // Nothing is expected to happen, so the loop is given time and the panel must not have been
    // asked.
    runFor(30);
    EXPECT_TRUE(panel->requests().isEmpty()) << "without a clip nothing happens";

    engine.loadClip(writeClip("clip.wav", 0.8));
    panel->willCancel();
    engine.exportClip("Old Lady");
    runFor(30);
    EXPECT_FALSE(engine.isExporting()) << "a cancelled panel changes nothing";
    ASSERT_EQ(panel->requests().size(), 1);
    EXPECT_EQ(panel->requests()[0].suggestedName, "Old Lady.m4a");
    EXPECT_EQ(panel->requests()[0].type, FilePanel::ContentType::mpeg4Audio);

    panel->willChoose(path("Old Lady.m4a"));
    int exportingChanges = 0;
    // Connected only after the cancelled export, so the two changes counted below belong to the
    // real one: on and off.
    QObject::connect(&engine, &VoiceEngine::isExportingChanged, [&] { ++exportingChanges; });
    engine.exportClip("Old Lady");
    // The start is awaited first. The flag is still false right after exportClip, and waiting only
    // for false would end before any work was done.
    ASSERT_TRUE(waitFor([&] { return engine.isExporting(); }));
    ASSERT_TRUE(waitFor([&] { return !engine.isExporting(); }, 20000));
    EXPECT_EQ(exportingChanges, 2);
    EXPECT_FALSE(engine.errorMessage());
    // The whole list is compared: one path, so neither the cancelled export nor the one without a
    // clip revealed anything.
    EXPECT_EQ(revealer->revealed, QStringList{path("Old Lady.m4a")});
    const auto probe = clipfiles::probe(path("Old Lady.m4a"));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->codec, "aac");
    EXPECT_NEAR(probe->duration, 0.8 + 0.8, 0.03);
}

// The suggested file name is a plain, visible file in the folder the panel shows, whatever the
// voice is called.
TEST_F(VoiceEngineClipsTest, ExportSuggestsASafeFileNameFromTheVoiceName) {
    VoiceEngine engine;
    engine.loadClip(writeClip("clip.wav", 0.3));
    // 300 letters that take two bytes each in UTF-8. Cut to 100 they are 200 bytes, and with
    // ".m4a" 204, within the 255 bytes common Linux filesystems allow for a name.
    const QString longName(300, QChar(0x00E9));
    // Slashes become dashes, leading dots and control characters are dropped, and a name with
    // nothing left becomes "Clip". So "../../etc/passwd" turns into "..-..-etc-passwd" and,
    // without its leading dots, into "-..-etc-passwd".
    const struct {
        QString name;
        QString suggested;
    } cases[] = {
        {"Old Lady", "Old Lady.m4a"},
        {"", "Clip.m4a"},
        {"   ", "Clip.m4a"},
        {"AC/DC: Bon?", "AC-DC: Bon?.m4a"},
        {"../../etc/passwd", "-..-etc-passwd.m4a"},
        {".hidden", "hidden.m4a"},
        {"...", "Clip.m4a"},
        {"Tab\tand\nline", "Tabandline.m4a"},
        {QString::fromUtf8("\xF0\x9F\x8E\x99 Mic"), QString::fromUtf8("\xF0\x9F\x8E\x99 Mic.m4a")},
        {longName, QString(100, QChar(0x00E9)) + ".m4a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        panel->willCancel();
        // The requests add up over the cases, so a new one is recognized by the count growing. The
        // cancel keeps each case from starting a real export.
        const auto before = panel->requests().size();
        engine.exportClip(c.name);
        ASSERT_TRUE(waitFor([&] { return panel->requests().size() > before; }));
        EXPECT_EQ(panel->requests().last().suggestedName, c.suggested);
    }
}

// Quitting while an export renders stops it: no hidden temporary file is left beside the
// destination and no half-written file takes its name; an older file there stays whole.
TEST_F(VoiceEngineClipsTest, QuittingDuringAnExportLeavesNoTemporaryFile) {
    // Two minutes of audio, so that the render is still busy when its temporary file is noticed.
    const QString clip = writeClip("long clip.wav", 120.0);
    QDir().mkpath(path("out"));
    QFile older(path("out/Old Lady.m4a"));
    ASSERT_TRUE(older.open(QIODevice::WriteOnly));
    older.write("an older export");
    older.close();
    // Read from disk at each call. Names that begin with a dot are the temporary files.
    auto hidden = [&] { return QDir(path("out")).entryList(QDir::Files | QDir::Hidden).filter(QRegularExpression("^\\.")); };
    {
        // Leaving this scope destroys the engine in the middle of the export, which is the quit
        // under test.
        VoiceEngine engine;
        engine.loadClip(clip);
        panel->willChoose(path("out/Old Lady.m4a"));
        engine.exportClip("Old Lady");
        // The hidden file on disk is the sign that rendering has really begun; isExporting alone
        // wouldn't show that there is something to clean up.
        ASSERT_TRUE(waitFor([&] { return !hidden().isEmpty(); }, 20000)) << "the render never started";
        EXPECT_TRUE(engine.isExporting());
    }
    // Checked directly after the destructor, with no event loop in between: the engine must have
    // stopped the render and removed its file before it was gone.
    EXPECT_EQ(hidden(), QStringList{});
    EXPECT_EQ(QDir(path("out")).entryList(QDir::Files | QDir::Hidden), QStringList{"Old Lady.m4a"});
    QFile kept(path("out/Old Lady.m4a"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "an older export");
    EXPECT_TRUE(revealer->revealed.isEmpty());
}

// A finished export whose file no file manager could show says where the file is, until the
// next export or another clip.
TEST_F(VoiceEngineClipsTest, AnExportNoFileManagerShowsSaysWhereTheFileIs) {
    addDevices();
    VoiceEngine engine;
    engine.loadClip(writeClip("clip.wav", 0.4));
    // Waits for the flag to go on and then off, so each call ends with a finished export and its
    // note settled.
    auto exportTo = [&](const QString& file) {
        panel->willChoose(file);
        engine.exportClip("Old Lady");
        EXPECT_TRUE(waitFor([&] { return engine.isExporting(); }));
        EXPECT_TRUE(waitFor([&] { return !engine.isExporting(); }, 20000));
    };
    exportTo(path("shown.m4a"));
    EXPECT_EQ(engine.exportNotShown(), std::nullopt) << "a file manager showed it";

    revealer->shows = false;
    int changes = 0;
    // Connected after the export that was shown, so the single change counted below is the note
    // appearing.
    QObject::connect(&engine, &VoiceEngine::exportNotShownChanged, [&] { ++changes; });
    exportTo(path("Old Lady.m4a"));
    EXPECT_FALSE(engine.errorMessage()) << "the export itself worked";
    // The note holds the full path, and it isn't an error: the export is complete and the file
    // exists.
    EXPECT_EQ(engine.exportNotShown(), std::optional<QString>(path("Old Lady.m4a")));
    EXPECT_TRUE(QFile::exists(path("Old Lady.m4a")));
    EXPECT_EQ(changes, 1);

    // The next export starts without the old note; another clip drops it too.
    panel->willChoose(path("again.m4a"));
    engine.exportClip("Old Lady");
    // Checked while the export still runs: the old note must go at the start, not when the new one
    // replaces it at the end.
    ASSERT_TRUE(waitFor([&] { return engine.isExporting(); }));
    EXPECT_EQ(engine.exportNotShown(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !engine.isExporting(); }, 20000));
    EXPECT_EQ(engine.exportNotShown(), std::optional<QString>(path("again.m4a")));
    // Loading a clip is the second way to drop the note, here one that belongs to the latest
    // export.
    engine.loadClip(writeClip("other.wav", 0.3));
    EXPECT_EQ(engine.exportNotShown(), std::nullopt);
}

TEST_F(VoiceEngineClipsTest, AFailedExportReportsTheErrorAndKeepsTheOlderFile) {
    VoiceEngine engine;
    const QString clip = writeClip("clip.wav", 0.5);
    engine.loadClip(clip);
    QFile older(path("out.m4a"));
    ASSERT_TRUE(older.open(QIODevice::WriteOnly));
    older.write("an older export");
    older.close();

    // The case that deletes the source must come last, because the clip is written only once,
    // before the loop.
    struct Case {
        const char* what;
        QString destination;
        bool deleteSource;
        QString message;
    } cases[] = {
        {"no such folder", path("gone/out.m4a"), false,
         "Export failed: The file “out.m4a” couldn't be created: No such file or directory"},
        {"the source is deleted after the panel", path("out.m4a"), true, "Export failed: The file “clip.wav” doesn't exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        panel->willChoose(c.destination);
        // Runs when the panel is shown, after the clip was loaded and before rendering begins, so
        // the engine still holds the path of a file that is gone.
        panel->onShow = [&](const ScriptedFilePanel::Request&) {
            if (c.deleteSource) QFile::remove(clip);
        };
        engine.setErrorMessage(std::nullopt);
        ASSERT_TRUE(exportRuns(engine, "Natural"));
        EXPECT_EQ(engine.errorMessage(), c.message);
        // Checked in both cases. In the first the destination is another folder, so the older file
        // must not be touched at all.
        QFile kept(path("out.m4a"));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), QByteArray("an older export"));
        EXPECT_TRUE(revealer->revealed.isEmpty());
    }
}

TEST_F(VoiceEngineClipsTest, PlaybackPlaysThroughTheVoiceAndStopsOnRequestOrAtTheEnd) {
    addDevices();
    VoiceEngine engine;
    engine.startPlayback();
    EXPECT_FALSE(engine.isPlaying()) << "no clip";
    engine.loadClip(writeClip("clip.wav", 0.3));
    engine.startPlayback();
    ASSERT_TRUE(engine.isPlaying()) << engine.errorMessage().value_or("").toStdString();
    ASSERT_TRUE(VoiceEngineTesting::playEngine(engine));
    // The test never sets a voice: this is the one a new engine has once the stored settings are
    // reset.
    EXPECT_EQ(engine.voice(), Voice::oldLady());
    engine.stopPlayback();
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_FALSE(VoiceEngineTesting::playEngine(engine));
    // The engine pointer being gone isn't enough; the simulated hardware must have been given back
    // its output unit as well.
    EXPECT_EQ(hw->liveUnits(), 0) << "the playback's output unit is released";

    // Started again on the same engine, to show that a stop leaves nothing behind that blocks the
    // next playback.
    engine.startPlayback();
    ASSERT_TRUE(engine.isPlaying());
    // The simulated clock plays the clip (and more) to its end: the completion stops it.
    for (int i = 0; i < 40 && engine.isPlaying(); ++i) {
        // 4800 frames are 0.1 s at 48 kHz, so the loop allows up to 4 s for a clip of 0.3 s. The
        // event loop then runs so that the end of playback can reach the engine.
        hw->advance(4800, 480);
        runFor(20);
    }
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_FALSE(VoiceEngineTesting::playEngine(engine));
    EXPECT_FALSE(engine.errorMessage());
}

TEST_F(VoiceEngineClipsTest, PlaybackCantStartWhileRecordingOrConvertingOrWithoutAnOutput) {
    VoiceEngine engine;
    engine.loadClip(writeClip("clip.wav", 0.3));
    // No device exists yet, so this start fails for lack of an output. The devices are added
    // afterwards for the other two cases.
    engine.startPlayback();
    EXPECT_FALSE(engine.isPlaying());
    ASSERT_TRUE(engine.errorMessage());
    EXPECT_TRUE(engine.errorMessage()->startsWith("Couldn't start playback: ")) << engine.errorMessage()->toStdString();
    EXPECT_EQ(engine.brokenEngineCount(), 1u);

    addDevices();
    engine.setErrorMessage(std::nullopt);
    engine.toggleRecording();
    ASSERT_TRUE(engine.isRecording());
    engine.startPlayback();
    EXPECT_FALSE(engine.isPlaying()) << "while recording";
    engine.toggleRecording();
    // The finished recording became the clip, so its file is removed and the test's own clip is
    // loaded again below.
    QFile::remove(engine.clipURL().value_or(QString()));

    engine.loadClip(path("clip.wav"));
    // This converter never calls its Done, so the engine stays in the converting state for the
    // rest of the test.
    ClipConversion::setConverter([](VoiceEngine&, const QString&, const CloneTarget&, ClipConversion::Done) {});
    engine.setClone(ann());
    engine.startPlayback();
    EXPECT_TRUE(engine.isConverting());
    // The second start arrives while the first one still waits for its conversion; it must not
    // play the unconverted clip instead.
    engine.startPlayback();
    EXPECT_FALSE(engine.isPlaying()) << "while converting";
}

TEST_F(VoiceEngineClipsTest, ClonedVoicesWithoutTheCloningServiceReportIt) {
    addDevices();
    VoiceEngine engine;
    engine.loadClip(writeClip("clip.wav", 0.3));
    // Neither a cloner nor a converter is set, so the conversion has to fail, and it does so after
    // startPlayback has returned.
    engine.setClone(ann());
    int converting = 0;
    QObject::connect(&engine, &VoiceEngine::isConvertingChanged, [&] { ++converting; });
    engine.startPlayback();
    EXPECT_TRUE(engine.isConverting());
    ASSERT_TRUE(waitFor([&] { return !engine.isConverting(); }));
    // On and off once each: a failure ends the converting state in the same way as a success
    // would.
    EXPECT_EQ(converting, 2);
    EXPECT_EQ(engine.errorMessage(), "Couldn't convert the clip to Ann's voice: Voice cloning isn't available.");
    EXPECT_FALSE(engine.isPlaying());

    engine.setErrorMessage(std::nullopt);
    panel->willChoose(path("ann.m4a"));
    // Export meets the same failure but reports it under its own heading, and it must not leave a
    // file under the chosen name.
    ASSERT_TRUE(exportRuns(engine, "Ann"));
    EXPECT_EQ(engine.errorMessage(), "Export failed: Voice cloning isn't available.");
    EXPECT_FALSE(QFile::exists(path("ann.m4a")));
}

TEST_F(VoiceEngineClipsTest, OnlyConvertedFilesInTheTemporaryFolderAreUsedAndDeletedAfterUse) {
    addDevices();
    VoiceEngine engine;
    const QString clip = writeClip("clip.wav", 0.3);
    engine.loadClip(clip);
    engine.setClone(ann());
    // One id for all three names, so they differ only in folder and prefix, the two things that
    // decide whether a file is accepted.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString inTemp = QDir(QDir::tempPath()).filePath("MivoAudio-converted-" + id + ".wav");
    const QString outside = path("MivoAudio-converted-" + id + ".wav");
    const QString otherInTemp = QDir(QDir::tempPath()).filePath("MivoAudio-" + id + ".wav");
    QString answer;
    QStringList asked;
    // Plays the conversion service: it copies the clip to the path of the current case and answers
    // with that path. When the path is the clip itself, QFile::copy refuses to overwrite it and
    // the clip stays as it is.
    ClipConversion::setConverter([&](VoiceEngine& e, const QString& source, const CloneTarget& t, ClipConversion::Done done) {
        asked << source + " as " + t.name;
        QFile::copy(clip, answer);
        // The answer comes later, as from a real service. The timer is tied to the engine, so it
        // can't fire after the engine is gone, and the path is captured by value because `answer`
        // changes with each case.
        QTimer::singleShot(10, &e, [done, a = answer] { done(a, QString()); });
    });

    // A converted file is used, and deleted after, only when it has the converted-clip form;
    // any other answer (the clip itself, a file elsewhere) fails and deletes nothing.
    struct Case {
        const char* what;
        QString converted;
        bool exporting;
        bool accepted;
    } cases[] = {
        {"played, in the temporary folder", inTemp, false, true},
        {"played, elsewhere", outside, false, false},
        {"played, another temporary file", otherInTemp, false, false},
        {"exported, in the temporary folder", inTemp, true, true},
        {"exported, elsewhere", outside, true, false},
        {"the service answers the clip itself", clip, false, false},
        {"exported, the service answers the clip itself", clip, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer = c.converted;
        engine.setErrorMessage(std::nullopt);
        // Removed in each round, so a file found later was written by this case and not by an
        // earlier one.
        QFile::remove(path("ann.m4a"));
        if (c.exporting) {
            panel->willChoose(path("ann.m4a"));
            ASSERT_TRUE(exportRuns(engine, "Ann"));
            if (c.accepted) {
                EXPECT_FALSE(engine.errorMessage());
                const auto probe = clipfiles::probe(path("ann.m4a"));
                ASSERT_TRUE(probe);
                // 0.3 s of converted audio and 0.8 s of tail make 1.1 s.
                EXPECT_NEAR(probe->duration, 0.3 + 0.8, 0.03) << "the converted audio plus the tail";
            } else {
                EXPECT_EQ(engine.errorMessage(),
                          "Export failed: The voice model answered with another file than the converted clip.");
                EXPECT_FALSE(QFile::exists(path("ann.m4a")));
            }
        } else if (c.accepted) {
            engine.startPlayback();
            ASSERT_TRUE(waitFor([&] { return engine.isPlaying(); }));
            // The file may go only after playback has stopped, since the player still reads from
            // it; the check after the branches sees it deleted.
            EXPECT_TRUE(QFile::exists(c.converted)) << "kept while it plays";
            engine.stopPlayback();
        } else {
            engine.startPlayback();
            ASSERT_TRUE(waitFor([&] { return !engine.isConverting(); }));
            EXPECT_FALSE(engine.isPlaying());
            EXPECT_EQ(engine.errorMessage(), "Couldn't convert the clip to Ann's voice: The voice model answered "
                                             "with another file than the converted clip.");
        }
        // Both sides must agree: an accepted file is gone, a refused one is still there, whether
        // it was played or exported.
        EXPECT_EQ(QFile::exists(c.converted), !c.accepted) << "deleted exactly when used";
        // Refused files are cleared for the next case, which may copy to the same path. The clip
        // is spared because the later cases still need it.
        if (!c.accepted && c.converted != clip) QFile::remove(c.converted);
    }
    EXPECT_TRUE(QFile::exists(clip));
    // Seven cases, each of which asked the service exactly once, so nothing was retried or
    // answered from an earlier result.
    EXPECT_EQ(asked.size(), 7);
    EXPECT_EQ(asked.first(), clip + " as Ann");
    QFile::remove(inTemp);
}

TEST_F(VoiceEngineClipsTest, AnotherVoiceChosenDuringAConversionPlaysNothingAndDeletesTheFile) {
    addDevices();
    VoiceEngine engine;
    const QString clip = writeClip("clip.wav", 0.3);
    engine.loadClip(clip);
    engine.setClone(ann());
    const QString converted = QDir(QDir::tempPath()).filePath("MivoAudio-converted-" + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".wav");
    // Holds the service's answer back, so the test itself decides when the conversion ends.
    ClipConversion::Done pending;
    ClipConversion::setConverter([&](VoiceEngine&, const QString&, const CloneTarget&, ClipConversion::Done done) {
        pending = std::move(done);
    });
    engine.startPlayback();
    ASSERT_TRUE(engine.isConverting());
    engine.setVoice(Voice::middleAgedMan());
    // The file appears only now, after the voice was changed and just before the answer that names
    // it.
    ASSERT_TRUE(QFile::copy(clip, converted));
    // A late answer still has to be handled: the engine no longer wants the file, but it is the
    // one that must delete it.
    pending(converted, QString());
    EXPECT_FALSE(engine.isConverting());
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_FALSE(QFile::exists(converted));
    // Choosing another voice is no failure, so no message appears.
    EXPECT_FALSE(engine.errorMessage());
}

TEST_F(VoiceEngineClipsTest, ClipsOfAnyRateAndChannelCountPlayAndExport) {
    addDevices();
    VoiceEngine engine;
    struct Case {
        const char* name;
        double rate;
        std::uint32_t channels;
    } cases[] = {{"mono44.wav", 44100, 1}, {"six.wav", 48000, 6}, {"high.wav", 192000, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.setErrorMessage(std::nullopt);
        engine.loadClip(writeClip(c.name, 0.4, c.rate, c.channels));
        engine.startPlayback();
        ASSERT_TRUE(engine.isPlaying()) << engine.errorMessage().value_or("").toStdString();
        // Summed again from the start in each round, because the output returns everything
        // rendered so far. It is read only while playback runs, and the last such value is kept.
        double heard = 0;
        for (int i = 0; i < 40 && engine.isPlaying(); ++i) {
            hw->advance(4800, 480);
            runFor(20);
            if (engine.isPlaying()) {
                heard = 0;
                for (const auto& channel : hw->rendered(phones)) heard += energy(channel);
            }
        }
        EXPECT_FALSE(engine.isPlaying()) << "played to its end";
        // Without this check a path that ran silently to its end would pass too.
        EXPECT_GT(heard, 1.0) << "the output heard it";

        panel->willChoose(path(QString(c.name) + ".m4a"));
        ASSERT_TRUE(exportRuns(engine, "Natural"));
        EXPECT_FALSE(engine.errorMessage());
        const auto probe = clipfiles::probe(path(QString(c.name) + ".m4a"));
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->channels, int(c.channels));
        // 0.4 s and the 0.8 s tail, the same for each rate and channel count.
        EXPECT_NEAR(probe->duration, 1.2, 0.03);
    }
}

TEST_F(VoiceEngineClipsTest, ExportUsesTheNeutralVoiceWhileNaturalVoiceIsOn) {
    VoiceEngine engine;
    engine.setVoice(Voice::oldLady());
    // Written by hand and not with writeClip, because the samples are needed again for the
    // comparison.
    const auto said = testsignal::vowel(150, 48000, 48000, {700, 1220, 2600}, 0.4f, true);
    clipfiles::write(path("clip.wav"), 48000, {said});
    engine.loadClip(path("clip.wav"));
    struct Case {
        bool bypass;
        bool likeTheClip;
    } cases[] = {{true, true}, {false, false}};
    // Old Lady stays the chosen voice in both rounds, so a difference between the two files comes
    // from the bypass alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bypass);
        engine.setBypass(c.bypass);
        const QString out = path(c.bypass ? "natural.m4a" : "voiced.m4a");
        panel->willChoose(out);
        ASSERT_TRUE(exportRuns(engine, "Old Lady"));
        ASSERT_FALSE(engine.errorMessage());
        const double similar = clipfiles::correlation(said, clipfiles::read(out)[0], 9600, 36000);
        if (c.likeTheClip) EXPECT_GT(similar, 0.9);
        else EXPECT_LT(similar, 0.6);
    }
}

// ---- clips converted by the real worker on its test backend

namespace {

// The converted-clip files in the temporary folder.
QStringList convertedFiles() {
    // Lists only names, read from the temporary folder that is current at the time of the call; it
    // follows TMPDIR.
    return QDir(QDir::tempPath()).entryList({"MivoAudio-converted-*"}, QDir::Files);
}

}  // namespace

// Adds a real VoiceCloner with its worker to the clip fixture. Every test ends with the check that
// the temporary folder holds the same converted files as at its start.
class ClonedClipsTest : public VoiceEngineClipsTest {
protected:
    void SetUp() override {
        // A temporary folder of this test's own, so converted files of tests running beside
        // it are not counted.
        oldTemp = qgetenv("TMPDIR");
        ASSERT_TRUE(temp.isValid());
        // Must come before anything that creates a temporary file, so that the worker and the
        // engine both use this folder.
        qputenv("TMPDIR", temp.path().toUtf8());
        VoiceEngineClipsTest::SetUp();
        addDevices();
        clonertest::installInterpreter();
        clonertest::useTestBackend();
        // The state to compare with at the end, taken before any engine or cloner exists.
        before = convertedFiles();
    }
    void TearDown() override {
        // The engine goes first because it holds a plain pointer to the cloner.
        engine.reset();
        cloner.reset();
        VoiceCloner::setWorkerScriptOverride({});
        // Checked once both are gone, when nothing can delete a file any more, and while TMPDIR
        // still points to this test's folder.
        EXPECT_EQ(convertedFiles(), before) << "no converted file is left behind";
        VoiceEngineClipsTest::TearDown();
        if (oldTemp.isNull()) qunsetenv("TMPDIR");
        else qputenv("TMPDIR", oldTemp);
    }
    // An engine with a cloned voice whose sample is a 200 Hz vowel, and a 1 s clip at 150 Hz
    // loaded.
    VoiceEngine& make() {
        cloner = std::make_unique<VoiceCloner>();
        engine = std::make_unique<VoiceEngine>();
        engine->setCloner(cloner.get());
        // Three seconds at 44100 Hz. The pitch differs from the clip's, which lets the export test
        // hear whether a conversion took place.
        clipfiles::write(path("ref.wav"), 44100, {testsignal::vowel(200, 44100, 3 * 44100)});
        CloneTarget target{QUuid::createUuid(), "Ann", {{path("ref.wav"), "words"}}};
        engine->setClone(target);
        engine->loadClip(writeClip("clip.wav", 1.0));
        // The fixture owns the engine; the reference is good until engine.reset() or another
        // make().
        return *engine;
    }
    QStringList newConverted() const {
        QStringList now = convertedFiles();
        // What was there before the test is taken off, so the rest was made during it.
        for (const QString& f : before) now.removeAll(f);
        return now;
    }

    QTemporaryDir temp;
    QByteArray oldTemp;
    QStringList before;
    // Declared before the engine, so it is destroyed after it, in the same order as in TearDown.
    std::unique_ptr<VoiceCloner> cloner;
    std::unique_ptr<VoiceEngine> engine;
};

TEST_F(ClonedClipsTest, PlaybackPlaysTheConvertedFileThroughNaturalVoiceAndDeletesItAfter) {
    VoiceEngine& e = make();
    e.setVoice(Voice::oldLady());
    // The clone is set again after Old Lady was chosen, so a shifting voice is the last ordinary
    // one. Playback must not apply it on top of the conversion.
    e.setClone(CloneTarget{QUuid::createUuid(), "Ann", {{path("ref.wav"), "words"}}});
    e.startPlayback();
    EXPECT_TRUE(e.isConverting());
    // Ends on playback or on a failed conversion, so a failure is reported at once and not after
    // the whole timeout.
    ASSERT_TRUE(waitFor([&] { return e.isPlaying() || !e.isConverting(); }, 30000));
    ASSERT_TRUE(e.isPlaying()) << e.errorMessage().value_or("").toStdString();
    EXPECT_FALSE(e.isConverting());
    EXPECT_EQ(VoiceEngineTesting::playVoice(e), Voice::natural()) << "the conversion is the voice";
    const QStringList converted = newConverted();
    ASSERT_EQ(converted.size(), 1);
    const QString file = QDir(QDir::tempPath()).filePath(converted.first());
    {
        // The scope closes the file before playback stops and the engine deletes it.
        AudioFile audio(file);
        EXPECT_EQ(audio.processingFormat().sampleRate(), 24000);
        EXPECT_NEAR(double(audio.length()) / 24000, 1.0, 0.01) << "the clip's length";
    }
    e.stopPlayback();
    // The converted copy goes, while the clip it was made from stays.
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(QFile::exists(path("clip.wav")));
}

TEST_F(ClonedClipsTest, ExportHoldsTheConvertedAudioPlusTheTail) {
    VoiceEngine& e = make();
    panel->willChoose(path("ann.m4a"));
    ASSERT_TRUE(exportRuns(e, "Ann"));
    EXPECT_FALSE(e.errorMessage()) << e.errorMessage().value_or("").toStdString();
    const auto probe = clipfiles::probe(path("ann.m4a"));
    ASSERT_TRUE(probe);
    EXPECT_NEAR(probe->duration, 1.0 + 0.8, 0.03);
    // The worker moved the clip's 150 Hz to the sample's 200 Hz.
    const std::vector<float> audio = clipfiles::read(path("ann.m4a"))[0];
    // The search range of 80 to 400 Hz holds both the clip's 150 Hz and the sample's 200 Hz, so an
    // unconverted export would be measured correctly and rejected. It starts 0.3 s in, past the
    // onset.
    const double hz = testsignal::autocorrelationPitch(audio, std::size_t(0.3 * probe->sampleRate), 4096,
                                                       probe->sampleRate, 80, 400);
    EXPECT_NEAR(hz, 200, 12);
    EXPECT_TRUE(newConverted().isEmpty());
}

TEST_F(ClonedClipsTest, AReplyNamingAnotherFileDeletesNothingAndFails) {
    // A worker that answers every request with the clip it was given.
    const QString script = path("echo_source_worker.py");
    // The script says that it is ready, then answers each request that has an id with success and
    // the request's own source path as the output.
    clonertest::writeFile(script, R"(import sys, json
sys.stdout.write('{"ready": true}\n'); sys.stdout.flush()
for line in sys.stdin:
    r = json.loads(line)
    if "id" in r:
        print(json.dumps({"id": r["id"], "ok": True, "output": r.get("source", "")}), flush=True)
)");
    // Set before make() builds the cloner, so that its worker is this script from the start.
    VoiceCloner::setWorkerScriptOverride(script);
    VoiceEngine& e = make();
    // The bytes are kept, since a file that merely still exists could have been overwritten.
    const QByteArray clip = clonertest::readFile(path("clip.wav"));
    e.startPlayback();
    ASSERT_TRUE(waitFor([&] { return !e.isConverting(); }, 30000));
    EXPECT_FALSE(e.isPlaying());
    EXPECT_EQ(e.errorMessage(), "Couldn't convert the clip to Ann's voice: The voice model answered with another "
                                "file than the converted clip.");
    // The same worker answers the export, which must refuse the path as playback did and write
    // nothing.
    panel->willChoose(path("ann.m4a"));
    ASSERT_TRUE(exportRuns(e, "Ann"));
    EXPECT_EQ(e.errorMessage(), "Export failed: The voice model answered with another file than the converted clip.");
    EXPECT_FALSE(QFile::exists(path("ann.m4a")));
    EXPECT_EQ(clonertest::readFile(path("clip.wav")), clip) << "the clip is untouched";
}

TEST_F(ClonedClipsTest, AnotherVoiceChosenDuringTheConversionPlaysNothing) {
    // The delay keeps the conversion running long enough for the voice to be changed in the middle
    // of it.
    clonertest::useTestBackend(QJsonObject{{"delays", QJsonObject{{"convert", 0.8}}}});
    VoiceEngine& e = make();
    e.startPlayback();
    ASSERT_TRUE(e.isConverting());
    runFor(200);
    e.setVoice(Voice::middleAgedMan());
    ASSERT_TRUE(waitFor([&] { return !e.isConverting(); }, 30000));
    // Time for a playback that starts wrongly just after the conversion ends to show itself.
    runFor(100);
    EXPECT_FALSE(e.isPlaying());
    EXPECT_FALSE(e.errorMessage());
    EXPECT_TRUE(newConverted().isEmpty()) << "the converted file was deleted";
}

TEST_F(ClonedClipsTest, TheServiceGoingAwayDuringAConversionEndsIt) {
    clonertest::useTestBackend(QJsonObject{{"delays", QJsonObject{{"convert", 5.0}}}});
    VoiceEngine& e = make();
    e.startPlayback();
    ASSERT_TRUE(e.isConverting());
    runFor(300);
    // Destroys the service while the engine still waits for it. The checks follow without running
    // the event loop, so the pending conversion must be answered during the destruction itself.
    cloner.reset();
    EXPECT_FALSE(e.isConverting());
    EXPECT_FALSE(e.isPlaying());
    EXPECT_EQ(e.errorMessage(),
              "Couldn't convert the clip to Ann's voice: Voice cloning was closed before the voice model answered.");
    // Lets anything still queued arrive, to show that it neither crashes the engine nor leaves a
    // file.
    runFor(100);
    EXPECT_TRUE(newConverted().isEmpty());
}
