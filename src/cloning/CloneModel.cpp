/*
 * Maps the two speech models to their names, hub folders and listening windows, and works out
 * which of a voice's samples each one hears. usedSamples() walks the samples in priority order and
 * fills the window; usedSeconds() builds on its result. isDownloaded() combines the repository's
 * folder name with a cache folder taken from the environment.
 */
#include "CloneModel.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <algorithm>

namespace {

// The worker loads the same repositories; keep the two lists in step.
constexpr const char* kFastRepo = "ResembleAI/chatterbox-turbo";
constexpr const char* kBestRepo = "Qwen/Qwen3-TTS-12Hz-1.7B-Base";

// Shortest stretch of a window worth taking a sample for.
constexpr double kMinimumRemaining = 0.5;

// Expands only a lone "~" or a leading "~/"; "~name/x" stays as it is. An unset variable gives an
// empty text, which the caller takes as not set.
QString environmentPath(const char* name) {
    QString value = qEnvironmentVariable(name);
    if (value == "~") value = QDir::homePath();
    else if (value.startsWith("~/")) value = QDir::homePath() + value.mid(1);
    return value;
}

}  // namespace

QString CloneModel::rawValue() const {
    return kind_ == Kind::fast ? QStringLiteral("chatterbox-turbo") : QStringLiteral("qwen");
}

std::optional<CloneModel> CloneModel::fromRawValue(const QString& raw) {
    for (const CloneModel& m : allCases)
        if (m.rawValue() == raw) return m;
    return std::nullopt;
}

double CloneModel::window() const { return kind_ == Kind::fast ? 15.0 : 40.0; }

QString CloneModel::hubRepoID() const {
    return QString::fromLatin1(kind_ == Kind::fast ? kFastRepo : kBestRepo);
}

QString CloneModel::hubCacheFolderName() const {
    return "models--" + hubRepoID().replace('/', "--");
}

QString CloneModel::hubCacheDirectory() {
    if (QString hub = environmentPath("HF_HUB_CACHE"); !hub.isEmpty()) return hub;
    if (QString home = environmentPath("HF_HOME"); !home.isEmpty()) return QDir(home).filePath("hub");
    QString cache = environmentPath("XDG_CACHE_HOME");
    if (cache.isEmpty()) cache = QDir(QDir::homePath()).filePath(".cache");
    return QDir(cache).filePath("huggingface/hub");
}

bool CloneModel::isDownloaded() const {
    const QDir snapshots(QDir(hubCacheDirectory()).filePath(hubCacheFolderName() + "/snapshots"));
    const QDir::Filters everything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    const QStringList revisions = snapshots.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& revision : revisions) {
        if (!QDir(snapshots.filePath(revision)).entryList(everything).isEmpty()) return true;
    }
    return false;
}

QSet<QUuid> CloneModel::usedSamples(const ClonedVoice& voice) const {
    QSet<QUuid> result;
    const double window = this->window();
    double used = 0;
    for (const VoiceSample& sample : voice.samples) {
        const double remaining = window - used;
        if (remaining < kMinimumRemaining) break;
        double counted = sample.duration;
        if (remaining < sample.duration) {
            // With durations 30, 20 and 5, best takes 30, finds 10 left for 20 and stops, though 5
            // would fit. With 10 and 8, fast counts the second as the 5 left of its 15. A first
            // sample longer than the window is used by both.
            if (kind_ == Kind::best && !result.isEmpty()) break;
            counted = remaining;
        }
        result.insert(sample.id);
        used += counted;
    }
    return result;
}

double CloneModel::usedSeconds(const ClonedVoice& voice) const {
    const QSet<QUuid> used = usedSamples(voice);
    if (used.isEmpty()) return 0;
    double sum = 0;
    for (const VoiceSample& sample : voice.samples)
        if (used.contains(sample.id)) sum += sample.duration;
    // The sum takes whole durations, so 10 and 8 under fast make 18 and are capped to 15.
    return std::min(window(), sum);
}
