#include "platform/ui/FilePanel.h"
#include "platform/ui/QtFilePanel.h"
#include "platform/ui/ScriptedFilePanel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

namespace {

// Runs the event loop in short rounds until the condition holds; returns false once the limit has
// passed.
bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Returns the first visible file dialog, or null. Hidden ones are skipped, so a closed dialog that
// still exists isn't mistaken for the current one.
QFileDialog* shownDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
    return nullptr;
}

TEST(FilePanel, TypesMatchTheirExtensionsInAnyCase) {
    struct Case {
        FilePanel::ContentType type;
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        {FilePanel::ContentType::audio, "/a/take.CAF", true},
        {FilePanel::ContentType::audio, "/a/song.opus", true},
        {FilePanel::ContentType::audio, "/a/notes.txt", false},
        {FilePanel::ContentType::audio, "/a/noextension", false},
        {FilePanel::ContentType::mpeg4Audio, "/a/clip.m4a", true},
        {FilePanel::ContentType::mpeg4Audio, "/a/clip.wav", false},
        {FilePanel::ContentType::wav, "/a/take.Wav", true},
        {FilePanel::ContentType::wav, "/a/take.m4a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(FilePanel::matches(c.type, c.path), c.matches) << c.path;
    EXPECT_EQ(FilePanel::nameFilter(FilePanel::ContentType::mpeg4Audio), "MPEG-4 audio (*.m4a)");
}

TEST(QtFilePanel, OpenShowsTheAudioFilterAndAnswersTheChosenFileOrNothing) {
    QTemporaryDir dir;
    QFile f(dir.filePath("take.wav"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    QtFilePanel panel;
    // The same panel serves both rounds, so this also shows that a request works after an earlier
    // one was answered.
    for (const bool accept : {true, false}) {
        std::optional<QStringList> answer;
        panel.open({FilePanel::ContentType::audio, false}, [&](QStringList paths) { answer = paths; });
        QFileDialog* dialog = nullptr;
        // The condition stores the dialog it finds, so the pointer is set once the wait succeeds.
        ASSERT_TRUE(waitFor([&] { return (dialog = shownDialog()) != nullptr; }));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(dialog->nameFilters(), QStringList{FilePanel::nameFilter(FilePanel::ContentType::audio)});
        EXPECT_FALSE(answer) << "answered before the dialog closed";
        if (accept) {
            dialog->setDirectory(dir.path());
            dialog->selectFile(dir.filePath("take.wav"));
            // QFileDialog makes accept() protected while QDialog has it public. The call is
            // virtual, so the file dialog's own version still runs.
            static_cast<QDialog*>(dialog)->accept();
        } else {
            dialog->reject();
        }
        ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
        // Cancelling answers with an empty list; the callback is still called.
        EXPECT_EQ(*answer, accept ? QStringList{dir.filePath("take.wav")} : QStringList());
    }
}

TEST(QtFilePanel, SaveSuggestsTheNameAndAnswersTheLocation) {
    QTemporaryDir dir;
    QtFilePanel panel;
    // The outer optional tells whether the callback ran, the inner one whether a location was
    // chosen. A cancelled save would leave the outer set and the inner empty.
    std::optional<std::optional<QString>> answer;
    panel.save({FilePanel::ContentType::mpeg4Audio, "Old Lady.m4a"}, [&](std::optional<QString> p) { answer = p; });
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = shownDialog()) != nullptr; }));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->defaultSuffix(), "m4a");
    // This is the object name Qt gives the name field in its own dialog; a native platform dialog
    // would have no such child.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "Old Lady.m4a");
    dialog->setDirectory(dir.path());
    dialog->selectFile(dir.filePath("Old Lady.m4a"));
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, std::optional<QString>(dir.filePath("Old Lady.m4a")));
}

// Requests use up the script in call order: open() takes the chosen path, the first save() takes
// the cancel, and the second finds the script empty and is cancelled too.
TEST(ScriptedFilePanel, AnswersItsScriptLaterAndCancelsWhenItRunsOut) {
    ScriptedFilePanel panel;
    panel.willChoose("/clips/a.wav");
    panel.willCancel();
    std::vector<std::optional<QString>> saves;
    QStringList opened;
    panel.open({FilePanel::ContentType::audio, false}, [&](QStringList p) { opened = p; });
    panel.save({FilePanel::ContentType::mpeg4Audio, "x.m4a"}, [&](std::optional<QString> p) { saves.push_back(p); });
    panel.save({FilePanel::ContentType::mpeg4Audio, "y.m4a"}, [&](std::optional<QString> p) { saves.push_back(p); });
    // No events have run yet, so neither callback may have been called.
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(saves.empty());
    ASSERT_TRUE(waitFor([&] { return saves.size() == 2; }));
    EXPECT_EQ(opened, QStringList{"/clips/a.wav"});
    EXPECT_EQ(saves[0], std::nullopt);
    EXPECT_EQ(saves[1], std::nullopt);
    // The size is asserted before indexing. Requests are kept in call order: index 0 is the open,
    // 1 and 2 are the saves.
    ASSERT_EQ(panel.requests().size(), 3);
    EXPECT_TRUE(panel.requests()[1].save);
    EXPECT_EQ(panel.requests()[2].suggestedName, "y.m4a");
}

}  // namespace
