/*
 * Pins down the Voice value type: its shipped presets, its JSON form, and its equality and hash.
 * Voices go through encodeList to bytes and back through decodeList, and both answer with an empty
 * optional when any single voice in the list is unacceptable. The decoding cases start from a
 * valid object and change one thing, so a failure points at one rule.
 */
#include "voices/Voice.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cstring>

namespace {

// Compares representations, so 0.0f and -0.0f differ here although == calls them equal; the round
// trip must keep even that.
bool bitEqual(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Voice, ShippedVoicesHaveTheirTableValues) {
    const Voice& o = Voice::oldLady();
    EXPECT_EQ(o.name, "Old Lady");
    EXPECT_EQ(o.emoji, QString::fromUtf8("\xF0\x9F\x91\xB5"));
    EXPECT_EQ(o.presetKey, QString("oldLady"));
    EXPECT_FLOAT_EQ(o.pitch, 650);
    EXPECT_FLOAT_EQ(o.tremoloDepth, 0.12f);
    EXPECT_FLOAT_EQ(o.grain, 0.15f);
    const Voice& m = Voice::middleAgedMan();
    EXPECT_EQ(m.name, "Middle-Aged Man");
    EXPECT_FLOAT_EQ(m.targetPitch, 108);
    EXPECT_FLOAT_EQ(m.body, 4);
    const Voice& n = Voice::natural();
    EXPECT_EQ(n.presetKey, std::nullopt);
    EXPECT_EQ(n.emoji, QString::fromUtf8("\xF0\x9F\x99\x82"));
    EXPECT_FLOAT_EQ(n.lowCut, 20);
    EXPECT_FLOAT_EQ(n.highCut, 20000);
    EXPECT_FLOAT_EQ(n.vibratoRate, 5);

    const auto builtIns = Voice::builtIns();
    ASSERT_EQ(builtIns.size(), 2);
    EXPECT_EQ(builtIns[0], o);
    EXPECT_EQ(builtIns[1], m);
    // Same run, same id; distinct voices, distinct ids.
    EXPECT_EQ(Voice::oldLady().id, o.id);
    EXPECT_NE(o.id, m.id);
    EXPECT_FALSE(o.id.isNull());
}

TEST(Voice, FactoryCopiesABuiltInByKey) {
    EXPECT_EQ(Voice::factory("middleAgedMan"), Voice::middleAgedMan());
    // Natural has no preset key, so it cannot be found by one, although it is a shipped voice.
    EXPECT_EQ(Voice::factory("natural"), std::nullopt);
    EXPECT_EQ(Voice::factory(""), std::nullopt);
}

TEST(Voice, JsonRoundTripIsBitExact) {
    // Values that lose bits easily when written as decimal text: 0.1 and one third have no exact
    // binary form, and 3.4028235e38 is the largest finite float.
    Voice odd = Voice::natural();
    odd.pitch = 0.1f;
    odd.formant = -1e-7f;
    odd.gain = 3.4028235e38f;
    odd.tremoloDepth = 1.0f / 3.0f;
    for (const Voice& v : {Voice::oldLady(), Voice::middleAgedMan(), Voice::natural(), odd}) {
        auto bytes = Voice::encodeList({v});
        ASSERT_TRUE(bytes);
        auto back = Voice::decodeList(*bytes);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->size(), 1);
        const Voice& r = back->first();
        EXPECT_EQ(r, v);
        EXPECT_TRUE(bitEqual(r.pitch, v.pitch));
        EXPECT_TRUE(bitEqual(r.formant, v.formant));
        EXPECT_TRUE(bitEqual(r.gain, v.gain));
        EXPECT_TRUE(bitEqual(r.tremoloDepth, v.tremoloDepth));
    }
}

TEST(Voice, JsonKeysAndPresetKeyOmission) {
    const QJsonObject builtIn = Voice::oldLady().toJson();
    EXPECT_EQ(builtIn.value("presetKey").toString(), "oldLady");
    // 32 hex digits and 4 hyphens, without the braces that QUuid adds by default.
    EXPECT_EQ(builtIn.value("id").toString().size(), 36);
    // Three texts (id, name, emoji), 14 numbers and presetKey make 18. Without a preset key the
    // entry is left out rather than written as null, which gives 17. A new field changes both
    // counts.
    EXPECT_EQ(builtIn.keys().size(), 18);
    Voice user = Voice::oldLady();
    user.presetKey.reset();
    const QJsonObject o = user.toJson();
    EXPECT_FALSE(o.contains("presetKey"));
    EXPECT_EQ(o.keys().size(), 17);
    for (const char* k : {"id", "name", "emoji", "pitch", "formant", "targetPitch", "vibratoRate",
                          "vibratoDepth", "tremoloRate", "tremoloDepth", "lowCut", "highCut", "body",
                          "presence", "reverb", "gain", "grain"})
        EXPECT_TRUE(o.contains(k)) << k;
}

