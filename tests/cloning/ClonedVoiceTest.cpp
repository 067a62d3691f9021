/*
 * Checks how a list of cloned voices becomes JSON bytes and comes back, and when two records count
 * as equal. Records built by the helpers pass through encodeList and decodeList and are compared
 * with the originals or with literal bytes. Both functions return an optional, so a refusal shows
 * as no result for the whole list, not as a shortened one. decodeList is also handed the current
 * time, which it gives to samples that carry no date. The closing tests cover equality, where
 * equal records must also hash alike.
 */
#include "cloning/CloneTarget.h"
#include "cloning/ClonedVoice.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

namespace {

// A fixed instant with odd milliseconds (123), so a date cut to whole seconds would not compare
// equal to it.
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'760'000'000'123, Qt::UTC);

// Draws a new random id on every call, so a test has to hold on to the returned record and compare
// against copies of it.
VoiceSample sample(QString file, QString transcript, double duration, qint64 addedMs) {
    return {QUuid::createUuid(), std::move(file), std::move(transcript), duration,
            QDateTime::fromMSecsSinceEpoch(addedMs, Qt::UTC)};
}

// Awkward values on purpose: quotes, a backslash, a tab, a newline, non-ASCII letters, a zero
// duration, an empty name and an empty sample list. The dates lie on both sides of the file's
// starting point, 1 January 2001: 978'307'200'000 ms is that very moment and is stored as 0, while
// 1'000 ms is one second into 1970 and is stored as -978307199.
QList<ClonedVoice> twoVoices() {
    ClonedVoice a{QUuid::createUuid(), QString::fromUtf8("Grandma \u00e9\u00e8 \"quoted\" \\ tab\t"), {}};
    a.samples = {sample("sample-1.wav", "Hello there.\nSecond line", 4.25, 1'700'000'000'500),
                 sample("sample-2.m4a", "", 0, 978'307'200'000),
                 sample(QString::fromUtf8("sample \u65e5\u672c 'x'.caf"), "x", 12.125, 1'000)};
    ClonedVoice b{QUuid::createUuid(), "", {}};
    return {a, b};
}

}  // namespace

TEST(ClonedVoiceTest, ALibraryRoundTripsFieldForFieldInOrder) {
    const QList<ClonedVoice> voices = twoVoices();
    const auto bytes = ClonedVoice::encodeList(voices);
    ASSERT_TRUE(bytes);
    const auto decoded = ClonedVoice::decodeList(*bytes, kNow);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, voices);
    // Encoding what was read gives the same bytes again.
    EXPECT_EQ(ClonedVoice::encodeList(*decoded), bytes);
}

TEST(ClonedVoiceTest, TheFileIsCompactWithKeysInFieldOrderUpperCaseIdsAndDatesSince2001) {
    ClonedVoice v{QUuid::fromString(QStringLiteral("6f1c2a9e-0b7d-4c3e-9a51-2d4e6f708192")), "A", {}};
    // The ids go in as lower case and the date lies 1.5 s after the start of 2001, so the literal
    // below shows both conversions: capital letters and the number 1.5.
    v.samples = {VoiceSample{QUuid::fromString(QStringLiteral("0a0b0c0d-1111-2222-3333-abcdefabcdef")),
                             "s.wav", "hi", 2.5,
                             QDateTime(QDate(2001, 1, 1), QTime(0, 0, 1, 500), Qt::UTC)}};
    // The key order is part of the format. QJsonObject keeps its keys sorted, which would put
    // "added" ahead of "file" and "id", so an encoder that simply dumped one would fail here.
    EXPECT_EQ(*ClonedVoice::encodeList({v}),
              QByteArray("[{\"id\":\"6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192\",\"name\":\"A\",\"samples\":"
                         "[{\"id\":\"0A0B0C0D-1111-2222-3333-ABCDEFABCDEF\",\"file\":\"s.wav\","
                         "\"transcript\":\"hi\",\"duration\":2.5,\"added\":1.5}]}]"));
    // An empty library is still a valid document, not a refusal.
    EXPECT_EQ(*ClonedVoice::encodeList({}), QByteArray("[]"));
}

TEST(ClonedVoiceTest, MissingSampleKeysReadAsTheirDefaults) {
    // The sample holds just the required "file". "extra" and "other" are unknown keys, which must
    // be passed over and not make the file unreadable.
    const QByteArray json =
        R"([{"id":"6f1c2a9e-0b7d-4c3e-9a51-2d4e6f708192","name":"N","extra":1,"samples":[{"file":"a.wav","other":"x"}]}])";
    const auto decoded = ClonedVoice::decodeList(json, kNow);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 1);
    ASSERT_EQ(decoded->first().samples.size(), 1);
    const VoiceSample& s = decoded->first().samples.first();
    // A sample written without an id comes back with a non-null one, whereas a voice without an id
    // is refused in the next test.
    EXPECT_FALSE(s.id.isNull());
    EXPECT_EQ(s.file, "a.wav");
    EXPECT_EQ(s.transcript, "");
    EXPECT_EQ(s.duration, 0);
    EXPECT_EQ(s.added, kNow);
    // Ids written in lower case are read too.
    EXPECT_EQ(decoded->first().id, QUuid::fromString(QStringLiteral("6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192")));
}

