/*
 * Runs the main window on simulated sound hardware and checks that the sidebar selection, the
 * voice store, the clone library and the engine stay in step, and that errors reach the user as
 * alerts. After open(), a test changes the records or acts as the user does, by row clicks,
 * context menus or keys, calls settle() so that Qt delivers what was queued, and then reads the
 * list rows, the detail view and the engine. Records are found by id, since rows move when the
 * lists change. PreparingTest also puts a scripted worker process behind the voice cloner to see
 * which requests it gets.
 */
#include "WindowFixture.h"
#include "ContentView.h"
#include "SidebarModel.h"
#include "SoundSettings.h"

#include "platform/core/UserDefaults.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

namespace {

// Starts from the natural voice so that the fields not set here hold usable values, then makes a
// separate record of it: a new id, and no preset key, which built-ins such as the first voice
// have. Voices made this way get Delete in their context menu instead of Reset to Default.
Voice userVoice(const QString& name, float pitch = 0, float targetPitch = 0) {
    Voice v = Voice::natural();
    v.id = QUuid::createUuid();
    v.name = name;
    v.emoji = QString::fromUtf8("\xF0\x9F\x8E\x99\xEF\xB8\x8F");
    v.presetKey.reset();
    v.pitch = pitch;
    v.targetPitch = targetPitch;
    return v;
}

// Makes the record only; no sound file is written. Without a name the file is called after the new
// id, so two samples don't share one.
VoiceSample sample(double seconds, const QString& file = {}) {
    VoiceSample s;
    s.id = QUuid::createUuid();
    s.file = file.isEmpty() ? "sample-" + s.id.toString(QUuid::WithoutBraces) + ".wav" : file;
    s.duration = seconds;
    s.added = QDateTime::currentDateTimeUtc();
    return s;
}

ClonedVoice clonedVoice(const QString& name, QList<double> seconds) {
    ClonedVoice c;
    c.id = QUuid::createUuid();
    c.name = name;
    for (double s : seconds) c.samples << sample(s);
    return c;
}

QStringList menuTexts(QMenu* menu) {
    QStringList texts;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) texts << a->text();
    return texts;
}