TEST(Voice, EncodingRefusesNonFiniteParameters) {
    Voice v = Voice::natural();
    v.reverb = std::numeric_limits<float>::quiet_NaN();
    // The first voice is fine, yet the whole list is refused: JSON has no NaN or infinity, and no
    // partial list is returned.
    EXPECT_EQ(Voice::encodeList({Voice::oldLady(), v}), std::nullopt);
    v.reverb = std::numeric_limits<float>::infinity();
    EXPECT_EQ(Voice::encodeList({v}), std::nullopt);
}

QJsonObject validObject() { return Voice::middleAgedMan().toJson(); }

// Each case changes one valid voice object; `readable` says whether the list still decodes.
TEST(Voice, DecodingRules) {
    struct Case {
        const char* what;
        std::function<void(QJsonObject&)> change;
        bool readable;
    };
    // A missing or null presetKey and unknown keys are accepted; other missing keys and wrong
    // types are not. QUuid itself would parse an id in braces, so refusing it is a rule of the
    // decoder. 1e300 fits a JSON double but exceeds the float range, and is refused rather than
    // turned into infinity.
    const std::vector<Case> cases = {
        {"unchanged", [](QJsonObject&) {}, true},
        {"presetKey missing", [](QJsonObject& o) { o.remove("presetKey"); }, true},
        {"presetKey null", [](QJsonObject& o) { o["presetKey"] = QJsonValue::Null; }, true},
        {"extra key", [](QJsonObject& o) { o["colour"] = "blue"; }, true},
        {"lowercase id", [](QJsonObject& o) { o["id"] = o["id"].toString().toLower(); }, true},
        {"integer number", [](QJsonObject& o) { o["pitch"] = 12; }, true},
        {"float key missing", [](QJsonObject& o) { o.remove("grain"); }, false},
        {"name missing", [](QJsonObject& o) { o.remove("name"); }, false},
        {"id missing", [](QJsonObject& o) { o.remove("id"); }, false},
        {"id not a uuid", [](QJsonObject& o) { o["id"] = "voice-1"; }, false},
        {"id in braces", [](QJsonObject& o) { o["id"] = "{" + o["id"].toString() + "}"; }, false},
        {"number as text", [](QJsonObject& o) { o["pitch"] = "12"; }, false},
        {"name as number", [](QJsonObject& o) { o["name"] = 3; }, false},
        {"presetKey as number", [](QJsonObject& o) { o["presetKey"] = 1; }, false},
        {"too big for a float", [](QJsonObject& o) { o["gain"] = 1e300; }, false},
    };
    for (const Case& c : cases) {
        QJsonObject changed = validObject();
        c.change(changed);
        // The changed object follows a valid one, so an unreadable case also shows that one bad
        // voice discards its good neighbour.
        const QByteArray bytes =
            QJsonDocument(QJsonArray{Voice::oldLady().toJson(), changed}).toJson();
        const auto list = Voice::decodeList(bytes);
        EXPECT_EQ(list.has_value(), c.readable) << c.what;
        if (list && c.readable) {
            EXPECT_EQ(list->size(), 2) << c.what;
        }
    }
    const auto noKey = Voice::decodeList(QJsonDocument(QJsonArray{[] {
                                             QJsonObject o = validObject();
                                             o.remove("presetKey");
                                             return o;
                                         }()})
                                             .toJson());
    ASSERT_TRUE(noKey);
    EXPECT_EQ(noKey->first().presetKey, std::nullopt);
    // Covers valid JSON that is no array, text that is not JSON, and an array whose element is no
    // object.
    for (const char* notAList : {"{}", "\"voices\"", "garbage", "", "[1]"})
        EXPECT_EQ(Voice::decodeList(notAList), std::nullopt) << notAList;
    // An empty array is a readable list of no voices, distinct from the empty optional of a
    // failure.
    EXPECT_EQ(Voice::decodeList("[]"), QList<Voice>{});
}

TEST(Voice, EqualityAndHash) {
    Voice a = Voice::oldLady();
    Voice b = a;
    b.id = QUuid::createUuid();
    EXPECT_NE(a, b);  // differ only in id

    Voice zero = Voice::natural();
    Voice negZero = zero;
    // 0.0f == -0.0f although their sign bits differ, so a hash over raw bytes would give equal
    // voices different hashes and break lookups in hashed containers.
    negZero.pitch = -0.0f;
    negZero.gain = -0.0f;
    EXPECT_EQ(zero, negZero);
    EXPECT_EQ(qHash(zero), qHash(negZero));
    EXPECT_EQ(std::hash<Voice>{}(zero), std::hash<Voice>{}(negZero));

    Voice keyed = zero;
    keyed.presetKey = QString();
    EXPECT_NE(zero, keyed);  // an empty key is not the same as no key
    Voice louder = zero;
    louder.gain = 1;
    EXPECT_NE(zero, louder);
    // Unequal voices may share a hash in general; this pair shows that gain takes part in it.
    EXPECT_NE(qHash(zero), qHash(louder));
}

}  // namespace
