/*
 * Turns voices into the library file's JSON and back, and holds the shared text forms of ids and
 * dates. Writing builds the bytes by hand through two append helpers; reading goes through Qt's
 * JSON parser, with decodeList() handing each element to fromJson(), which hands each sample on.
 * Both directions are all or nothing: one value that can't be written or read makes the whole
 * result none.
 */
#include "ClonedVoice.h"

#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLocale>
#include <QTimeZone>

#include <cmath>

namespace {

// Seconds from 1970-01-01 to 2001-01-01 UTC.
constexpr double kReferenceOffset = 978307200.0;
// Dates beyond about ±100 000 years are refused rather than overflowing milliseconds.
constexpr double kMaxReferenceSeconds = 3.0e12;

void appendString(QByteArray& out, const QString& text) {
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (u < 0x20) out += QByteArray("\\u00") + QByteArray::number(u, 16).rightJustified(2, '0');
            else out += c;
        }
    }
    out += '"';
}

bool appendNumber(QByteArray& out, double x) {
    if (!std::isfinite(x)) return false;
    // Gives the shortest digits that read back as the same double, with a decimal point whatever
    // the user's locale, as JSON requires.
    out += QLocale::c().toString(x, 'g', QLocale::FloatingPointShortest).toLatin1();
    return true;
}

}  // namespace

bool ClonedVoice::operator==(const ClonedVoice& o) const {
    return id == o.id && name == o.name && samples == o.samples;
}

// Mixes the same three fields that operator== compares, so equal voices hash alike; the samples
// are combined in turn, which makes their order count.
size_t qHash(const ClonedVoice& v, size_t seed) noexcept {
    QtPrivate::QHashCombine combine;
    seed = combine(seed, v.id);
    seed = combine(seed, v.name);
    seed = combine(seed, v.samples.size());
    for (const VoiceSample& s : v.samples) seed = combine(seed, qHash(s, 0));
    return seed;
}

// Qt writes the hex digits in lower case. Folder names come from this text, so changing its case
// would lose existing folders on a case-sensitive file system.
QString ClonedVoice::uuidText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> ClonedVoice::uuidFromText(const QString& text) {
    if (text.size() != 36) return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Dashes must stand at 8, 13, 18 and 23 and hex digits elsewhere. toLatin1() narrows the
        // character, so its original code is also held to ASCII.
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c.toLatin1())) || c.unicode() > 0x7f)
            return std::nullopt;
    }
    return QUuid::fromString(text);
}

double ClonedVoice::referenceSeconds(const QDateTime& date) {
    return double(date.toMSecsSinceEpoch()) / 1000.0 - kReferenceOffset;
}

std::optional<QDateTime> ClonedVoice::dateFromReferenceSeconds(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxReferenceSeconds) return std::nullopt;
    // 1.5 becomes 978307201500 ms. At the limit the result is about 3.0e15 ms, well inside qint64,
    // which is why the range check comes first.
    const auto ms = static_cast<qint64>(std::llround((seconds + kReferenceOffset) * 1000.0));
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

std::optional<ClonedVoice> ClonedVoice::fromJson(const QJsonValue& value, const QDateTime& now) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue id = o.value("id"), name = o.value("name"), samples = o.value("samples");
    if (!id.isString() || !name.isString() || !samples.isArray()) return std::nullopt;
    const auto uuid = uuidFromText(id.toString());
    if (!uuid) return std::nullopt;
    ClonedVoice v;
    v.id = *uuid;
    v.name = name.toString();
    const QJsonArray list = samples.toArray();
    v.samples.reserve(list.size());
    for (const QJsonValue& element : list) {
        auto s = VoiceSample::fromJson(element, now);
        if (!s) return std::nullopt;
        v.samples.append(std::move(*s));
    }
    return v;
}

std::optional<QByteArray> ClonedVoice::encodeList(const QList<ClonedVoice>& voices) {
    // Written by hand so the keys keep their field order (QJsonObject sorts them).
    QByteArray out;
    out += '[';
    bool firstVoice = true;
    for (const ClonedVoice& v : voices) {
        if (!firstVoice) out += ',';
        firstVoice = false;
        out += "{\"id\":";
        appendString(out, uuidText(v.id));
        out += ",\"name\":";
        appendString(out, v.name);
        out += ",\"samples\":[";
        bool firstSample = true;
        for (const VoiceSample& s : v.samples) {
            if (!firstSample) out += ',';
            firstSample = false;
            out += "{\"id\":";
            appendString(out, uuidText(s.id));
            out += ",\"file\":";
            appendString(out, s.file);
            out += ",\"transcript\":";
            appendString(out, s.transcript);
            out += ",\"duration\":";
            if (!appendNumber(out, s.duration)) return std::nullopt;
            out += ",\"added\":";
            if (!s.added.isValid() || !appendNumber(out, referenceSeconds(s.added))) return std::nullopt;
            out += '}';
        }
        out += "]}";
    }
    out += ']';
    return out;
}

std::optional<QList<ClonedVoice>> ClonedVoice::decodeList(const QByteArray& bytes, const QDateTime& now) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    // An empty file is a parse error, while [] is a valid list with no voices.
    if (error.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
    const QJsonArray array = doc.array();
    QList<ClonedVoice> voices;
    voices.reserve(array.size());
    for (const QJsonValue& element : array) {
        auto v = fromJson(element, now);
        // Skipping the bad element instead would let the next save drop it from the file for good;
        // returning none makes load() set the file aside.
        if (!v) return std::nullopt;
        voices.append(std::move(*v));
    }
    return voices;
}
