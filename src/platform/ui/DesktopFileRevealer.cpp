/*
 * Asks the desktop's file manager over D-Bus to show a file, and opens the containing folder if
 * that fails. Without a bus connection the fallback runs before reveal returns; after a failed
 * call it runs later, from the event loop. notShown is called only when the folder could not be
 * opened either.
 */
#include "DesktopFileRevealer.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

DesktopFileRevealer::DesktopFileRevealer()
    : DesktopFileRevealer(QDBusConnection::sessionBus(), [](const QString& folder) {
          return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
      }) {}

DesktopFileRevealer::DesktopFileRevealer(QDBusConnection bus, FolderOpener openFolder)
    : bus_(std::move(bus)), openFolder_(std::move(openFolder)) {}

void DesktopFileRevealer::reveal(const QString& path) { reveal(path, {}); }

void DesktopFileRevealer::reveal(const QString& path, std::function<void()> notShown) {
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    FolderOpener openFolder = openFolder_;
    // Captures copies instead of this, because the reply can arrive after the revealer is
    // destroyed.
    auto fallBack = [folder, openFolder, notShown] {
        const bool opened = openFolder && openFolder(folder);
        if (!opened && notShown) notShown();
    };
    if (!bus_.isConnected()) {
        fallBack();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString(QUrl::FullyEncoded)} << QString();
    // Activating a file manager may take a while; the answer is waited for on the event loop.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 10000), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, fallBack](QDBusPendingCallWatcher*) {
                         // No reply within 10000 ms also counts as an error.
                         if (watcher->isError()) fallBack();
                         watcher->deleteLater();
                     });
}
