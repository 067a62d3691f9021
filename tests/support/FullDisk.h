#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// A small filesystem of its own (a 512 KiB tmpfs, which needs root) that a test can fill up,
// so writes fail with "No space left on device" as on a full disk. mounted() is false where
// mounting isn't allowed; the folder is then an ordinary one. Mounted on a new temporary
// folder, or on `at` (made when missing), which shows its files again once this ends.
class FullDisk {
public:
    FullDisk() : folder_(QDir::tempPath() + "/mivo-full-disk-XXXXXX") { mount(folder_.path()); }
    explicit FullDisk(const QString& at) {
        QDir().mkpath(at);
        mount(at);
    }
    ~FullDisk() {
        if (mounted_) ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool mounted() const { return mounted_; }
    QString path() const { return path_; }

    // Uses up every free block with one filler file; true when the disk is then full.
    bool fill() {
        const int fd = ::open(QFile::encodeName(fillerPath()).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const QByteArray block(4096, 'x');
        int error = 0;
        for (;;) {
            const ssize_t n = ::write(fd, block.constData(), size_t(block.size()));
            if (n > 0) continue;
            error = n < 0 ? errno : ENOSPC;
            if (error == EINTR) continue;
            break;
        }
        // Single bytes for the last partial block.
        while (::write(fd, "x", 1) == 1) {
        }
        ::close(fd);
        return error == ENOSPC;
    }
    // Frees what fill() took, or only `bytes` of it.
    void makeRoom(qint64 bytes = -1) {
        if (bytes < 0) QFile::remove(fillerPath());
        else QFile(fillerPath()).resize(std::max<qint64>(0, QFileInfo(fillerPath()).size() - bytes));
    }

private:
    void mount(const QString& at) {
        path_ = at;
        mounted_ = ::mount("tmpfs", QFile::encodeName(at).constData(), "tmpfs", 0, "size=512k,mode=0755") == 0;
    }
    QString fillerPath() const { return path_ + "/filler"; }

    QString path_;
    QTemporaryDir folder_;
    bool mounted_ = false;
};