TEST(ClonedVoiceTest, AnyBadVoiceOrSampleMakesTheWholeFileUnreadable) {
    const QString voiceID = "\"id\":\"6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192\"";
    // Wraps a sample in a voice that is valid by itself, so the sample is the one reason for a
    // refusal.
    const auto withSample = [&](const QString& sampleJson) {
        return QString("[{%1,\"name\":\"N\",\"samples\":[%2]}]").arg(voiceID, sampleJson).toUtf8();
    };
    // Each row breaks one thing. "truncated" loses its last three characters, `]}]`, so the sample
    // is complete but nothing around it is closed. A date of 1e300 is a proper JSON number, yet
    // its milliseconds do not fit in 64 bits. The file name rows keep a sample from pointing
    // outside its folder. The nested row is well-formed JSON, but its outer array holds an array
    // where a voice belongs.
    const struct {
        const char* what;
        QByteArray json;
    } cases[] = {
        {"not JSON", "hello"},
        {"truncated", withSample("{\"file\":\"a.wav\"}").chopped(3)},
        {"an object, not an array", "{}"},
        {"a voice that is a number", "[1]"},
        {"voice without id", "[{\"name\":\"N\",\"samples\":[]}]"},
        {"voice without name", QString("[{%1,\"samples\":[]}]").arg(voiceID).toUtf8()},
        {"voice without samples", QString("[{%1,\"name\":\"N\"}]").arg(voiceID).toUtf8()},
        {"name of the wrong type", QString("[{%1,\"name\":5,\"samples\":[]}]").arg(voiceID).toUtf8()},
        {"samples of the wrong type", QString("[{%1,\"name\":\"N\",\"samples\":{}}]").arg(voiceID).toUtf8()},
        {"id that is no UUID", "[{\"id\":\"my-voice\",\"name\":\"N\",\"samples\":[]}]"},
        {"id in braces", "[{\"id\":\"{6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192}\",\"name\":\"N\",\"samples\":[]}]"},
        {"sample without file", withSample("{\"transcript\":\"t\"}")},
        {"file of the wrong type", withSample("{\"file\":3}")},
        {"transcript of the wrong type", withSample("{\"file\":\"a.wav\",\"transcript\":null}")},
        {"duration of the wrong type", withSample("{\"file\":\"a.wav\",\"duration\":\"4\"}")},
        {"date of the wrong type", withSample("{\"file\":\"a.wav\",\"added\":\"today\"}")},
        {"date beyond any calendar", withSample("{\"file\":\"a.wav\",\"added\":1e300}")},
        {"sample id that is no UUID", withSample("{\"file\":\"a.wav\",\"id\":\"x\"}")},
        {"empty file name", withSample("{\"file\":\"\"}")},
        {"file name .", withSample("{\"file\":\".\"}")},
        {"file name ..", withSample("{\"file\":\"..\"}")},
        {"file name with a slash", withSample("{\"file\":\"../../important\"}")},
        {"absolute file name", withSample("{\"file\":\"/etc/passwd\"}")},
        {"deeply nested", QByteArray(5000, '[') + QByteArray(5000, ']')},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ClonedVoice::decodeList(c.json, kNow)) << c.what;
    }
    // Guards against a check that is too strict: "..a" is neither "." nor ".." and has no slash,
    // so it is an ordinary file name.
    EXPECT_TRUE(ClonedVoice::decodeList(withSample("{\"file\":\"..a\"}"), kNow)) << "a name starting with dots is fine";
}

