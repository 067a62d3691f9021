/*
 * Checks how the voice list is loaded from the settings, changed, saved and recovered, mostly by
 * comparing a store's list in memory with the bytes under its storage key. The fixtures build on
 * one another: the first empties the settings, the second also clears the files in which
 * unreadable lists were kept, and the third puts the settings folder on a small disk that can be
 * filled. Because a store loads when it is constructed, the tests prepare the stored value first
 * and construct a second store to stand for the next start of the application.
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
    // With nothing stored, stored().value() throws, which GoogleTest reports as a failure of the
    // test, so a missing save can't pass for an empty list.
    QList<Voice> storedVoices() { return Voice::decodeList(stored().value()).value(); }

    // The fresh id makes two voices of the same name different voices; tests that need the same
    // voice twice must reuse one object.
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
        // nullopt leaves the key absent. Other values are set as they are, type included, so that
        // a QString "[]" can be told from the byte array "[]".
        std::optional<QVariant> value;
    };
    // A complete voice with one key taken out, so the missing number is the one thing that can
    // make it unreadable.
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
    // Assigning an equal list still signals and saves: there is no shortcut for unchanged voices.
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
    // From [lady, man] the first call gives [lady, man, first] and the second [lady, man, second,
    // first], since a copy goes directly behind its source.
    const Voice first = store.duplicate(man);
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

    // The source is now at index 3, so its copy lands at 4. The suffix is added again even though
    // the name already ends in it.
    const Voice copyOfCopy = store.duplicate(first);
    EXPECT_EQ(copyOfCopy.name, "Middle-Aged Man Copy Copy");
    EXPECT_EQ(store.voices()[4].id, copyOfCopy.id);

    // This voice was not put in the list, so there is no place behind a source and the copy goes
    // to the end.
    const Voice gone = userVoice("Gone");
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
    // The edited voice is passed in, name and all. The result is the factory voice with the id of
    // the edited one, so whatever refers to the voice by id still finds it.
    store.reset(lady);
    Voice expected = Voice::oldLady();
    expected.id = lady.id;
    EXPECT_EQ(store.voices()[0], expected);
    EXPECT_EQ(storedVoices()[0], expected);

    // A user voice: nothing changes, nothing saved.
    TestHome::resetDefaults();
    // Created after the changes above, so it counts from 0; with the settings just emptied, any
    // stored value would have to come from the calls below.
    QSignalSpy spy(&store, &VoiceStore::voicesChanged);
    store.reset(userVoice("Mine"));
    Voice unknownKey = userVoice("Odd");
    // A preset key that matches no built-in is treated like a voice without one.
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
    // One voice with one id stands at positions 0 and 2. A single remove() takes out both and
    // leaves the two built-ins in their order.
    store.setVoices({twice, store.voices()[0], twice, store.voices()[1]});
    store.remove(twice);
    EXPECT_EQ(store.voices(), Voice::builtIns().mid(0, 1) + QList<Voice>{Voice::builtIns()[1]});
    EXPECT_EQ(storedVoices(), store.voices());

    // Removing a voice that is not there still assigns and saves.
    TestHome::resetDefaults();
    // The changes above have signalled already, so the check is against the count at this point
    // and not against 0.
    const int before = spy.count();
    store.remove(userVoice("Absent"));
    EXPECT_EQ(spy.count(), before + 1);
    EXPECT_TRUE(stored());
}

TEST_F(VoiceStoreTest, EmptiedListIsStoredAndReadsBackAsBuiltIns) {
    const Voice a = userVoice("Only");
    defaults().setData(kKey, Voice::encodeList({a}).value());
    {
        // The inner block ends the first store before the second is made, so the second can know
        // the list only from the settings. There "[]" counts as no voices and brings the built-ins
        // back.
        VoiceStore store;
        store.remove(a);
        EXPECT_TRUE(store.voices().isEmpty());
        EXPECT_EQ(stored(), QByteArray("[]"));
    }
    VoiceStore again;
    EXPECT_EQ(again.voices().size(), 2);
    EXPECT_EQ(again.voices()[0].presetKey, QString("oldLady"));
}

TEST_F(VoiceStoreTest, UnsavableListKeepsThePreviousValue) {
    VoiceStore store;
    // Saves once so that there is a value to keep; otherwise the comparison at the end would hold
    // between two absent values.
    store.setVoices(store.voices());
    const auto before = stored();
    Voice bad = store.voices()[0];
    // JSON has no way to write infinity, so the list can't be encoded and the bytes saved before
    // must remain.
    bad.gain = std::numeric_limits<float>::infinity();
    store.setVoice(0, bad);
    EXPECT_EQ(stored(), before);
}

}  // namespace

#include "FullDisk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QString settingsFolder() { return QFileInfo(UserDefaults::standard().filePath()).absolutePath(); }

// The pattern must match the names the store gives its kept files; the checks for exactly one file
// depend on it.
QStringList keptAside() { return QDir(settingsFolder()).entryList({"voices-unreadable-*.json"}, QDir::Files); }

// A file that can't be opened reads as empty, which then fails the comparison with the non-empty
// bytes a test expects.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void removeKeptAside() {
    for (const QString& name : keptAside()) QFile::remove(QDir(settingsFolder()).filePath(name));
}

// Four good voices and, third, one that can't be read.
QByteArray listWithABadEntry(const QList<Voice>& good, const QJsonObject& bad) {
    // The bad entry goes in when i reaches 2, so `good` needs at least three voices: A, B, C
    // becomes A, B, bad, C.
    QJsonArray array;
    for (int i = 0; i < good.size(); ++i) {
        if (i == 2) array.append(bad);
        array.append(good[i].toJson());
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

class VoiceStoreUnreadableTest : public VoiceStoreTest {
protected:
    void SetUp() override {
        VoiceStoreTest::SetUp();
        removeKeptAside();
    }
    void TearDown() override { removeKeptAside(); }
};

// One voice that can't be read hides nothing else; the stored list is kept whole beside the
// settings before the first change saves over it, and the user is told once.
TEST_F(VoiceStoreUnreadableTest, OneBadEntrySkipsOnlyItselfAndIsKeptBeforeASave) {
    const QList<Voice> good = {userVoice("A"), userVoice("B"), Voice::middleAgedMan(), userVoice("C")};
    // The three variants share one valid voice and differ from it in a single field, so that field
    // alone decides the outcome. 1e39 is a valid double, but a float ends near 3.4e38.
    QJsonObject textPitch = userVoice("D").toJson(), hugePitch = textPitch, shortId = textPitch;
    textPitch["pitch"] = "high";
    hugePitch["pitch"] = 1e39;
    shortId["id"] = "1234";
    const struct {
        const char* what;
        QJsonObject bad;
    } cases[] = {{"a text for a number", textPitch}, {"beyond a 32-bit float", hugePitch}, {"a short id", shortId}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestHome::resetDefaults();
        // SetUp() runs once per test and not per case, so the file kept for the previous case has
        // to go before files are counted again.
        removeKeptAside();
        const QByteArray bytes = listWithABadEntry(good, c.bad);
        defaults().setData(kKey, bytes);

        VoiceStore store;
        EXPECT_EQ(store.voices(), good);
        // ASSERT because first() below needs a non-empty list.
        ASSERT_EQ(keptAside().size(), 1);
        const QString kept = QDir(settingsFolder()).filePath(keptAside().first());
        EXPECT_EQ(fileBytes(kept), bytes);
        EXPECT_EQ(store.errorMessage(),
                  "1 of your voices couldn't be read and isn't shown. The stored list was kept in “" + kept + "”.");
        EXPECT_EQ(stored(), bytes) << "nothing is saved before a change";

        // "+": the list is saved without the unreadable voice, which stays in the kept file.
        store.setErrorMessage(std::nullopt);
        // Made after the message is cleared, so the clearing itself isn't counted.
        QSignalSpy messages(&store, &VoiceStore::errorMessageChanged);
        const Voice copy = store.duplicate(good[0]);
        EXPECT_EQ(storedVoices(), (QList<Voice>{good[0], copy, good[1], good[2], good[3]}));
        EXPECT_EQ(fileBytes(kept), bytes);
        EXPECT_EQ(messages.count(), 0) << "told once";

        // The next start finds only readable voices: nothing more is kept.
        VoiceStore next;
        EXPECT_FALSE(next.errorMessage());
        EXPECT_EQ(keptAside().size(), 1);
    }
}

TEST_F(VoiceStoreUnreadableTest, AStoredListThatIsNoListOrHoldsNoVoiceIsKeptToo) {
    // Text that isn't JSON has no entries to count, so its message names no number. The second
    // list has two entries and neither is a voice, which gives the plural wording with 2.
    const struct {
        const char* what;
        QByteArray bytes;
        const char* message;
    } cases[] = {
        {"not JSON", "{{{", "Your stored voices couldn't be read."},
        {"only unreadable entries", "[1, {\"id\": 3}]", "2 of your voices couldn't be read and aren't shown."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestHome::resetDefaults();
        removeKeptAside();
        defaults().setData(kKey, c.bytes);
        VoiceStore store;
        EXPECT_EQ(store.voices(), Voice::builtIns());
        ASSERT_EQ(keptAside().size(), 1);
        const QString kept = QDir(settingsFolder()).filePath(keptAside().first());
        EXPECT_EQ(fileBytes(kept), c.bytes);
        EXPECT_EQ(store.errorMessage(), QString(c.message) + " The stored list was kept in “" + kept + "”.");
        VoiceStore again;  // the same list is not kept twice
        EXPECT_EQ(keptAside().size(), 1);
        // The message contains the path of the kept file, so equal messages also show that the
        // second store refers to the file the first one made.
        EXPECT_EQ(again.errorMessage(), store.errorMessage());
    }
}

// The settings on a full disk.
class VoiceStoreFullDiskTest : public VoiceStoreUnreadableTest {
protected:
    // The mount hides what the folder held, so the settings are emptied a second time, now on the
    // small disk. Without the right to mount, the skip leaves SetUp() early and the test body
    // doesn't run, but TearDown() still does.
    void SetUp() override {
        VoiceStoreUnreadableTest::SetUp();
        disk_ = std::make_unique<FullDisk>(settingsFolder());
        if (!disk_->mounted()) GTEST_SKIP() << "a small filesystem can't be mounted here (not root)";
        TestHome::resetDefaults();
    }
    // The disk goes first, which uncovers the ordinary folder; the settings are then emptied there
    // for the next test. Kept files disappear along with the disk.
    void TearDown() override {
        disk_.reset();
        TestHome::resetDefaults();
    }
    std::unique_ptr<FullDisk> disk_;
};

// A save that fails is said once, the list stays as it is in memory, and with room again the
// next change saves it whole.
TEST_F(VoiceStoreFullDiskTest, AFailedSaveIsSaidAndTheNextOneStoresTheWholeList) {
    const QList<Voice> list = {userVoice("A"), Voice::oldLady()};
    // Written while there is still room, so that the failing saves have an earlier list they could
    // damage.
    ASSERT_TRUE(defaults().set(kKey, QVariant(Voice::encodeList(list).value())));
    ASSERT_TRUE(disk_->fill());
    VoiceStore store;
    QSignalSpy messages(&store, &VoiceStore::errorMessageChanged);
    const Voice copy = store.duplicate(list[0]);
    EXPECT_EQ(store.voices(), (QList<Voice>{list[0], copy, list[1]}));
    EXPECT_EQ(store.errorMessage(),
              "Your voices couldn't be saved: No space left on device. The changes are kept while MivoAudio runs.");
    Voice renamed = copy;
    renamed.name = "Renamed";
    store.setVoice(1, renamed);
    EXPECT_EQ(messages.count(), 1) << "said once while saving keeps failing";
    // A new UserDefaults on the same path reads the file, whereas the standard one could answer
    // from its copy in memory. The file must still hold the list from before both failed saves.
    EXPECT_EQ(UserDefaults(UserDefaults::standard().filePath()).data(kKey), Voice::encodeList(list));

    disk_->makeRoom();
    // One successful save is enough to catch up: it stores the removal together with the copy and
    // the rename made while the disk was full.
    store.remove(list[0]);
    EXPECT_EQ(UserDefaults(UserDefaults::standard().filePath()).data(kKey),
              Voice::encodeList({renamed, list[1]}));
}

// Unreadable voices that can't be kept aside are never saved over: changes wait until they
// can be kept.
TEST_F(VoiceStoreFullDiskTest, UnreadableVoicesThatCantBeKeptAreNotSavedOver) {
    const QByteArray bytes = listWithABadEntry({userVoice("A"), userVoice("B"), userVoice("C")}, QJsonObject{{"id", 1}});
    ASSERT_TRUE(defaults().set(kKey, QVariant(bytes)));
    ASSERT_TRUE(disk_->fill());
    VoiceStore store;
    ASSERT_TRUE(store.errorMessage());
    EXPECT_TRUE(store.errorMessage()->startsWith("Some of your stored voices couldn't be read, and they couldn't be "
                                                 "kept aside either (No space left on device)."))
        << store.errorMessage()->toStdString();
    // The kept file has to exist before the stored list may be replaced, so this change stays in
    // memory and the file keeps its bytes.
    store.duplicate(store.voices()[0]);
    EXPECT_EQ(UserDefaults(UserDefaults::standard().filePath()).data(kKey), bytes);

    disk_->makeRoom();
    // With room again, this change first gets the original bytes kept aside and then saves. The
    // message turns from the failure to the usual notice with the path.
    store.duplicate(store.voices()[0]);
    ASSERT_EQ(keptAside().size(), 1);
    const QString kept = QDir(settingsFolder()).filePath(keptAside().first());
    EXPECT_EQ(fileBytes(kept), bytes);
    EXPECT_EQ(store.errorMessage(),
              "1 of your voices couldn't be read and isn't shown. The stored list was kept in “" + kept + "”.");
    // Three readable voices plus two copies, one made while the disk was full and one after, give
    // 5; the unreadable entry lives on in the kept file.
    EXPECT_EQ(Voice::decodeList(UserDefaults(UserDefaults::standard().filePath()).data(kKey).value())->size(), 5);
}

}  // namespace
