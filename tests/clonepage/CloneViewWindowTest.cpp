#include "PageFixture.h"

#include "app/ContentView.h"
#include "app/MainWindow.h"
#include "app/TransportCard.h"
#include "app/VoiceDetailView.h"
#include "voices/VoiceStore.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTreeView>

// The cloned-voice page as the window shows it: beside the sidebar, at the window's smallest
// size and at a large one.
class CloneViewWindowTest : public PageFixture {
protected:
    void TearDown() override {
        window.reset();
        store.reset();
        PageFixture::TearDown();
    }

    // The window over the real objects with the library's cloned voice selected.
    void openWindow(QSize size) {
        window.reset();
        if (!engine) {
            store = std::make_unique<VoiceStore>();
            engine = std::make_unique<VoiceEngine>();
            devices = std::make_unique<AudioDeviceList>();
            cloner = std::make_unique<VoiceCloner>();
            library = std::make_unique<CloneLibrary>();
            env = AppEnvironment{store.get(), engine.get(), devices.get(), cloner.get(), library.get()};
        }
        window = std::make_unique<MainWindow>(env);
        window->resize(size);
        window->show();
        settle();
        content()->setSelection(library->voices().first().id);
        settle();
    }
    ContentView* content() const { return window->findChild<ContentView*>(); }
    CloneView* clonePage() const { return qobject_cast<CloneView*>(content()->detail()); }

    // The visible widgets of the page whose right edge lies beyond what the page shows.
    static QStringList cutOff(CloneView* page) {
        QScrollArea* area = page->scrollArea();
        QWidget* viewport = area->viewport();
        QStringList out;
        for (QWidget* w : area->widget()->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(area->widget()) || w->width() == 0) continue;
            const int right = w->mapTo(viewport, QPoint(w->width(), 0)).x();
            if (right > viewport->width()) {
                QString what = w->metaObject()->className();
                if (auto* b = qobject_cast<QAbstractButton*>(w)) what += " \"" + b->text() + "\"";
                if (auto* l = qobject_cast<QLabel*>(w)) what += " \"" + l->text().left(40) + "\"";
                out << QString("%1 ends at %2 of %3").arg(what).arg(right).arg(viewport->width());
            }
        }
        return out;
    }

    void windowShot(const QString& name) {
        QString dir = qEnvironmentVariable("MIVO_SCREENSHOT_DIR");
        if (dir.isEmpty()) dir = QDir::current().filePath("screenshots");
        QDir().mkpath(dir);
        settle();
        QString file = name;
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) file += "-" + QGuiApplication::platformName();
        EXPECT_TRUE(window->grab().save(QDir(dir).filePath(file + ".png")));
    }
    void scrollTo(double fraction) {
        QScrollBar* bar = clonePage()->scrollArea()->verticalScrollBar();
        bar->setValue(int(bar->maximum() * fraction));
        settle();
    }

    std::unique_ptr<VoiceStore> store;
    std::unique_ptr<MainWindow> window;
};

TEST_F(CloneViewWindowTest, EveryCardFitsBesideTheSidebarAtTheSmallestWindowAndALargeOne) {
    const QSize sizes[] = {{MainWindow::kMinWidth, MainWindow::kMinHeight}, {1440, 1000}};

    // Before set-up: the header and the set-up card.
    for (QSize size : sizes) {
        SCOPED_TRACE(size.width());
        openWindow(size);
        ASSERT_TRUE(clonePage());
        EXPECT_EQ(cutOff(clonePage()), QStringList());
        windowShot(QString("window-clone-page-not-set-up-%1x%2").arg(size.width()).arg(size.height()));
    }

    // Set up, with samples enough for the filter, a take and the delay row.
    setUpCloning();
    window.reset();
    cloner = std::make_unique<VoiceCloner>();
    env.cloner = cloner.get();
    engine->setCloner(cloner.get());
    library->setSelectedID(library->voices().first().id);
    addSample(6, "hello there my friend");
    addSample(2, "");
    openWindow(sizes[0]);
    CloneView* page = clonePage();
    ASSERT_TRUE(page);
    page->setHasPermission(true);
    page->setPlayWhenReady(false);
    page->generateButton()->click();
    ASSERT_TRUE(waitFor([&] { return cloner->state() == VoiceCloner::State::ready && !cloner->takes().isEmpty(); },
                        60000));
    for (QSize size : sizes) {
        SCOPED_TRACE(size.width());
        openWindow(size);
        page = clonePage();
        ASSERT_TRUE(page);
        ASSERT_TRUE(page->transportCard() && page->transportCard()->isVisible());
        ASSERT_TRUE(page->takesCard()->isVisible());
        EXPECT_EQ(cutOff(page), QStringList());
        const QString name = QString("window-clone-page-%1x%2").arg(size.width()).arg(size.height());
        windowShot(name);
        scrollTo(0.5);
        windowShot(name + "-middle");
        scrollTo(1.0);
        windowShot(name + "-end");
    }
}

