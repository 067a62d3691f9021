#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <cstddef>
#include <functional>
#include <optional>

// One voice: a parameter set for the effect chain. Two voices are the same voice when their
// ids match, and equal as values when all eighteen fields match.
struct Voice {
    QUuid id;
    QString name;
    QString emoji;
    std::optional<QString> presetKey;  // built-ins only
    float pitch = 0;         // cents
    float formant = 0;       // semitones
    float targetPitch = 0;   // Hz, 0 = automatic pitch off
    float vibratoRate = 5;   // Hz
    float vibratoDepth = 0;  // cents
    float tremoloRate = 5;   // Hz
    float tremoloDepth = 0;  // 0 to 1
    float lowCut = 20;       // Hz, high-pass corner
    float highCut = 20000;   // Hz, low-pass corner
    float body = 0;          // dB, low shelf
    float presence = 0;      // dB, presence band
    float reverb = 0;        // wet percent
    float gain = 0;          // dB
    float grain = 0;         // 0 to 1

    bool operator==(const Voice& other) const;
    bool operator!=(const Voice& other) const { return !(*this == other); }

    // The shipped voices; each gets a random id the first time it is used in a run.
    static const Voice& oldLady();
    static const Voice& middleAgedMan();
    static const Voice& natural();
    // [oldLady, middleAgedMan]: the fallback list and the table of factory values.
    static QList<Voice> builtIns();
    // A copy of the built-in with that preset key (with this run's id), or none.
    static std::optional<Voice> factory(const QString& key);

    // JSON form: the field names as keys; presetKey left out when none.
    QJsonObject toJson() const;
    // None when a required key is missing, a value has the wrong type or the id is no UUID.
    static std::optional<Voice> fromJson(const QJsonValue& value);

    // A JSON array of voices; none when any parameter is not a finite number.
    static std::optional<QByteArray> encodeList(const QList<Voice>& voices);
    // None unless the bytes are a JSON array whose every element reads as a voice.
    static std::optional<QList<Voice>> decodeList(const QByteArray& bytes);
    // Each element on its own: the voices that read, in order, and how many elements didn't.
    struct Entries {
        QList<Voice> voices;
        int unreadable = 0;
    };
    // None unless the bytes are a JSON array.
    static std::optional<Entries> decodeEntries(const QByteArray& bytes);
};

size_t qHash(const Voice& voice, size_t seed = 0) noexcept;

template <>
struct std::hash<Voice> {
    size_t operator()(const Voice& v) const noexcept { return qHash(v, 0); }
};

Q_DECLARE_METATYPE(Voice)