TEST(ClonedVoiceTest, NumbersJsonCannotHoldAreNotEncoded) {
    QList<ClonedVoice> voices = twoVoices();
    // JSON has no way to write infinity or NaN. One such duration among the three samples is
    // enough to make encodeList return nothing, so no partial bytes come out.
    voices[0].samples[1].duration = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(ClonedVoice::encodeList(voices));
    voices[0].samples[1].duration = std::nan("");
    EXPECT_FALSE(ClonedVoice::encodeList(voices));
}

TEST(ClonedVoiceTest, EqualRecordsHashAlikeAndAnyFieldMakesThemDiffer) {
    const ClonedVoice base = twoVoices().first();
    ClonedVoice copy = base;
    EXPECT_EQ(copy, base);
    EXPECT_EQ(qHash(copy), qHash(base));

    // Sample 1 is used because its duration is 0. -0.0 compares equal to 0.0 but has a different
    // sign bit, so a hash over the raw bytes would give two equal records different hashes.
    ClonedVoice negativeZero = base;
    negativeZero.samples[1].duration = -0.0;
    EXPECT_EQ(negativeZero, base);
    EXPECT_EQ(qHash(negativeZero), qHash(base));

    // Each change touches one field, or the number or order of the samples. The steps of 1e-9 s
    // and 1 ms show that durations and dates are compared exactly, without a tolerance. Hashes are
    // not compared here, since unequal records may share one.
    const std::function<void(ClonedVoice&)> changes[] = {
        [](ClonedVoice& v) { v.id = QUuid::createUuid(); },
        [](ClonedVoice& v) { v.name += "x"; },
        [](ClonedVoice& v) { v.samples.removeLast(); },
        [](ClonedVoice& v) { v.samples.swapItemsAt(0, 1); },
        [](ClonedVoice& v) { v.samples[0].id = QUuid::createUuid(); },
        [](ClonedVoice& v) { v.samples[0].file = "other.wav"; },
        [](ClonedVoice& v) { v.samples[0].transcript += "."; },
        [](ClonedVoice& v) { v.samples[0].duration += 1e-9; },
        [](ClonedVoice& v) { v.samples[0].added = v.samples[0].added.addMSecs(1); },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        // Starts from a new copy each time, so one change cannot hide behind an earlier one.
        ClonedVoice changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << "change " << i;
    }
}

TEST(ClonedVoiceTest, TargetsAreEqualByIdNameAndSamplePairsInOrder) {
    // b is set back to a before each further change, so every inequality below comes from a single
    // difference.
    const CloneTarget a{QUuid::createUuid(), "V", {{"/x/1.wav", "one"}, {"/x/2.wav", "two"}}};
    CloneTarget b = a;
    EXPECT_EQ(a, b);
    // Differs in letter case alone: transcripts are compared as written.
    b.samples[1].transcript = "Two";
    EXPECT_NE(a, b);
    b = a;
    b.samples.swapItemsAt(0, 1);
    EXPECT_NE(a, b);
    b = a;
    b.samples.removeLast();
    EXPECT_NE(a, b);
    b = a;
    b.name = "W";
    EXPECT_NE(a, b);
}
