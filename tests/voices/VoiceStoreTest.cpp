/*
 * Runs VoiceStore against the process-wide UserDefaults object and compares the list in memory,
 * the bytes stored under kKey and the number of change signals. The fixture empties those defaults
 * before each test, so a new store starts from the two built-in voices unless a list was stored
 * first. Together the tests separate calls that publish and save from calls that leave both the
 * list and storage alone.
 */
#include "voices/VoiceStore.h"

#include "support/TestHome.h"
#include "platform/core/UserDefaults.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

namespace {

const QString kKey = VoiceStore::kStorageKey;

class VoiceStoreTest : public ::testing::Test {
protected:
    void SetUp() override { TestHome::resetDefaults(); }
    UserDefaults& defaults() { return UserDefaults::standard(); }
    std::optional<QByteArray> stored() { return defaults().data(kKey); }
    // Calling value() on an empty optional throws, so a missing or undecodable list fails the test
    // instead of passing as empty.
    QList<Voice> storedVoices() { return Voice::decodeList(stored().value()).value(); }

    // Natural carries no preset key, so the result counts as a user voice; the fresh id keeps
    // voices of equal name apart.
    static Voice userVoice(const QString& name) {
        Voice v = Voice::natural();
        v.id = QUuid::createUuid();
        v.name = name;
        return v;
    }
};

TEST_F(VoiceStoreTest, FallsBackToBuiltInsWithoutWriting) {
    struct Case {
        const char* what;
        std::optional<QVariant> value;
    };
    // One missing parameter makes the whole list unreadable, so this array must lead to the
    // built-ins too.
    QJsonObject missingFloat = Voice::oldLady().toJson();
    missingFloat.remove("reverb");
    const std::vector<Case> cases = {
        {"absent", std::nullopt},
        {"empty array", QVariant(QByteArray("[]"))},
        {"not json", QVariant(QByteArray("{{{"))},
        {"missing float", QVariant(QJsonDocument(QJsonArray{missingFloat}).toJson())},
        {"a text, not data", QVariant(QString("[]"))},
    };
    for (const Case& c : cases) {
        TestHome::resetDefaults();
        if (c.value) defaults().set(kKey, *c.value);
        VoiceStore store;
        EXPECT_EQ(store.voices(), Voice::builtIns()) << c.what;
        // The stored value is left as it was.
        if (c.value)
            EXPECT_EQ(defaults().object(kKey), *c.value) << c.what;
        else
            EXPECT_FALSE(defaults().contains(kKey)) << c.what;
    }
}

TEST_F(VoiceStoreTest, LoadsAStoredList) {
    const QList<Voice> list = {userVoice("A"), Voice::middleAgedMan()};
    defaults().setData(kKey, Voice::encodeList(list).value());
    VoiceStore store;
    EXPECT_EQ(store.voices(), list);
}

TEST_F(VoiceStoreTest, EveryAssignmentPublishesAndSaves) {
    VoiceStore store;
    QSignalSpy spy(&store, &VoiceStore::voicesChanged);
    const QList<Voice> same = store.voices();
    // An equal list is still published and written; there is no shortcut for unchanged values.
    store.setVoices(same);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(storedVoices(), same);

    Voice edited = store.voices()[1];
    edited.gain = 9;
    store.setVoice(1, edited);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(storedVoices()[1].gain, 9);
    store.setVoice(7, edited);  // out of range: nothing
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(VoiceStoreTest, DuplicatePlacement) {
    VoiceStore store;
    const Voice man = store.voices()[1];
    const Voice first = store.duplicate(man);
    // From [lady, man] the first copy gives [lady, man, first]; the second also goes in at index 2
    // and pushes first to index 3.
    const Voice second = store.duplicate(man);
    ASSERT_EQ(store.voices().size(), 4);
    EXPECT_EQ(store.voices()[2].id, second.id);  // newer copy right after the source
    EXPECT_EQ(store.voices()[3].id, first.id);
    EXPECT_EQ(first.name, "Middle-Aged Man Copy");
    EXPECT_EQ(first.emoji, QString::fromUtf8("\xF0\x9F\x8E\x99\xEF\xB8\x8F"));
    EXPECT_EQ(first.presetKey, std::nullopt);
    EXPECT_NE(first.id, man.id);
    EXPECT_EQ(first.pitch, man.pitch);
    EXPECT_EQ(first.targetPitch, man.targetPitch);

    const Voice copyOfCopy = store.duplicate(first);
    EXPECT_EQ(copyOfCopy.name, "Middle-Aged Man Copy Copy");
    EXPECT_EQ(store.voices()[4].id, copyOfCopy.id);

    const Voice gone = userVoice("Gone");
    // This source is not in the list, so there is no position to follow and the copy goes last.
    const Voice appended = store.duplicate(gone);
    EXPECT_EQ(store.voices().last().id, appended.id);
    EXPECT_EQ(storedVoices(), store.voices());
}

TEST_F(VoiceStoreTest, ResetRestoresFactoryValuesInPlace) {
    VoiceStore store;
    Voice lady = store.voices()[0];
    lady.pitch = 10;
    lady.reverb = 80;
    lady.name = "Renamed";
    store.setVoice(0, lady);
    // The preset key selects the factory values, and even the name goes back, while position and
    // id stay.
    store.reset(lady);
    Voice expected = Voice::oldLady();
    expected.id = lady.id;
    EXPECT_EQ(store.voices()[0], expected);
    EXPECT_EQ(storedVoices()[0], expected);

    // A user voice: nothing changes, nothing saved.
    TestHome::resetDefaults();
    QSignalSpy spy(&store, &VoiceStore::voicesChanged);
    // Storage was just cleared, so a save by either reset call would show. This voice has no
    // preset key; the next has an unknown one.
    store.reset(userVoice("Mine"));
    Voice unknownKey = userVoice("Odd");
    unknownKey.presetKey = "noSuchPreset";
    store.reset(unknownKey);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(stored());
}

TEST_F(VoiceStoreTest, DeleteRules) {
    VoiceStore store;
    QSignalSpy spy(&store, &VoiceStore::voicesChanged);
    store.remove(store.voices()[0]);  // a built-in: nothing, not saved
    EXPECT_EQ(store.voices().size(), 2);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(stored());

    const Voice twice = userVoice("Twice");
    store.setVoices({twice, store.voices()[0], twice, store.voices()[1]});
    // Both entries share one id and one call drops both: [twice, lady, twice, man] becomes [lady,
    // man].
    store.remove(twice);
    EXPECT_EQ(store.voices(), Voice::builtIns().mid(0, 1) + QList<Voice>{Voice::builtIns()[1]});
    EXPECT_EQ(storedVoices(), store.voices());

    // Removing a voice that is not there still assigns and saves.
    TestHome::resetDefaults();
    const int before = spy.count();
    store.remove(userVoice("Absent"));
    EXPECT_EQ(spy.count(), before + 1);
    EXPECT_TRUE(stored());
}

TEST_F(VoiceStoreTest, EmptiedListIsStoredAndReadsBackAsBuiltIns) {
    const Voice a = userVoice("Only");
    defaults().setData(kKey, Voice::encodeList({a}).value());
    {
        VoiceStore store;
        store.remove(a);
        EXPECT_TRUE(store.voices().isEmpty());
        EXPECT_EQ(stored(), QByteArray("[]"));
    }
    // A new store treats the stored [] like an absent value, so the emptied list does not outlast
    // the store that emptied it.
    VoiceStore again;
    EXPECT_EQ(again.voices().size(), 2);
    EXPECT_EQ(again.voices()[0].presetKey, QString("oldLady"));
}

TEST_F(VoiceStoreTest, UnsavableListKeepsThePreviousValue) {
    VoiceStore store;
    // A fresh store has written nothing yet; this assignment creates the value that must survive.
    store.setVoices(store.voices());
    const auto before = stored();
    Voice bad = store.voices()[0];
    // Infinity cannot be encoded, so this edit must not overwrite the stored list.
    bad.gain = std::numeric_limits<float>::infinity();
    store.setVoice(0, bad);
    EXPECT_EQ(stored(), before);
}

}  // namespace
