/*
 * Copies the former settings, then moves the former support folder and rewrites the paths inside
 * the lab environment that still name it. The done flag is checked first and set last. The steps
 * in between can be repeated: settings already present are kept, and path repair also runs when
 * the folder was moved by an earlier start.
 */
#include "LegacyMigration.h"

#include "platform/core/AppPaths.h"
#include "platform/core/AtomicFile.h"
#include "platform/core/UserDefaults.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace {

bool existsAt(const QString& path) {
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, so the link itself is checked too
    // and its name counts as taken.
    return info.exists() || info.isSymLink();
}

// Characters that may follow a path that ends there: separators of the lines and JSON
// texts the environment writes. Anything else (a letter, a digit, '-', '.', a blank...)
// continues a longer name.
bool endsPathAt(const QString& text, qsizetype at) {
    if (at >= text.size()) return true;
    switch (text.at(at).unicode()) {
    case '/':
    case '\\':
    case '"':
    case '\'':
    case '\n':
    case '\r':
    case '\t':
    case ':':
    case ';':
    case ',':
        return true;
    default:
        return false;
    }
}

}  // namespace

void LegacyMigration::run() {
    UserDefaults& defaults = UserDefaults::standard();
    if (defaults.boolValue(kDoneKey).value_or(false)) return;

    UserDefaults& former = UserDefaults::persistentDomain(kFormerDomain);
    if (former.exists()) {
        const QVariantMap values = former.dictionary();
        for (auto it = values.begin(); it != values.end(); ++it)
            if (!defaults.contains(it.key())) defaults.set(it.key(), it.value());
    }

    moveSupportFolder();

    defaults.setBool(kDoneKey, true);
}

void LegacyMigration::moveSupportFolder() {
    // Cleaning removes a trailing slash. With it, dir() would give the support folder itself
    // instead of its parent, and the former folder is looked for beside the new one.
    const QString newPath = QDir::cleanPath(AppPaths::supportDirectory());
    const QString oldPath = QFileInfo(newPath).dir().filePath(kFormerFolderName);

    if (!existsAt(oldPath)) {
        // An earlier start moved the folder but ended before it was done: the environment's
        // files may still name the old folder.
        if (existsAt(newPath)) repairLabPaths(oldPath, newPath);
        return;
    }
    // When both folders exist neither is touched, so nothing in the new one is overwritten or
    // merged.
    if (existsAt(newPath)) return;
    if (!QDir().rename(oldPath, newPath)) return;
    repairLabPaths(oldPath, newPath);
}

void LegacyMigration::repairLabPaths(const QString& oldPath, const QString& newPath) {
    const QString lib = QDir(newPath).filePath("voice-lab/.venv/lib");
    if (!QFileInfo(lib).isDir()) return;
    QDirIterator it(lib, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // Only .pth files and direct_url.json are considered; everything else in the environment
        // is passed over unread.
        if (info.suffix() != QLatin1String("pth") && info.fileName() != QLatin1String("direct_url.json"))
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = file.readAll();
        file.close();
        QStringDecoder decode(QStringDecoder::Utf8);
        QString text = decode(bytes);
        // Text that is not valid UTF-8 is skipped, because writing it back after decoding would
        // change its other bytes.
        if (decode.hasError()) continue;
        if (!replaceWholePath(text, oldPath, newPath)) continue;
        // A file that can't be replaced whole stays as it was.
        if (auto error = writeFileAtomically(path, text.toUtf8()))
            qWarning("%s couldn't be updated: %s", qPrintable(path), qPrintable(*error));
    }
}

bool LegacyMigration::replaceWholePath(QString& text, const QString& oldPath, const QString& newPath) {
    // An empty path would match at every position without moving the search forward.
    if (oldPath.isEmpty()) return false;
    bool replaced = false;
    qsizetype from = 0;
    while (true) {
        const qsizetype at = text.indexOf(oldPath, from);
        if (at < 0) break;
        if (endsPathAt(text, at + oldPath.size())) {
            text.replace(at, oldPath.size(), newPath);
            // The search goes on behind the inserted text, so the loop ends even if the new path
            // contains the old one.
            from = at + newPath.size();
            replaced = true;
        } else {
            from = at + oldPath.size();
        }
    }
    return replaced;
}
