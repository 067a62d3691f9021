/*
 * Checks how a clone model picks reference samples from a voice and how it finds its files in the
 * hub cache. The selection cases work purely on durations held in memory. The cache cases steer
 * the lookup through environment variables, which belong to the whole process and are therefore
 * put back after each use.
 */
#include "cloning/CloneModel.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <initializer_list>
#include <vector>

namespace {

// Makes a voice whose samples have the given lengths and fresh ids. The files s1.wav, s2.wav and
// so on are never created, so the selection has to rely on the stored durations.
ClonedVoice voiceOf(std::initializer_list<double> durations) {
    ClonedVoice v{QUuid::createUuid(), "V", {}};
    int n = 0;
    for (double d : durations)
        v.samples.append({QUuid::createUuid(), QString("s%1.wav").arg(++n), "", d, QDateTime::currentDateTimeUtc()});
    return v;
}

// Positions (0-based) of the used samples.
std::vector<int> usedPositions(const CloneModel& model, const ClonedVoice& v) {
    const QSet<QUuid> used = model.usedSamples(v);
    std::vector<int> positions;
    for (int i = 0; i < v.samples.size(); ++i)
        if (used.contains(v.samples[i].id)) positions.push_back(i);
    // Fails if the set holds an id that is not in the voice, which the loop above would silently
    // pass over. ASSERT can't be used here, since it returns without a value.
    EXPECT_EQ(qsizetype(positions.size()), used.size());
    return positions;
}

// Sets an environment variable for one scope, putting the old value back after.
class ScopedEnv {
public:
    // The initializers save the old state before the body changes it. A null value unsets the
    // variable, while an empty string that is not null sets it to empty.
    ScopedEnv(const char* name, const QString& value) : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        if (value.isNull()) qunsetenv(name);
        else qputenv(name, value.toUtf8());
    }
    ~ScopedEnv() {
        // had_ tells a variable that was empty from one that was not set; old_ is empty in both
        // cases.
        if (had_) qputenv(name_, old_);
        else qunsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name has to outlive the object, as a string literal does.
    const char* name_;
    bool had_;
    QByteArray old_;
};

}  // namespace

TEST(CloneModelTest, ListeningWindowRuleForBothModels) {
    // Both models take samples in order and stop when less than 0.5 s of the window is left. The
    // fast one cuts the sample that overruns its 15 s: after 14.5 s, a 3 s sample gives its first
    // 0.5 s, but after 14.6 s it is left out. The best one cuts only a first sample longer than 40
    // s and otherwise stops at one that does not fit: 30 and 20 give 30.
    const struct {
        const char* what;
        CloneModel model;
        std::initializer_list<double> durations;
        std::vector<int> used;
        double seconds;
    } cases[] = {
        {"no samples", CloneModel::fast, {}, {}, 0},
        {"no samples", CloneModel::best, {}, {}, 0},
        {"two of 10 s fill 15 s", CloneModel::fast, {10, 10}, {0, 1}, 15},
        {"the last sample is cut to 0.5 s", CloneModel::fast, {14.5, 3}, {0, 1}, 15},
        {"less than 0.5 s left stops", CloneModel::fast, {14.6, 3}, {0}, 14.6},
        {"a first sample longer than the window is cut", CloneModel::fast, {30, 20, 5}, {0}, 15},
        {"stops once the window is full", CloneModel::fast, {10, 10, 30}, {0, 1}, 15},
        {"exactly full, nothing more", CloneModel::fast, {15, 0, 1}, {0}, 15},
        {"a 0 s sample is taken when reached", CloneModel::fast, {0, 5}, {0, 1}, 5},
        {"whole samples until one does not fit", CloneModel::best, {30, 20, 5}, {0}, 30},
        {"the scan stops, later short samples stay out", CloneModel::best, {30, 20}, {0}, 30},
        {"a long first sample is taken and cut", CloneModel::best, {50, 5}, {0}, 40},
        {"a long first sample alone", CloneModel::best, {50}, {0}, 40},
        {"two that fit", CloneModel::best, {10, 10, 30}, {0, 1}, 20},
        {"exactly fitting is taken", CloneModel::best, {20, 20, 1}, {0, 1}, 40},
        {"39.5 s used still takes a sample that fits", CloneModel::best, {39.5, 0.5, 3}, {0, 1}, 40},
        {"less than 0.5 s left stops best too", CloneModel::best, {39.6, 0.1}, {0}, 39.6},
    };
    for (const auto& c : cases) {
        const ClonedVoice v = voiceOf(c.durations);
        SCOPED_TRACE(std::string(c.what) + " (" + c.model.rawValue().toStdString() + ")");
        EXPECT_EQ(usedPositions(c.model, v), c.used);
        EXPECT_DOUBLE_EQ(c.model.usedSeconds(v), c.seconds);
    }
}

