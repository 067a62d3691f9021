#pragma once

#include <QDateTime>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <cstddef>
#include <functional>
#include <optional>

// One recorded speech sample of a cloned voice. Its audio is the file `file` inside its
// voice's folder; `file` is a bare file name, never a path.
struct VoiceSample {
    QUuid id;
    QString file;
    QString transcript;  // may be empty
    double duration = 0;  // seconds
    QDateTime added;      // UTC

    bool operator==(const VoiceSample& other) const;
    bool operator!=(const VoiceSample& other) const { return !(*this == other); }

    // Whether `name` can name a file inside a voice's folder: not empty, not "." or "..",
    // no "/" (anything else would reach outside the folder).
    static bool isSafeFileName(const QString& name);

    // JSON form: {"id","file","transcript","duration","added"} in that order (see
    // ClonedVoice::encodeList). Reading needs only "file"; a missing id is made new, a
    // missing transcript is empty, a missing duration 0, a missing date `now`. None when a
    // key has the wrong type, the id is no UUID text or the file name is not safe.
    static std::optional<VoiceSample> fromJson(const QJsonValue& value, const QDateTime& now);
};

size_t qHash(const VoiceSample& sample, size_t seed = 0) noexcept;

template <>
struct std::hash<VoiceSample> {
    size_t operator()(const VoiceSample& s) const noexcept { return qHash(s, 0); }
};

Q_DECLARE_METATYPE(VoiceSample)
