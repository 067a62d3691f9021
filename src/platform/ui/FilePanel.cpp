/*
 * Maps content types to file extensions, from which both the dialog filter and the path check are
 * built, and holds the process-wide panel. One mutex guards creating, fetching and replacing that
 * panel. Callers get a shared pointer, so a replaced panel lives on while they hold it.
 */
#include "FilePanel.h"

#include "QtFilePanel.h"

#include <QFileInfo>

#include <mutex>

namespace {
std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<FilePanel>& sharedPanel() {
    static std::shared_ptr<FilePanel> p;
    return p;
}
}  // namespace

QStringList FilePanel::extensions(ContentType type) {
    switch (type) {
    case ContentType::audio:
        return {"wav", "caf", "aif", "aiff", "flac", "ogg", "opus", "mp3", "m4a", "aac"};
    case ContentType::mpeg4Audio:
        return {"m4a"};
    case ContentType::wav:
        return {"wav"};
    }
    // Reached only by a value outside the enum; matches then rejects every path.
    return {};
}

QString FilePanel::nameFilter(ContentType type) {
    QStringList patterns;
    for (const QString& e : extensions(type)) patterns << "*." + e;
    QString title;
    switch (type) {
    case ContentType::audio: title = QStringLiteral("Audio files"); break;
    case ContentType::mpeg4Audio: title = QStringLiteral("MPEG-4 audio"); break;
    case ContentType::wav: title = QStringLiteral("WAV audio"); break;
    }
    return title + " (" + patterns.join(' ') + ")";
}

bool FilePanel::matches(ContentType type, const QString& path) {
    // Only the part after the last dot counts, so "take.1.WAV" gives "wav" and matches audio.
    return extensions(type).contains(QFileInfo(path).suffix().toLower());
}

std::shared_ptr<FilePanel> FilePanel::shared() {
    std::lock_guard lock(sharedMutex());
    // Also true after setShared(nullptr), which therefore restores the default.
    if (!sharedPanel()) sharedPanel() = std::make_shared<QtFilePanel>();
    return sharedPanel();
}

void FilePanel::setShared(std::shared_ptr<FilePanel> panel) {
    std::lock_guard lock(sharedMutex());
    sharedPanel() = std::move(panel);
}
