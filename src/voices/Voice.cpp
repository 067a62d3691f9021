/*
 * Ties a voice's parameters to one table of JSON keys and member pointers, which presets,
 * equality, hashing and JSON walk in the same order. Id, name, emoji and preset key are outside
 * the table and handled by hand in each place. On reading a list, decodeList gives up at the first
 * bad element, while decodeEntries counts it and goes on; both leave the judgement of an element
 * to fromJson.
 */
#include "Voice.h"

#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonDocument>

#include <array>
#include <cmath>

namespace {

using FloatField = float Voice::*;
// The key is also the stored JSON name, so renaming one makes voices saved under the former name
// fail in fromJson. A parameter added to Voice but not to the table would be left out of equality,
// hashing and storage.
struct FloatKey {
    const char* key;
    FloatField field;
};

// The fourteen parameters in field order.
constexpr std::array<FloatKey, 14> kFloats{{
    {"pitch", &Voice::pitch},
    {"formant", &Voice::formant},
    {"targetPitch", &Voice::targetPitch},
    {"vibratoRate", &Voice::vibratoRate},
    {"vibratoDepth", &Voice::vibratoDepth},
    {"tremoloRate", &Voice::tremoloRate},
    {"tremoloDepth", &Voice::tremoloDepth},
    {"lowCut", &Voice::lowCut},
    {"highCut", &Voice::highCut},
    {"body", &Voice::body},
    {"presence", &Voice::presence},
    {"reverb", &Voice::reverb},
    {"gain", &Voice::gain},
    {"grain", &Voice::grain},
}};

// Values are matched to kFloats by position, so the two orders must agree: oldLady's first three,
// 650, 3.5 and 0, become pitch, formant and targetPitch. A shorter list would compile and leave
// the last parameters at zero, not at Voice's defaults.
Voice make(const char* name, char32_t emoji, std::optional<QString> key,
           std::array<float, 14> values) {
    Voice v;
    v.id = QUuid::createUuid();
    v.name = QString::fromUtf8(name);
    v.emoji = QString::fromUcs4(&emoji, 1);
    v.presetKey = std::move(key);
    for (size_t i = 0; i < kFloats.size(); ++i) v.*(kFloats[i].field) = values[i];
    return v;
}

}  // namespace

// Floats are compared exactly, so a voice holding NaN is unequal even to itself.
bool Voice::operator==(const Voice& o) const {
    if (id != o.id || name != o.name || emoji != o.emoji || presetKey != o.presetKey) return false;
    for (const auto& f : kFloats)
        if (!(this->*(f.field) == o.*(f.field))) return false;
    return true;
}

size_t qHash(const Voice& v, size_t seed) noexcept {
    QtPrivate::QHashCombine combine;
    seed = combine(seed, v.id);
    seed = combine(seed, v.name);
    seed = combine(seed, v.emoji);
    // Hashing the flag keeps a missing key apart from an empty one, which value_or would turn into
    // the same text.
    seed = combine(seed, v.presetKey.has_value());
    seed = combine(seed, v.presetKey.value_or(QString()));
    for (const auto& f : kFloats) {
        float x = v.*(f.field);
        if (x == 0.0f) x = 0.0f;  // -0 hashes as +0, since the two compare equal
        seed = combine(seed, x);
    }
    return seed;
}

const Voice& Voice::oldLady() {
    static const Voice v = make("Old Lady", U'\U0001F475', QString("oldLady"),
                                {650, 3.5f, 0, 5.5f, 30, 5.5f, 0.12f, 100, 9000, -1, 2, 5, 6, 0.15f});
    return v;
}

const Voice& Voice::middleAgedMan() {
    static const Voice v = make("Middle-Aged Man", U'\U0001F468', QString("middleAgedMan"),
                                {-400, -0.5f, 108, 4, 0, 5, 0, 60, 9000, 4, -1, 6, 1, 0});
    return v;
}

// Has no preset key and isn't in builtIns, so factory can't find it.
const Voice& Voice::natural() {
    static const Voice v = make("Natural", U'\U0001F642', std::nullopt,
                                {0, 0, 0, 5, 0, 5, 0, 20, 20000, 0, 0, 0, 0, 0});
    return v;
}

QList<Voice> Voice::builtIns() { return {oldLady(), middleAgedMan()}; }

std::optional<Voice> Voice::factory(const QString& key) {
    for (const Voice& v : builtIns())
        if (v.presetKey == key) return v;
    return std::nullopt;
}

QJsonObject Voice::toJson() const {
    QJsonObject o;
    o["id"] = id.toString(QUuid::WithoutBraces).toUpper();
    o["name"] = name;
    o["emoji"] = emoji;
    if (presetKey) o["presetKey"] = *presetKey;
    // Widening float to double is exact, so the narrowing in fromJson gives back the same float.
    for (const auto& f : kFloats) o[f.key] = double(this->*(f.field));
    return o;
}

std::optional<Voice> Voice::fromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    Voice v;
    const QJsonValue id = o.value("id");
    // Only the plain 36-character form is an id.
    if (!id.isString() || id.toString().size() != 36) return std::nullopt;
    v.id = QUuid::fromString(id.toString());
    // fromString gives a null id for malformed text and also for the well-formed nil UUID;
    // comparing the text lets the second through.
    if (v.id.isNull() && id.toString() != "00000000-0000-0000-0000-000000000000") return std::nullopt;
    const QJsonValue name = o.value("name"), emoji = o.value("emoji");
    if (!name.isString() || !emoji.isString()) return std::nullopt;
    v.name = name.toString();
    v.emoji = emoji.toString();
    const QJsonValue key = o.value("presetKey");
    if (key.isString())
        v.presetKey = key.toString();
    else if (!key.isUndefined() && !key.isNull())
        return std::nullopt;
    // A missing parameter reads as undefined and fails isDouble, so Voice's default does not stand
    // in for it and the whole voice is refused.
    for (const auto& f : kFloats) {
        const QJsonValue x = o.value(f.key);
        if (!x.isDouble()) return std::nullopt;
        const float fx = float(x.toDouble());
        if (!std::isfinite(fx)) return std::nullopt;  // does not fit a 32-bit float
        v.*(f.field) = fx;
    }
    return v;
}

std::optional<QByteArray> Voice::encodeList(const QList<Voice>& voices) {
    QJsonArray array;
    for (const Voice& v : voices) {
        // JSON has no number for NaN or infinity, so one such parameter refuses the whole list. An
        // empty list still encodes, as [].
        for (const auto& f : kFloats)
            if (!std::isfinite(v.*(f.field))) return std::nullopt;
        array.append(v.toJson());
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<Voice>> Voice::decodeList(const QByteArray& bytes) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
    QList<Voice> voices;
    for (const QJsonValue& element : doc.array()) {
        auto v = fromJson(element);
        if (!v) return std::nullopt;
        voices.append(*v);
    }
    return voices;
}

std::optional<Voice::Entries> Voice::decodeEntries(const QByteArray& bytes) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
    Entries entries;
    for (const QJsonValue& element : doc.array()) {
        // Of three elements whose second lacks "gain", the first and third are returned and
        // unreadable is 1.
        if (auto v = fromJson(element)) entries.voices.append(*v);
        else ++entries.unreadable;
    }
    return entries;
}
