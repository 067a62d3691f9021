#include "SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int kAnswerMs = 5000;
const QByteArray kRaise = "raise\n";
const QByteArray kRaised = "ok\n";

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent) : QObject(parent), folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    if (lockFd_ >= 0) ::close(lockFd_);
}

QString SingleInstance::defaultFolder() { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); }

bool SingleInstance::claim() {
    QDir().mkpath(folder_);
    const QByteArray lockPath = QFile::encodeName(QDir(folder_).filePath(kLockName));
    // Close-on-exec: a helper process the program starts must never hold the lock after it.
    lockFd_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        qWarning("%s can't be opened (%s); starting without checking for another copy", lockPath.constData(),
                 std::strerror(errno));
        return true;
    }
    const QString socketPath = QDir(folder_).filePath(kSocketName);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return listen();
        // Another copy runs: ask it for its window. It may not listen yet (just started) or
        // be ending (its lock goes with it): try again until one of the two.
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(500)) {
            socket.write(kRaise);
            socket.waitForBytesWritten(kAnswerMs);
            while (socket.bytesAvailable() < kRaised.size() && socket.waitForReadyRead(kAnswerMs)) {
            }
            if (socket.readAll().startsWith(kRaised)) return false;
        }
        if (waited.elapsed() > 3 * kAnswerMs) {
            qWarning("Another copy of the program holds %s but doesn't answer; starting anyway", lockPath.constData());
            return true;
        }
        QThread::msleep(50);
    }
}

bool SingleInstance::listen() {
    const QString socketPath = QDir(folder_).filePath(kSocketName);
    // Whatever socket is there was left by a copy that ended without removing it.
    QLocalServer::removeServer(socketPath);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath))
        qWarning("Later starts can't reach this copy: %s", qPrintable(server_->errorString()));
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) return;
                if (socket->readLine() != kRaise) return;
                socket->write(kRaised);
                socket->flush();
                emit activationRequested();
            });
        }
    });
    return true;
}
