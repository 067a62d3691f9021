/*
 * Compares, hashes and parses voice samples. Parsing takes the keys one by one and stops with
 * nullopt at the first bad value, so a caller gets a complete sample or none. Equality and hashing
 * read the same five fields and must change together, or equal samples could hash differently.
 */
#include "VoiceSample.h"

#include "ClonedVoice.h"

#include <QHashFunctions>
#include <QJsonObject>

bool VoiceSample::operator==(const VoiceSample& o) const {
    return id == o.id && file == o.file && transcript == o.transcript && duration == o.duration &&
           added == o.added;
}

size_t qHash(const VoiceSample& s, size_t seed) noexcept {
    QtPrivate::QHashCombine combine;
    seed = combine(seed, s.id);
    seed = combine(seed, s.file);
    seed = combine(seed, s.transcript);
    const double duration = s.duration == 0 ? 0.0 : s.duration;  // -0 hashes as +0: they compare equal
    seed = combine(seed, duration);
    // An invalid date has no meaningful millisecond count, so it hashes as a fixed -1. A valid
    // date 1 ms before the epoch gets the same hash, which is only a collision, since equality
    // still tells them apart.
    seed = combine(seed, s.added.isValid() ? s.added.toMSecsSinceEpoch() : qint64(-1));
    return seed;
}

bool VoiceSample::isSafeFileName(const QString& name) {
    // NUL is refused as well because system file calls take a name as ending there.
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
           !name.contains(QChar(0));
}

std::optional<VoiceSample> VoiceSample::fromJson(const QJsonValue& value, const QDateTime& now) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    VoiceSample s;

    const QJsonValue file = o.value("file");
    if (!file.isString() || !isSafeFileName(file.toString())) return std::nullopt;
    s.file = file.toString();

    // Only an absent key gets a default. An explicit JSON null is not undefined, so it fails the
    // type check and rejects the sample; the optional keys below work the same way.
    if (const QJsonValue id = o.value("id"); id.isUndefined()) {
        s.id = QUuid::createUuid();
    } else {
        if (!id.isString()) return std::nullopt;
        const auto parsed = ClonedVoice::uuidFromText(id.toString());
        if (!parsed) return std::nullopt;
        s.id = *parsed;
    }

    if (const QJsonValue t = o.value("transcript"); !t.isUndefined()) {
        if (!t.isString()) return std::nullopt;
        s.transcript = t.toString();
    }

    if (const QJsonValue d = o.value("duration"); !d.isUndefined()) {
        if (!d.isDouble()) return std::nullopt;
        s.duration = d.toDouble();
    }

    if (const QJsonValue a = o.value("added"); a.isUndefined()) {
        s.added = now;
    } else {
        if (!a.isDouble()) return std::nullopt;
        const auto date = ClonedVoice::dateFromReferenceSeconds(a.toDouble());
        if (!date) return std::nullopt;
        s.added = *date;
    }
    return s;
}