QAction* menuAction(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

class ContentViewTest : public WindowFixture {
protected:
    ContentView* content() { return window->content(); }
    // The list row of a record, as the user sees it.
    QModelIndex row(const QUuid& id) { return content()->sidebarModel()->indexOf(id); }
    // Both texts go through row(), which looks the index up anew, since a QModelIndex is not meant
    // to be kept while rows come and go. An unknown id gives an invalid index and so an empty
    // text.
    QString title(const QUuid& id) { return row(id).data(Qt::DisplayRole).toString(); }
    QString subtitle(const QUuid& id) { return row(id).data(SidebarModel::SubtitleRole).toString(); }
    void click(const QUuid& id) {
        QTreeView* list = content()->sidebarList();
        // visualRect() gives viewport coordinates, so the click goes to the viewport and not to
        // the list widget itself. An index that isn't in the list gives an invalid rectangle,
        // which the check catches.
        const QRect r = list->visualRect(row(id));
        ASSERT_TRUE(r.isValid());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
        settle();
    }
};

TEST(SidebarTexts, VoiceSummaryAndSampleLine) {
    // The pitch is divided by 100 and shown with its sign and one decimal: 250 gives +2.5, and -4
    // gives -0.04, which rounds to zero but keeps its minus. A target pitch other than zero takes
    // over the line, whatever the pitch is, and is rounded to whole hertz, as 108.4 to 108.
    struct VoiceCase {
        float pitch, target;
        const char* expected;
    } voices[] = {
        {250, 0, "+2.5 semitones"},
        {-300, 0, "-3.0 semitones"},
        {0, 0, "+0.0 semitones"},
        {-4, 0, "-0.0 semitones"},
        {650, 175, "Auto pitch \u2192 175 Hz"},
        {-400, 108.4f, "Auto pitch \u2192 108 Hz"},
    };
    for (const auto& c : voices)
        EXPECT_EQ(SidebarModel::summary(userVoice("v", c.pitch, c.target)).toStdString(), c.expected) << c.pitch;

    // The lengths are added up and shown in whole seconds: 10 + 10 + 7.6 = 27.6 shows as 28 s, and
    // 0.2 + 0.2 = 0.4 as 0 s. One sample takes the singular, and an empty list has its own words.
    struct CloneCase {
        QList<double> seconds;
        const char* expected;
    } clones[] = {
        {{}, "No samples yet"},
        {{4.4}, "1 sample \u00b7 4 s"},
        {{10, 10, 7.6}, "3 samples \u00b7 28 s"},
        {{0.2, 0.2}, "2 samples \u00b7 0 s"},
    };
    for (const auto& c : clones)
        EXPECT_EQ(SidebarModel::sampleLine(clonedVoice("c", c.seconds)).toStdString(), c.expected);
}

TEST_F(ContentViewTest, SidebarShowsBothSectionsWithTheirRowTexts) {
    open();
    const Voice a = userVoice("Up High", 250), b = userVoice("Down Low", -300), c = userVoice("Flat", 0),
                d = userVoice("Robot", 900, 175);
    // Appended to what is there, as the library's voices are below, so the built-in voices and the
    // sample-less first cloned voice that is checked further down stay in place.
    store->setVoices(store->voices() + QList<Voice>{a, b, c, d});
    const ClonedVoice grandma = clonedVoice("Grandma", {4.4});
    library->setVoices(library->voices() + QList<ClonedVoice>{grandma});
    settle();

    SidebarModel* m = content()->sidebarModel();
    EXPECT_EQ(m->sectionIndex(SidebarModel::voicesSection).data().toString(), "Voices");
    EXPECT_EQ(m->sectionIndex(SidebarModel::clonesSection).data().toString(), "Cloned Voices");
    EXPECT_EQ(title(a.id), "Up High");
    EXPECT_EQ(subtitle(a.id), "+2.5 semitones");
    EXPECT_EQ(subtitle(b.id), "-3.0 semitones");
    EXPECT_EQ(subtitle(c.id), "+0.0 semitones");
    EXPECT_EQ(subtitle(d.id), "Auto pitch \u2192 175 Hz");
    EXPECT_EQ(row(grandma.id).data(SidebarModel::EmojiRole).toString(), "\U0001F9EC");
    EXPECT_EQ(subtitle(grandma.id), "1 sample \u00b7 4 s");
    EXPECT_EQ(subtitle(library->voices().first().id), "No samples yet");
    EXPECT_EQ(m->newCloneIndex().data().toString(), "New Cloned Voice");
    // Headers and the button row are not selectable.
    EXPECT_FALSE(m->flags(m->sectionIndex(SidebarModel::voicesSection)) & Qt::ItemIsSelectable);
    EXPECT_FALSE(m->flags(m->newCloneIndex()) & Qt::ItemIsSelectable);
    EXPECT_EQ(content()->newVoiceButton()->toolTip(), "Make an editable copy of the selected voice");
    screenshot("sidebar-rows");
}

TEST_F(ContentViewTest, FirstStartSelectsTheFirstBuiltInAndHandsItToTheEngine) {
    open();
    const Voice first = store->voices().first();
    EXPECT_EQ(first.presetKey, "oldLady");
    EXPECT_EQ(content()->selection(), first.id);
    EXPECT_EQ(engine->voice(), first);
    EXPECT_EQ(engine->cloner(), cloner.get());
    EXPECT_TRUE(content()->sidebarList()->selectionModel()->isSelected(row(first.id)));
    screenshot("main-window-first-start");
}

TEST_F(ContentViewTest, EmptyVoiceListShowsPickAVoice) {
    store = std::make_unique<VoiceStore>();
    store->setVoices({});
    auto kept = std::move(store);
    // open() makes a new store that reads the stored empty list back as the built-ins, so
    // build the window over the emptied store instead.
    store = std::move(kept);
    engine = std::make_unique<VoiceEngine>();
    devices = std::make_unique<AudioDeviceList>();
    cloner = std::make_unique<VoiceCloner>();
    library = std::make_unique<CloneLibrary>();
    // The environment carries raw pointers, so the objects have to exist before it is filled and
    // must outlive the window built on it.
    env = AppEnvironment{store.get(), engine.get(), devices.get(), cloner.get(), library.get()};
    window = std::make_unique<MainWindow>(env);
    window->show();
    settle();
    EXPECT_EQ(content()->selection(), std::nullopt);
    ASSERT_NE(content()->detail()->findChild<QLabel*>("detailTitle"), nullptr);
    EXPECT_EQ(content()->detail()->findChild<QLabel*>("detailTitle")->text(), "Pick a voice");
    content()->newVoiceButton()->click();
    EXPECT_TRUE(store->voices().isEmpty());
    EXPECT_EQ(content()->selection(), std::nullopt);
    screenshot("main-window-pick-a-voice");
}

TEST_F(ContentViewTest, ClickingRowsMovesTheSelectionAndTheEngine) {
    open();
    const Voice man = store->voices().at(1);
    click(man.id);
    EXPECT_EQ(content()->selection(), man.id);
    EXPECT_EQ(engine->voice(), man);
    const ClonedVoice mine = library->voices().first();
    click(mine.id);
    EXPECT_EQ(content()->selection(), mine.id);
    EXPECT_EQ(library->selectedID(), mine.id);
    ASSERT_TRUE(engine->clone().has_value());
    EXPECT_EQ(engine->clone()->id, mine.id);
    screenshot("main-window-cloned-voice-selected");
    click(man.id);
    EXPECT_EQ(engine->clone(), std::nullopt) << "selecting a voice drops the cloned voice";
    EXPECT_EQ(library->selectedID(), mine.id) << "the library keeps naming the last cloned voice";
}

TEST_F(ContentViewTest, SelectionAfterDeletingVoices) {
    open();
    const Voice u0 = userVoice("U0"), u1 = userVoice("U1"), u2 = userVoice("U2");
    store->setVoices(store->voices() + QList<Voice>{u0, u1, u2});
    const QUuid first = store->voices().first().id;
    // The cases run in order on the same list: the first removes U1 and the second U0, so the
    // second can rely on just U0 and U2.
    struct Case {
        QUuid selected, deleted, expected;
    } cases[] = {
        {u1.id, u1.id, first},  // the selected one: the first other voice
        {u2.id, u0.id, u2.id},  // another one: the selection stays
    };
    for (const auto& c : cases) {
        content()->setSelection(c.selected);
        const QList<Voice> voices = store->voices();  // deleting replaces the store's list
        for (const Voice& v : voices)
            if (v.id == c.deleted) content()->deleteVoice(v);
        settle();
        EXPECT_EQ(content()->selection(), c.expected);
        EXPECT_FALSE(row(c.deleted).isValid());
    }
    // A list of user voices only: deleting the selected first one selects the next.
    store->setVoices({u0, u1});
    content()->setSelection(u0.id);
    content()->deleteVoice(u0);
    EXPECT_EQ(content()->selection(), u1.id);
    // U1 is the last voice by now, since the list was replaced without the built-ins, so nothing
    // is left to select.
    content()->deleteVoice(u1);
    EXPECT_EQ(content()->selection(), std::nullopt);
}

// The editor writes to the voice it shows, found by id, also after a voice above it went.
TEST_F(ContentViewTest, EditsReachTheShownVoiceAfterAVoiceAboveItIsDeleted) {
    open();
    const Voice u0 = userVoice("U0"), u1 = userVoice("U1"), u2 = userVoice("U2");
    store->setVoices({u0, u1, u2});
    content()->setSelection(u1.id);
    settle();
    // Deleting U0 moves U1 from index 1 to index 0 and U2 to index 1. An editor that remembered
    // the index would now write to U2, and the names checked below would show it.
    QMenu* menu = content()->contextMenu(u0.id, window.get());
    ASSERT_NE(menu, nullptr);
    menuAction(menu, "Delete")->trigger();
    delete menu;
    settle();
    auto* field = content()->detail()->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    // QLineEdit leaves the cursor at the end of a text set by the program, so the typed X follows
    // the name: U1 becomes U1X.
    field->setFocus();
    QTest::keyClicks(field, "X");
    settle();
    ASSERT_EQ(store->voices().size(), 2);
    EXPECT_EQ(store->voices().at(0).name, "U1X");
    EXPECT_EQ(store->voices().at(1).name, "U2");
    EXPECT_EQ(engine->voice().name, "U1X") << "the edited voice reaches the engine";
}

TEST_F(ContentViewTest, ContextMenusAndTheirActions) {
    open();
    const Voice lady = store->voices().at(0), man = store->voices().at(1);
    const ClonedVoice mine = library->voices().first();
    // The window is passed as the menu's parent, but the test owns the menu: a QObject that is
    // destroyed first takes itself off its parent's list, so it is not deleted twice.
    std::unique_ptr<QMenu> builtIn(content()->contextMenu(lady.id, window.get()));
    EXPECT_EQ(menuTexts(builtIn.get()), (QStringList{"Duplicate", "Reset to Default"}));
    std::unique_ptr<QMenu> clone(content()->contextMenu(mine.id, window.get()));
    EXPECT_EQ(menuTexts(clone.get()), QStringList{"Delete \u201CMy Voice\u201D"});
    clone->popup(window->mapToGlobal(QPoint(120, 200)));
    screenshot("sidebar-context-menu-cloned-voice", clone.get());
    clone->hide();

    // Duplicating an unselected voice selects the copy, right after its source.
    std::unique_ptr<QMenu> manMenu(content()->contextMenu(man.id, window.get()));
    menuAction(manMenu.get(), "Duplicate")->trigger();
    settle();
    ASSERT_EQ(store->voices().size(), 3);
    const Voice copy = store->voices().at(2);
    EXPECT_EQ(copy.name, "Middle-Aged Man Copy");
    EXPECT_EQ(content()->selection(), copy.id);
    EXPECT_EQ(engine->voice(), copy);
    std::unique_ptr<QMenu> user(content()->contextMenu(copy.id, window.get()));
    EXPECT_EQ(menuTexts(user.get()), (QStringList{"Duplicate", "Delete"}));
    screenshot("sidebar-duplicated-voice");

    // Reset puts an edited built-in back and leaves the selection alone.
    Voice edited = lady;
    edited.pitch = 100;
    store->setVoice(0, edited);
    std::unique_ptr<QMenu> ladyMenu(content()->contextMenu(lady.id, window.get()));
    menuAction(ladyMenu.get(), "Reset to Default")->trigger();
    settle();
    // The reset takes back the pitch of 100 set above and keeps the id, so whatever refers to the
    // voice by id still finds it.
    EXPECT_EQ(store->voices().at(0).pitch, 650);
    EXPECT_EQ(store->voices().at(0).id, lady.id);
    EXPECT_EQ(content()->selection(), copy.id);

    // "New Voice from Selected" copies the selected voice; with a cloned voice selected it
    // does nothing.
    content()->newVoiceButton()->click();
    settle();
    EXPECT_EQ(store->voices().size(), 4);
    EXPECT_EQ(store->voices().at(3).name, "Middle-Aged Man Copy Copy");
    content()->setSelection(mine.id);
    content()->newVoiceButton()->click();
    EXPECT_EQ(store->voices().size(), 4);
}

TEST_F(ContentViewTest, SelectionAfterDeletingClonedVoices) {
    open();
    const ClonedVoice mine = library->voices().first();
    const ClonedVoice other = library->createVoice("Other");
    settle();
    // An unselected one: the selection stays.
    const QUuid voice = store->voices().at(1).id;
    content()->setSelection(voice);
    content()->deleteClone(other);
    settle();
    EXPECT_EQ(content()->selection(), voice);
    EXPECT_FALSE(row(other.id).isValid());
    // The selected one: the first voice of the voice list, through the context menu.
    content()->setSelection(mine.id);
    std::unique_ptr<QMenu> menu(content()->contextMenu(mine.id, window.get()));
    menuAction(menu.get(), "Delete \u201CMy Voice\u201D")->trigger();
    settle();
    EXPECT_TRUE(library->voices().isEmpty());
    EXPECT_EQ(content()->selection(), store->voices().first().id);
    EXPECT_EQ(engine->voice(), store->voices().first());
}

TEST_F(ContentViewTest, NewClonedVoiceIsNumberedByTheLibrarySize) {
    open();
    ASSERT_EQ(library->voices().size(), 1);  // "My Voice"
    // A real click on the button row makes one voice.
    QTreeView* list = content()->sidebarList();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(content()->sidebarModel()->newCloneIndex()).center());
    settle();
    ASSERT_EQ(library->voices().size(), 2);
    // The number is the library's size with the new voice counted in: one voice before the click
    // gives 2.
    EXPECT_EQ(library->voices().last().name, "New Voice 2");
    EXPECT_EQ(content()->selection(), library->voices().last().id);
    content()->newClonedVoice();
    EXPECT_EQ(library->voices().last().name, "New Voice 3");
    content()->deleteClone(library->voices().at(1));
    content()->newClonedVoice();
    // Deleting took the library from three voices to two, so the next one is number 3 again. Two
    // voices now share this name, and their ids alone tell them apart.
    EXPECT_EQ(library->voices().last().name, "New Voice 3") << "the count, not the names, numbers it";
    EXPECT_EQ(library->voices().size(), 3);
    screenshot("sidebar-new-cloned-voices");
}

