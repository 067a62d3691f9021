#pragma once

#include "VoiceSample.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <cstddef>
#include <functional>
#include <optional>

// A cloned voice: a name and the speech samples of one speaker. The order of `samples` is
// their priority: the speech models listen to them in this order.
struct ClonedVoice {
    QUuid id;
    QString name;
    QList<VoiceSample> samples;

    bool operator==(const ClonedVoice& other) const;
    bool operator!=(const ClonedVoice& other) const { return !(*this == other); }

    // None when "id", "name" or "samples" is missing or of the wrong type, or any sample
    // does not read (VoiceSample::fromJson).
    static std::optional<ClonedVoice> fromJson(const QJsonValue& value, const QDateTime& now);

    // The library file's form: a compact JSON array of voices with their keys in field
    // order, UUIDs in upper case, dates as seconds since 2001-01-01 UTC. None when a number
    // is not finite (JSON has no form for it).
    static std::optional<QByteArray> encodeList(const QList<ClonedVoice>& voices);
    // None unless the bytes are a JSON array whose every element reads as a voice.
    static std::optional<QList<ClonedVoice>> decodeList(const QByteArray& bytes, const QDateTime& now);

    // Upper-case 36-character text of a UUID, the form used in files and folder names.
    static QString uuidText(const QUuid& id);
    // A UUID from its 36-character text (either case); none for anything else.
    static std::optional<QUuid> uuidFromText(const QString& text);
    // Dates in the library file: seconds (with fraction) since 2001-01-01 00:00:00 UTC.
    static double referenceSeconds(const QDateTime& date);
    // None when the number is outside the range a date can hold.
    static std::optional<QDateTime> dateFromReferenceSeconds(double seconds);
};

size_t qHash(const ClonedVoice& voice, size_t seed = 0) noexcept;

template <>
struct std::hash<ClonedVoice> {
    size_t operator()(const ClonedVoice& v) const noexcept { return qHash(v, 0); }
};

Q_DECLARE_METATYPE(ClonedVoice)
