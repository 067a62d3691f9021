/*
 * Runs DesktopFileRevealer against a throwaway D-Bus daemon and checks whether a file ends up with
 * the file manager, with the folder callback or with neither. The fake file manager and the
 * revealer use separate named connections to that bus but live in one thread, so calls and replies
 * move only while the test runs the event loop. Each bus test therefore calls reveal and then
 * polls with waitFor before it checks what was recorded. With no bus to connect to, the folder
 * callback is expected before reveal returns.
 */
#include "platform/ui/DesktopFileRevealer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

namespace {

// Tests the condition before the clock, so a condition that already holds succeeds even with ms at
// 0. Sleeping here instead of processing events would stall the D-Bus traffic being waited for.
bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A file manager on the bus: remembers what it was asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public slots:
    // D-Bus matches a call by its argument types too, so the unused second string has to stay in
    // the signature.
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

// A private session bus for one test.
class PrivateBus : public ::testing::Test {
protected:
    // The daemon prints its address on standard output, which is where readLine picks it up. With
    // --nofork it stays the direct child of QProcess, so TearDown can terminate it.
    void SetUp() override {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) GTEST_SKIP() << "no dbus-daemon";
        daemon.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        ASSERT_TRUE(daemon.waitForStarted());
        ASSERT_TRUE(waitFor([&] { return daemon.canReadLine(); }));
        address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    // Also runs after a skipped SetUp, when no daemon was started, hence the state check.
    void TearDown() override {
        for (const QString& name : names) QDBusConnection::disconnectFromBus(name);
        if (daemon.state() != QProcess::NotRunning) {
            daemon.terminate();
            daemon.waitForFinished(3000);
        }
    }
    // Qt keeps connections by name for the whole process, and asking for a known name returns the
    // existing one. Recording the name lets TearDown drop it, so the next test's "client" reaches
    // its own bus.
    QDBusConnection connect(const QString& name) {
        names << name;
        return QDBusConnection::connectToBus(address, name);
    }

    QProcess daemon;
    QString address;
    QStringList names;
};

TEST_F(PrivateBus, TheFileManagerShowsTheFile) {
    QDBusConnection service = connect("service");
    ASSERT_TRUE(service.isConnected());
    FakeFileManager manager;
    ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));

    QStringList folders;
    DesktopFileRevealer revealer(connect("client"), [&](const QString& f) {
        folders << f;
        return true;
    });
    revealer.reveal("/tmp/exports/Old Lady.m4a");
    ASSERT_TRUE(waitFor([&] { return !manager.shown.isEmpty(); }));
    // The path arrives as a file URI, with its space encoded as %20.
    EXPECT_EQ(manager.shown, QStringList{"file:///tmp/exports/Old%20Lady.m4a"});
    QCoreApplication::processEvents();
    EXPECT_TRUE(folders.isEmpty());
}

TEST_F(PrivateBus, WithoutAFileManagerTheFolderOpens) {
    QStringList folders;
    DesktopFileRevealer revealer(connect("client"), [&](const QString& f) {
        folders << f;
        return true;
    });
    revealer.reveal("/tmp/exports/clip.m4a");
    ASSERT_TRUE(waitFor([&] { return !folders.isEmpty(); }));
    EXPECT_EQ(folders, QStringList{"/tmp/exports"});
}

// Whether the caller hears that nothing showed the file: told only when neither the file
// manager nor the folder opener did.
TEST_F(PrivateBus, TheCallerIsToldWhenNothingShowsTheFile) {
    QDBusConnection service = connect("service");
    FakeFileManager manager;
    const struct {
        const char* name;
        bool fileManager;  // one is on the bus
        bool busUp;
        bool folderOpens;
        bool told;
    } cases[] = {
        {"file manager", true, true, false, false},
        {"no file manager, the folder opens", false, true, true, false},
        {"no file manager, nothing opens the folder", false, true, false, true},
        {"no bus, nothing opens the folder", false, false, false, true},
        {"no bus, the folder opens", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fileManager) {
            ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", &manager,
                                               QDBusConnection::ExportAllSlots));
            ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));
        }
        int opened = 0, told = 0;
        const QString client = QString("client-%1").arg(c.name);
        DesktopFileRevealer revealer(
            c.busUp ? connect(client) : QDBusConnection::connectToBus("unix:path=/nonexistent/bus", client),
            [&](const QString&) {
                ++opened;
                return c.folderOpens;
            });
        // The manager outlives the loop, so an entry left from the first case would end the next
        // case's wait at once.
        manager.shown.clear();
        revealer.reveal("/tmp/exports/clip.m4a", [&] { ++told; });
        ASSERT_TRUE(waitFor([&] { return !manager.shown.isEmpty() || opened > 0; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(told, c.told ? 1 : 0);
        if (c.fileManager) {
            // Frees the name so that the later cases find no file manager on the bus.
            service.unregisterService("org.freedesktop.FileManager1");
            service.unregisterObject("/org/freedesktop/FileManager1");
        }
        // This connection bypassed connect(), so TearDown doesn't know its name.
        if (!c.busUp) QDBusConnection::disconnectFromBus(client);
    }
}

TEST(DesktopFileRevealer, WithoutASessionBusTheFolderOpensAtOnce) {
    QStringList folders;
    DesktopFileRevealer revealer(QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "nowhere"),
                                 [&](const QString& f) {
        folders << f;
        return true;
    });
    revealer.reveal("/tmp/exports/clip.m4a");
    // No waitFor here: the check fails if the folder opens only after a turn of the event loop.
    EXPECT_EQ(folders, QStringList{"/tmp/exports"});
    QDBusConnection::disconnectFromBus("nowhere");
}

}  // namespace

#include "DesktopFileRevealerTest.moc"