// A cloned voice whose library entry disappears while selected (another window, a reload):
// the selection falls back to the first voice.
TEST_F(ContentViewTest, SelectionOfAVanishedClonedVoiceFallsBackToTheFirstVoice) {
    open();
    const ClonedVoice mine = library->voices().first();
    content()->setSelection(mine.id);
    // This goes round deleteClone(), so the view isn't asked to delete anything; it has to notice
    // by itself that the selected id is no longer listed.
    library->setVoices({});
    settle();
    EXPECT_EQ(content()->selection(), store->voices().first().id);
}

// The library's own trouble reaches the user in the window: a file that couldn't be read at
// start (moved aside, a fresh "My Voice") and a change that couldn't be saved.
TEST_F(ContentViewTest, CloneLibraryTroubleIsShownInTheWindow) {
    const QString folder = CloneLibrary::directory();
    QDir().mkpath(folder);
    {
        // Written before open(), which is when the library reads it. The text is valid JSON but
        // isn't accepted as a library, so the file is moved aside and the list starts afresh.
        QFile file(folder + "/library.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"([{"id":"6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192","name":"Mine","samples":[{"file":"../../etc/passwd"}]}])");
    }
    open();
    const auto alertUp = [&] { return content()->errorAlert() && content()->errorAlert()->isVisible(); };
    ASSERT_TRUE(waitFor(alertUp));
    QMessageBox* box = content()->errorAlert();
    EXPECT_EQ(box->windowTitle(), "Something went wrong");
    const QStringList aside = QDir(folder).entryList({"library-unreadable-*.json"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(box->text().contains("couldn't be read")) << box->text().toStdString();
    EXPECT_TRUE(box->text().contains(QDir::toNativeSeparators(folder + "/" + aside.first()))) << box->text().toStdString();
    ASSERT_EQ(library->voices().size(), 1);
    EXPECT_EQ(library->voices().first().name, "My Voice");
    screenshot("alert-clone-library-unreadable", box);
    box->buttons().first()->click();
    settle();
    EXPECT_EQ(library->errorMessage(), std::nullopt);
    EXPECT_EQ(content()->errorAlert(), nullptr);

    // A folder where the library file would go: the new voice can't be saved, and the user hears so.
    QDir().mkpath(folder + "/library.json");
    content()->newClonedVoice();
    ASSERT_TRUE(waitFor(alertUp));
    EXPECT_TRUE(content()->errorAlert()->text().startsWith("Couldn't save the cloned voices"))
        << content()->errorAlert()->text().toStdString();
    EXPECT_EQ(library->voices().size(), 2) << "the new voice stays in the list";
    screenshot("alert-clone-library-not-saved", content()->errorAlert());

    // An engine failure meanwhile goes first; the library's message follows it.
    engine->setErrorMessage(QString("Export failed: disk full."));
    settle();
    EXPECT_EQ(content()->errorAlert()->text(), "Export failed: disk full.");
    QTest::keyClick(content()->errorAlert(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(engine->errorMessage(), std::nullopt);
    ASSERT_TRUE(waitFor(alertUp));
    EXPECT_TRUE(content()->errorAlert()->text().startsWith("Couldn't save the cloned voices"));
    QTest::keyClick(content()->errorAlert(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(library->errorMessage(), std::nullopt);
    EXPECT_EQ(content()->errorAlert(), nullptr);
}

// Takes the place of the desktop's sound settings, so a test opens no real window and can count
// how often the alert's button asked for one.
class FakeSoundSettings : public SoundSettings {
public:
    bool open() override {
        ++opened;
        return true;
    }
    int opened = 0;
};

TEST_F(ContentViewTest, EngineErrorShowsTheAlertAndOkClearsIt) {
    open();
    // A real failure: no device at all, so Live reports why.
    for (auto id : hw->deviceIDs()) hw->removeDevice(id);
    settle();
    engine->toggleLive();
    ASSERT_TRUE(waitFor([&] { return content()->errorAlert() && content()->errorAlert()->isVisible(); }));
    QMessageBox* box = content()->errorAlert();
    EXPECT_EQ(box->windowTitle(), "Something went wrong");
    EXPECT_EQ(box->text(), *engine->errorMessage());
    EXPECT_TRUE(box->windowModality() == Qt::WindowModal);
    screenshot("alert-something-went-wrong", box);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons().first()->text(), "OK");
    box->buttons().first()->click();
    settle();
    EXPECT_EQ(engine->errorMessage(), std::nullopt);
    EXPECT_EQ(content()->errorAlert(), nullptr);

    // Escape dismisses it the same way.
    engine->setErrorMessage(QString("Export failed: disk full."));
    settle();
    ASSERT_NE(content()->errorAlert(), nullptr);
    EXPECT_EQ(content()->errorAlert()->text(), "Export failed: disk full.");
    QTest::keyClick(content()->errorAlert(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(engine->errorMessage(), std::nullopt);
}

// Stored voices that couldn't be read: the others are listed, and the window says how many
// were left out and where the stored list was kept.
TEST_F(ContentViewTest, UnreadableStoredVoicesAreSaidInTheAlert) {
    Voice mine = Voice::natural();
    mine.id = QUuid::createUuid();
    mine.name = "Mine";
    // The same record as the good one apart from the pitch, which is a string where a number
    // belongs. That one field makes the entry unreadable, so the alert must speak of 1 voice.
    QJsonObject bad = mine.toJson();
    bad["pitch"] = "high";
    const QByteArray bytes = "[" + QJsonDocument(mine.toJson()).toJson(QJsonDocument::Compact) + "," +
                             QJsonDocument(bad).toJson(QJsonDocument::Compact) + "]";
    // Stored before open(), since the store reads the list when it is created.
    UserDefaults::standard().setData(VoiceStore::kStorageKey, bytes);
    open();
    ASSERT_TRUE(waitFor([&] { return content()->errorAlert() && content()->errorAlert()->isVisible(); }));
    const QString folder = QFileInfo(UserDefaults::standard().filePath()).absolutePath();
    const QStringList kept = QDir(folder).entryList({"voices-unreadable-*.json"});
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(content()->errorAlert()->text(), "1 of your voices couldn't be read and isn't shown. The stored list "
                                               "was kept in “" + QDir(folder).filePath(kept.first()) + "”.");
    EXPECT_EQ(store->voices(), QList<Voice>{mine});
    screenshot("alert-unreadable-voices", content()->errorAlert());
    content()->errorAlert()->buttons().first()->click();
    settle();
    EXPECT_EQ(content()->errorAlert(), nullptr);
    EXPECT_FALSE(store->errorMessage());
    // The kept file lies beside the settings file. Taking it away keeps the check for exactly one
    // such file true for a later run in the same folder.
    QFile::remove(QDir(folder).filePath(kept.first()));
}

TEST_F(ContentViewTest, RefusedMicrophoneAlertOpensTheSoundSettings) {
    auto fake = std::make_shared<FakeSoundSettings>();
    SoundSettings::setShared(fake);
    open();
    // The expected number is the running total on the one fake, not a count per button: Cancel
    // leaves it at 0 and the other button brings it to 1.
    struct Case {
        const char* button;
        int opened;
    } cases[] = {{"Cancel", 0}, {"Open Sound Settings", 1}};
    for (const auto& c : cases) {
        engine->setMicDenied(true);
        settle();
        QMessageBox* box = content()->micAlert();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), "Microphone access is off");
        EXPECT_EQ(box->text(), "Allow MivoAudio to use the microphone in your desktop's sound settings.");
        QStringList texts;
        for (auto* b : box->buttons()) texts << b->text();
        // The order of buttons in a QMessageBox follows the platform's style, so the texts are
        // sorted before they are compared.
        texts.sort();
        EXPECT_EQ(texts, (QStringList{"Cancel", "Open Sound Settings"}));
        if (c.opened) screenshot("alert-microphone-access-off", box);
        for (auto* b : box->buttons())
            if (b->text() == c.button) b->click();
        settle();
        EXPECT_FALSE(engine->micDenied()) << c.button;
        EXPECT_EQ(fake->opened, c.opened) << c.button;
        EXPECT_EQ(content()->micAlert(), nullptr);
    }
    // The shared object is global, so the fake is taken out again before other tests run.
    SoundSettings::setShared(nullptr);
}

// The worker is a small stand-in that notes every request it gets and answers it.
class PreparingTest : public ContentViewTest {
protected:
    void SetUp() override {
        ContentViewTest::SetUp();
        // The cloner runs the file at this path as its Python, so a small shell script that passes
        // its arguments on to the system Python is put there and made executable. It has to be in
        // place before open(), or the cloner would not come up as ready.
        const QString python = VoiceCloner::interpreterPath();
        QDir().mkpath(QFileInfo(python).absolutePath());
        QFile p(python);
        ASSERT_TRUE(p.open(QIODevice::WriteOnly));
        p.write("#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
        p.close();
        p.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        worker = QDir(TestHome::path()).filePath("fake_worker.py");
        QFile w(worker);
        ASSERT_TRUE(w.open(QIODevice::WriteOnly));
        // The script announces itself as ready, then copies every input line to a log beside it
        // and answers those with an id. The log is line buffered, so the test can read a request
        // while the worker is still running. Lines that aren't JSON are logged but get no answer.
        w.write(R"(import json, os, sys
log = open(os.path.abspath(__file__) + ".log", "a", buffering=1)
print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    log.write(line)
    try:
        m = json.loads(line)
    except ValueError:
        continue
    if "id" in m:
        print(json.dumps({"id": m["id"], "ok": True, "output": ""}), flush=True)
)");
        w.close();
        // The worker opens its log for appending, so an old one is removed first; otherwise
        // requests from an earlier test would be counted.
        QFile::remove(worker + ".log");
        VoiceCloner::setWorkerScriptOverride(worker);
    }
    // The prepare requests the worker got, in order, as the voice folders they name.
    QStringList prepares() {
        QFile f(worker + ".log");
        QStringList out;
        if (!f.open(QIODevice::ReadOnly)) return out;
        // Folder paths are matched against the library as it is now, so an entry bears the voice's
        // current name and not the one it had when the request was sent. A request for a voice
        // that has left the library gives an empty string.
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.contains("\"prepare\"")) continue;
            QString names;
            for (const ClonedVoice& v : library->voices())
                if (line.contains(library->voiceFolder(v.id).toUtf8())) names += v.name;
            out << names;
        }
        return out;
    }
    QString worker;
};

TEST_F(PreparingTest, SelectingAClonedVoicePreparesFromFiveSecondsInTheFastWindow) {
    open();
    ASSERT_EQ(cloner->state(), VoiceCloner::State::ready);
    // Preparing takes five seconds of samples in total: 4.9 stays just under that, and 2.5 + 2.5 =
    // 5.0 meets it although neither sample is long enough alone.
    const ClonedVoice shortVoice = clonedVoice("Short", {4.9});
    const ClonedVoice enough = clonedVoice("Enough", {2.5, 2.5});
    library->setVoices({shortVoice, enough});
    settle();

    content()->setSelection(shortVoice.id);
    settle();
    ASSERT_TRUE(engine->clone().has_value());
    EXPECT_EQ(*engine->clone(), library->target(shortVoice));

    content()->setSelection(enough.id);
    ASSERT_TRUE(waitFor([&] { return !prepares().isEmpty(); }));
    EXPECT_EQ(*engine->clone(), library->target(enough));
    // Short was selected first and the worker reads its requests in order, so one for Short would
    // already stand before Enough in the log.
    EXPECT_EQ(prepares(), QStringList{"Enough"}) << "4.9 s prepares nothing";

    // A rename and a new transcript reach the engine but do not prepare again; another
    // sample file does.
    library->rename(enough, "Enough!");
    settle();
    EXPECT_EQ(engine->clone()->name, "Enough!");
    library->setTranscript("hello there", enough.samples.first().id, enough.id);
    settle();
    EXPECT_EQ(engine->clone()->samples.first().transcript, "hello there");
    // Taken from the library and not from the older copy in enough, so the new name and transcript
    // are kept and the added sample is the one change.
    ClonedVoice more = library->voices().at(1);
    more.samples << sample(1.0);
    library->setVoices({library->voices().at(0), more});
    ASSERT_TRUE(waitFor([&] { return prepares().size() == 2; }));
    settle();
    // Both entries read Enough! although the first request was sent under the old name, because
    // prepares() looks the names up now. Two entries also show that the rename and the transcript
    // sent no request of their own.
    EXPECT_EQ(prepares(), (QStringList{"Enough!", "Enough!"}));
}

TEST_F(ContentViewTest, NotReadyClonerGetsNoPrepareButTheEngineGetsTheVoice) {
    open();
    ASSERT_EQ(cloner->state(), VoiceCloner::State::notInstalled);
    // Six seconds is over the limit for preparing, so the length is not what holds it back here.
    // The engine must be given the voice all the same.
    const ClonedVoice enough = clonedVoice("Enough", {6});
    library->setVoices({enough});
    content()->setSelection(enough.id);
    settle();
    ASSERT_TRUE(engine->clone().has_value());
    EXPECT_EQ(engine->clone()->id, enough.id);
}

}  // namespace
