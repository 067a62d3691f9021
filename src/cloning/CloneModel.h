#pragma once

#include "ClonedVoice.h"

#include <QMetaType>
#include <QSet>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>

// The two speech models a cloned voice can speak with, and the rule that decides which of
// a voice's samples each one listens to. Use the two constants: CloneModel::fast and
// CloneModel::best.
class CloneModel {
public:
    enum class Kind { fast, best };

    static const CloneModel fast;
    static const CloneModel best;
    // In this order: fast, then best.
    static const std::array<CloneModel, 2> allCases;

    constexpr explicit CloneModel(Kind kind) : kind_(kind) {}
    constexpr Kind kind() const { return kind_; }
    constexpr bool operator==(const CloneModel& other) const { return kind_ == other.kind_; }
    constexpr bool operator!=(const CloneModel& other) const { return kind_ != other.kind_; }

    // The stored and sent name: "chatterbox-turbo" or "qwen"; also the model's id.
    QString rawValue() const;
    QString id() const { return rawValue(); }
    // The model a stored name names; none for any other text.
    static std::optional<CloneModel> fromRawValue(const QString& raw);

    // Seconds of sample audio the model listens to (15 for fast, 40 for best); also the
    // maximum reference length sent to the worker.
    double window() const;

    // The model's repository in the Hugging Face hub, as the worker loads it.
    QString hubRepoID() const;
    // Its folder in the hub cache: "models--" + owner + "--" + name.
    QString hubCacheFolderName() const;
    // The hub cache folder the hub library itself uses: $HF_HUB_CACHE, else $HF_HOME/hub,
    // else $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub.
    static QString hubCacheDirectory();
    // Whether the model's files are in the hub cache: some folder in its "snapshots" folder
    // holds at least one entry. Read from disk on every call.
    bool isDownloaded() const;

    // Ids of the samples the model listens to, by the listening-window rule.
    QSet<QUuid> usedSamples(const ClonedVoice& voice) const;
    // Seconds of the voice the model listens to: the whole durations of the used samples,
    // at most the window.
    double usedSeconds(const ClonedVoice& voice) const;

private:
    Kind kind_;
};

inline constexpr CloneModel CloneModel::fast{CloneModel::Kind::fast};
inline constexpr CloneModel CloneModel::best{CloneModel::Kind::best};
inline constexpr std::array<CloneModel, 2> CloneModel::allCases{CloneModel::fast, CloneModel::best};

Q_DECLARE_METATYPE(CloneModel)
