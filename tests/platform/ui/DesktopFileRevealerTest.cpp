#include "platform/ui/DesktopFileRevealer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

namespace {

// Polls the condition between rounds of event processing and gives up with false after the time
// limit. The condition is tested first, so one that already holds returns without running events.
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
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

// A private session bus for one test.
class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) GTEST_SKIP() << "no dbus-daemon";
        // The daemon stays in the foreground as a child process and prints its address on
        // descriptor 1, its standard output, from where it is read below.
        daemon.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        ASSERT_TRUE(daemon.waitForStarted());
        ASSERT_TRUE(waitFor([&] { return daemon.canReadLine(); }));
        address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    void TearDown() override {
        // Connections are closed before the daemon ends. Qt keeps them by name, so a name left
        // open would still refer to this bus in the next test.
        for (const QString& name : names) QDBusConnection::disconnectFromBus(name);
        if (daemon.state() != QProcess::NotRunning) {
            daemon.terminate();
            daemon.waitForFinished(3000);
        }
    }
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
    // The object is registered before the service name, so whoever finds the name also finds the
    // object.
    ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));

    QStringList folders;
    DesktopFileRevealer revealer(connect("client"), [&](const QString& f) { folders << f; });
    revealer.reveal("/tmp/exports/Old Lady.m4a");
    ASSERT_TRUE(waitFor([&] { return !manager.shown.isEmpty(); }));
    EXPECT_EQ(manager.shown, QStringList{"file:///tmp/exports/Old%20Lady.m4a"});
    // Gives a wrongly triggered folder callback one more chance to arrive before checking that
    // none did.
    QCoreApplication::processEvents();
    EXPECT_TRUE(folders.isEmpty());
}

TEST_F(PrivateBus, WithoutAFileManagerTheFolderOpens) {
    QStringList folders;
    DesktopFileRevealer revealer(connect("client"), [&](const QString& f) { folders << f; });
    revealer.reveal("/tmp/exports/clip.m4a");
    ASSERT_TRUE(waitFor([&] { return !folders.isEmpty(); }));
    EXPECT_EQ(folders, QStringList{"/tmp/exports"});
}

TEST(DesktopFileRevealer, WithoutASessionBusTheFolderOpensAtOnce) {
    QStringList folders;
    DesktopFileRevealer revealer(QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "nowhere"),
                                 [&](const QString& f) { folders << f; });
    revealer.reveal("/tmp/exports/clip.m4a");
    // No events are processed before this check, so the callback has to run inside reveal()
    // itself.
    EXPECT_EQ(folders, QStringList{"/tmp/exports"});
    QDBusConnection::disconnectFromBus("nowhere");
}

}  // namespace

#include "DesktopFileRevealerTest.moc"