// A failure that arrives after the user went to another page (a generate that ends later, or
// a sample recording finished by leaving) is shown when the cloned-voice page is back.
TEST_F(CloneViewWindowTest, AFailureWhileAnotherPageShowsIsShownWhenThePageIsBack) {
    openWindow({MainWindow::kMinWidth, MainWindow::kMinHeight});
    ASSERT_TRUE(clonePage());
    content()->setSelection(store->voices().first().id);
    settle();
    ASSERT_FALSE(clonePage());
    cloner->setErrorMessage(QString("Generating speech failed: the voice model stopped."));
    settle();
    content()->setSelection(library->voices().first().id);
    settle();
    ASSERT_TRUE(clonePage());
    QMessageBox* alert = clonePage()->alert();
    ASSERT_TRUE(alert && alert->isVisible());
    EXPECT_EQ(alert->informativeText(), "Generating speech failed: the voice model stopped.");
    // The window with the alert over it, as a sheet near the top.
    QPixmap shot = window->grab();
    {
        QPainter p(&shot);
        const QPixmap box = alert->grab();
        const QPoint at((shot.width() - box.width()) / 2, 60);
        p.fillRect(QRect(at, box.size()).adjusted(-1, -1, 1, 1), Qt::darkGray);
        p.drawPixmap(at, box);
    }
    const QString dir = qEnvironmentVariable("MIVO_SCREENSHOT_DIR", QDir::current().filePath("screenshots"));
    QDir().mkpath(dir);
    shot.save(QDir(dir).filePath("window-clone-page-pending-alert-760x560.png"));
    alert->buttons().first()->click();
    settle();
    EXPECT_FALSE(cloner->errorMessage());
}

// A name longer than the header's field shows its start on both pages, also when the voice is
// selected again and after typing in the field.
TEST_F(CloneViewWindowTest, ALongNameShowsItsStartInThePageHeader) {
    const QString name = "Grandmother Rosalind reading bedtime stories by the fire on a winter night";
    openWindow({MainWindow::kMinWidth, MainWindow::kMinHeight});
    library->rename(library->voices().first(), name);
    Voice v = store->voices().first();
    v.name = name;
    store->setVoice(0, v);
    settle();
    struct Case {
        const char* page;
        QUuid id;
        std::function<QLineEdit*()> field;
    };
    const Case cases[] = {
        {"cloned voice", library->voices().first().id, [&] { return clonePage()->nameField(); }},
        {"voice", store->voices().first().id,
         [&] { return qobject_cast<VoiceDetailView*>(content()->detail())->nameField(); }},
    };
    // The field shows its start when the cursor, which the field always keeps in view, stands
    // at the left edge.
    auto showsStart = [](QLineEdit* f) {
        return f->fontMetrics().horizontalAdvance(f->text()) > f->width() && f->inputMethodQuery(Qt::ImCursorRectangle).toRect().left() < 8;
    };
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.page) + (round ? ", selected again" : ""));
            content()->setSelection(c.id);
            settle();
            QLineEdit* field = c.field();
            ASSERT_TRUE(field);
            EXPECT_TRUE(showsStart(field));
            if (round == 0) windowShot(QString("window-long-name-%1-760x560").arg(c.page).replace(' ', '-'));
        }
    // Typing at the end shows the end; leaving the field shows the start again.
    content()->setSelection(library->voices().first().id);
    settle();
    QLineEdit* field = clonePage()->nameField();
    field->setFocus();
    field->end(false);
    QTest::keyClicks(field, "!");
    EXPECT_EQ(library->voices().first().name, name + "!");
    EXPECT_FALSE(showsStart(field));
    content()->sidebarList()->setFocus();
    settle();
    ASSERT_FALSE(field->hasFocus());
    EXPECT_TRUE(showsStart(field));
}
