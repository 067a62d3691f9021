#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <algorithm>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

// A real filesystem of a few pages mounted on a folder (a tmpfs, so root only), which a test
// can fill to the last page. Unmounted, with all it holds, when it goes.
class SmallDisk {
public:
    static constexpr qint64 kPage = 4096;

    SmallDisk(const QString& folder, qint64 bytes) : folder_(folder) {
        QDir().mkpath(folder);
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
        mounted_ = geteuid() == 0 &&
                   ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }

    // Fills the disk with one file until nothing fits, then gives `pages` pages back.
    void fill(int pages = 0) {
        const QByteArray path = QFile::encodeName(filler());
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return;
        const QByteArray block(kPage, 'x');
        qint64 size = 0;
        for (;;) {
            const ssize_t n = ::write(fd, block.constData(), size_t(block.size()));
            if (n <= 0) break;
            size += n;
        }
        size -= size % kPage;
        [[maybe_unused]] const int truncated = ::ftruncate(fd, std::max<qint64>(0, size - pages * kPage));
        ::close(fd);
    }
    // Frees everything fill() took.
    void empty() { QFile::remove(filler()); }

    qint64 freeBytes() const {
        struct statvfs s {};
        if (::statvfs(QFile::encodeName(folder_).constData(), &s) != 0) return -1;
        return qint64(s.f_bavail) * qint64(s.f_frsize);
    }

private:
    QString filler() const { return folder_ + "/.filler"; }

    QString folder_;
    bool mounted_ = false;
};
