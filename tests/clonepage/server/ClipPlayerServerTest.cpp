// The page's preview player on the private sound server: a preview whose stream the server
// ends returns to idle, though no callback of that stream ever comes again.
#include "clonepage/ClipPlayer.h"
#include "cloning/CloneTestFiles.h"
#include "devices/server/SoundServer.h"
#include "platform/hal/PulseConnection.h"

#include <QTemporaryDir>

#include <functional>

namespace {

class ClipPlayerServerTest : public SoundServer {
protected:
    void SetUp() override {
        SoundServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        defaultSink_ = pactl({"get-default-sink"});
    }
    // The tests after this one find the server's default output as it was.
    void TearDown() override {
        if (!defaultSink_.isEmpty()) pactl({"set-default-sink", defaultSink_});
        SoundServer::TearDown();
    }

    // The sink's playback streams, one "index<TAB>sink<TAB>..." line each.
    QStringList streamsOn(const QString& sinkName) {
        const QString sink = pactl({"list", "short", "sinks"});
        QString index;
        for (const QString& line : sink.split('\n', Qt::SkipEmptyParts))
            if (line.section('\t', 1, 1) == sinkName) index = line.section('\t', 0, 0);
        QStringList found;
        for (const QString& line : pactl({"list", "short", "sink-inputs"}).split('\n', Qt::SkipEmptyParts))
            if (!index.isEmpty() && line.section('\t', 1, 1) == index) found << line.section('\t', 0, 0);
        return found;
    }

    // Ends a playback stream as the server does when it kills one (pactl has no such command).
    static void kill(const QString& stream) {
        hal::PulseConnection conn(std::nullopt, "killer");
        ASSERT_EQ(conn.connect(hal::PulseConnection::kTimeout), 0);
        hal::PulseConnection::Lock lock(conn);
        EXPECT_EQ(conn.runWithSuccess<pa_context>([&](pa_context_success_cb_t cb, void* userdata) {
            return pa_context_kill_sink_input(conn.context(), stream.toUInt(), cb, userdata);
        }), 0);
    }

    QTemporaryDir files;
    QString defaultSink_;
};

TEST_F(ClipPlayerServerTest, APreviewWhoseStreamIsKilledOrWhoseSinkGoesReturnsToIdle) {
    struct Case {
        const char* what;
        std::function<void(const QString& module, const QString& stream)> happen;
    } cases[] = {
        {"the server kills the stream", [&](const QString&, const QString& stream) {
             kill(stream);
         }},
        {"the sink is unloaded", [&](const QString& module, const QString&) { unload(module); }},
    };
    const QString file = files.filePath("long.wav");
    clonetest::writeTone(file, 20.0, 24000);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString sinkName = QString("mivo_preview_%1").arg(n++);
        const QString module = loadSink(sinkName);
        pactl({"set-default-sink", sinkName});
        ASSERT_TRUE(waitFor([&] {
            const auto d = hw->defaultDevice(hal::Scope::output);
            return d && hw->uid(*d) == sinkName;
        }));
        ClipPlayer player;
        player.play(file);
        ASSERT_EQ(player.playing(), file);
        QStringList streams;
        ASSERT_TRUE(waitFor([&] { return (streams = streamsOn(sinkName)).size() == 1; }))
            << "the preview plays on the sink";
        int changes = 0;
        QObject::connect(&player, &ClipPlayer::playingChanged, [&] { ++changes; });
        c.happen(module, streams.first());
        EXPECT_TRUE(waitFor([&] { return !player.playing(); }, 5000)) << "the preview ends with its stream";
        EXPECT_EQ(changes, 1);
    }
}

}  // namespace