TEST(CloneModelTest, StoredNamesWindowsAndOrder) {
    ASSERT_EQ(CloneModel::allCases.size(), 2u);
    EXPECT_EQ(CloneModel::allCases[0], CloneModel::fast);
    EXPECT_EQ(CloneModel::allCases[1], CloneModel::best);
    EXPECT_EQ(CloneModel::fast.rawValue(), "chatterbox-turbo");
    EXPECT_EQ(CloneModel::best.rawValue(), "qwen");
    EXPECT_EQ(CloneModel::fast.window(), 15);
    EXPECT_EQ(CloneModel::best.window(), 40);
    for (const CloneModel& m : CloneModel::allCases) EXPECT_EQ(CloneModel::fromRawValue(m.rawValue()), m);
    // Includes the names of the C++ constants, a different case and a trailing space; only the
    // exact stored text counts.
    for (const char* other : {"", "Qwen", "fast", "best", "chatterbox-turbo "}) EXPECT_FALSE(CloneModel::fromRawValue(other)) << other;
    EXPECT_EQ(CloneModel::fast.hubCacheFolderName(), "models--ResembleAI--chatterbox-turbo");
    EXPECT_EQ(CloneModel::best.hubCacheFolderName(), "models--Qwen--Qwen3-TTS-12Hz-1.7B-Base");
}

TEST(CloneModelTest, TheHubCacheFolderIsResolvedAsTheHubLibraryDoes) {
    const QString home = QDir::homePath();
    const struct {
        // The first variable that is set to something wins, from left to right, and each adds its
        // own ending: none, "/hub" or "/huggingface/hub". {} leaves a variable unset and "" sets
        // it empty; both fall through to the next. A leading ~ becomes the home folder.
        QString hubCache, hfHome, xdgCache, expected;
    } cases[] = {
        {"/a/hub", "/b", "/c", "/a/hub"},
        {{}, "/b", "/c", "/b/hub"},
        {{}, {}, "/c", "/c/huggingface/hub"},
        {{}, {}, {}, home + "/.cache/huggingface/hub"},
        {{}, "~/hf", {}, home + "/hf/hub"},
        {"", "", "", home + "/.cache/huggingface/hub"},
    };
    for (const auto& c : cases) {
        // The three guards live for one round, so every case starts from the original environment.
        ScopedEnv a("HF_HUB_CACHE", c.hubCache), b("HF_HOME", c.hfHome), x("XDG_CACHE_HOME", c.xdgCache);
        EXPECT_EQ(CloneModel::hubCacheDirectory(), c.expected);
    }
}

TEST(CloneModelTest, AModelIsDownloadedOnlyWhenASnapshotHoldsFiles) {
    QTemporaryDir cache;
    // Declared after cache, so it is destroyed first and the variable no longer names the folder
    // when that is deleted.
    ScopedEnv env("HF_HUB_CACHE", cache.path());
    const QString snapshots = cache.path() + "/" + CloneModel::fast.hubCacheFolderName() + "/snapshots";

    EXPECT_FALSE(CloneModel::fast.isDownloaded()) << "no folder";
    ASSERT_TRUE(QDir().mkpath(snapshots));
    EXPECT_FALSE(CloneModel::fast.isDownloaded()) << "no snapshot";
    ASSERT_TRUE(QDir().mkpath(snapshots + "/0123abcd"));
    EXPECT_FALSE(CloneModel::fast.isDownloaded()) << "an empty snapshot";
    // A hidden file is enough to count as content, so a listing that skips dotted names would fail
    // the check below.
    QFile hidden(snapshots + "/0123abcd/.gitattributes");
    ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
    hidden.close();
    EXPECT_TRUE(CloneModel::fast.isDownloaded());
    EXPECT_FALSE(CloneModel::best.isDownloaded()) << "each model has its own folder";
}
