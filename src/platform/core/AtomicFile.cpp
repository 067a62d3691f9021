/*
 * Puts the bytes on disk with plain system calls in a fixed order: create the temporary, write,
 * fsync, close, rename, then fsync the folder. A failed write, fsync, close or rename leaves
 * through one exit that removes the temporary and returns the system's text.
 */
#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Retries a call that a signal interrupted.
template <typename Call>
auto retrying(Call call) {
    decltype(call()) result;
    do result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace

std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes) {
    const QFileInfo target(path);
    const QString folder = target.absolutePath();
    if (!QDir().mkpath(folder)) return QStringLiteral("The folder %1 couldn't be created.").arg(folder);

    // The same folder keeps both names on one file system, which rename() needs; the UUID keeps
    // two simultaneous writers off each other's temporary.
    const QString temporary =
        folder + "/." + target.fileName() + "." + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".tmp";
    const QByteArray temporaryName = QFile::encodeName(temporary);
    const QByteArray targetName = QFile::encodeName(target.absoluteFilePath());

    // A replaced file keeps its permissions; a new one gets the owner's only.
    mode_t mode = S_IRUSR | S_IWUSR;
    struct stat existing {};
    if (::stat(targetName.constData(), &existing) == 0) mode = existing.st_mode & 07777;

    // The umask cuts the mode given here: 0664 under umask 022 creates 0644, which the fchmod()
    // below sets back to 0664.
    const int fd = retrying([&] { return ::open(temporaryName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode); });
    if (fd < 0) return systemError(errno);

    auto fail = [&](int error) -> std::optional<QString> {
        ::unlink(temporaryName.constData());
        return systemError(error);
    };

    ::fchmod(fd, mode);
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = retrying([&] { return ::write(fd, data, size_t(left)); });
        if (written < 0) {
            // Saved first, because close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            return fail(error);
        }
        // Without this exit, a write that takes nothing would repeat the loop forever.
        if (written == 0) {
            ::close(fd);
            return fail(ENOSPC);
        }
        data += written;
        left -= written;
    }
    // Flushed before the rename, or a power cut could leave the new name on incomplete contents.
    if (retrying([&] { return ::fsync(fd); }) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    if (::close(fd) != 0 && errno != EINTR) return fail(errno);
    if (::rename(temporaryName.constData(), targetName.constData()) != 0) return fail(errno);

    // The rename itself reaches the disk with the folder's entry.
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}
