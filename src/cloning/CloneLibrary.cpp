/*
 * Holds the cloned voices in memory, mirrors them to a JSON file and manages the sample files
 * copied beside it. Construction ends in load(), which fills the list and settles a selection.
 * Most later edits go through update(), which finds the stored entry by id, since callers hold
 * copies, then changes it, signals and saves. Once load() has set fileProblem_, save() returns at
 * once for the rest of the object's life. Sample files are copied or deleted before the list
 * changes, so a failed copy leaves no entry behind.
 */
#include "CloneLibrary.h"

#include "platform/audio/AudioFile.h"
#include "platform/core/AppPaths.h"
#include "platform/core/LocalizedError.h"
#include "platform/core/UserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimeZone>
#include <QtDebug>

#include <algorithm>

namespace {

QString quoted(const QString& text) { return QString::fromUtf8("\u201C") + text + QString::fromUtf8("\u201D"); }

PlatformError fileError(const QString& message) {
    return PlatformError("CloneLibrary", 0, message);
}

// The extension of a file name as it stands, or empty when it has none (".wav" and "x."
// have none).
QString extensionOf(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf('.');
    if (dot <= 0) return {};
    return name.mid(dot + 1);
}

}  // namespace

CloneLibrary::CloneLibrary(QObject* parent) : CloneLibrary(directory(), parent) {}

CloneLibrary::CloneLibrary(const QString& folder, QObject* parent) : QObject(parent), folder_(folder) {
    load();
}

QString CloneLibrary::directory() {
    static const QString dir = QDir(AppPaths::supportDirectory()).filePath("ClonedVoices");
    return dir;
}

QString CloneLibrary::voiceFolder(const QUuid& voiceID) const {
    return QDir(folder_).filePath(ClonedVoice::uuidText(voiceID));
}

QString CloneLibrary::sampleLocation(const QUuid& voiceID, const VoiceSample& sample) const {
    return voiceFolder(voiceID) + '/' + sample.file;
}

QString CloneLibrary::libraryPath() const { return QDir(folder_).filePath(kFileName); }

// The selection is not checked against the new list, so selected() gives none if the chosen voice
// is gone. The next edit that saves writes this list out.
void CloneLibrary::setVoices(const QList<ClonedVoice>& voices) {
    voices_ = voices;
    emit voicesChanged();
}

void CloneLibrary::setSelectedID(std::optional<QUuid> id) {
    selectedID_ = id;
    if (id) UserDefaults::standard().setString(kSelectionKey, ClonedVoice::uuidText(*id));
    else UserDefaults::standard().removeObject(kSelectionKey);
    emit selectedIDChanged();
}

std::optional<ClonedVoice> CloneLibrary::selected() const {
    if (!selectedID_) return std::nullopt;
    for (const ClonedVoice& v : voices_)
        if (v.id == *selectedID_) return v;
    return std::nullopt;
}

void CloneLibrary::load() {
    voices_.clear();
    selectedID_.reset();
    const QString path = libraryPath();
    const QFileInfo info(path);
    // exists() is false for a link whose target is missing, so isSymLink() keeps such an entry
    // from counting as absent. The QFileInfo is made anew on each call because it caches, and the
    // file may be moved aside between calls.
    const auto present = [&] {
        const QFileInfo now(path);
        return now.exists() || now.isSymLink();
    };

    if (present()) {
        QByteArray data;
        bool read = false;
        // Only a regular file is read: a pipe or device there could block the start for ever.
        if (info.isFile()) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) {
                data = file.readAll();
                // readAll() returns whatever it got before an error, so without this check a
                // half-read library would look damaged and be moved aside.
                read = file.error() == QFileDevice::NoError;
            }
        }
        if (!read) {
            fileProblem_ = tr("The cloned-voice library %1 can't be read, so changes are kept only "
                              "until MivoAudio quits. Check the file's permissions.")
                               .arg(quoted(QDir::toNativeSeparators(path)));
        } else if (auto decoded = ClonedVoice::decodeList(data, QDateTime::currentDateTimeUtc())) {
            voices_ = std::move(*decoded);
        } else {
            const QString aside = QDir(folder_).filePath(
                QString("library-unreadable-%1.json").arg(QDateTime::currentSecsSinceEpoch()));
            if (!QFile::rename(path, aside)) {
                fileProblem_ = tr("The cloned-voice library %1 is damaged and couldn't be moved aside, "
                                  "so it is left as it is and changes are kept only until MivoAudio quits.")
                                   .arg(quoted(QDir::toNativeSeparators(path)));
            }
        }
        if (!fileProblem_.isEmpty()) qWarning().noquote() << fileProblem_;
    }

    // The default voice appears only when no library file is left, on a first start or after a
    // move aside; a file holding an empty list stays empty. The voice is not written until an edit
    // saves.
    if (voices_.isEmpty() && !present()) {
        voices_.append(ClonedVoice{QUuid::createUuid(), kDefaultVoiceName, {}});
    }
    emit voicesChanged();

    std::optional<QUuid> stored;
    if (auto text = UserDefaults::standard().string(kSelectionKey)) stored = ClonedVoice::uuidFromText(*text);
    std::optional<QUuid> selection;
    if (stored) {
        for (const ClonedVoice& v : voices_)
            if (v.id == *stored) selection = v.id;
    }
    // A missing, malformed or stale stored id falls back to the first voice, and setSelectedID()
    // then replaces it in the settings; with no voices it is removed.
    if (!selection && !voices_.isEmpty()) selection = voices_.first().id;
    setSelectedID(selection);
}

// The change may find nothing to do; the signal and the save follow all the same. Returning right
// after the first match matters, because a slot on voicesChanged may have altered voices_, and the
// loop's iterators would no longer hold.
template <class Change>
bool CloneLibrary::update(const QUuid& voiceID, Change&& change) {
    for (ClonedVoice& v : voices_) {
        if (v.id != voiceID) continue;
        change(v);
        emit voicesChanged();
        save();
        return true;
    }
    return false;
}

void CloneLibrary::save() {
    if (!fileProblem_.isEmpty()) return;  // never write over a library we could not take in
    QDir().mkpath(folder_);
    const auto data = ClonedVoice::encodeList(voices_);
    // A duration or date that can't be encoded ends here, and the previous file stays as it was.
    if (!data) return;
    QSaveFile file(libraryPath());
    if (!file.open(QIODevice::WriteOnly)) return;
    if (file.write(*data) != data->size()) {
        file.cancelWriting();
        return;
    }
    file.commit();
}

ClonedVoice CloneLibrary::createVoice(const QString& name) {
    ClonedVoice voice{QUuid::createUuid(), name, {}};
    voices_.append(voice);
    emit voicesChanged();
    setSelectedID(voice.id);
    save();
    return voice;
}

void CloneLibrary::rename(const ClonedVoice& voice, const QString& name) {
    update(voice.id, [&](ClonedVoice& v) { v.name = name; });
}

void CloneLibrary::deleteVoice(const ClonedVoice& voice) {
    QDir(voiceFolder(voice.id)).removeRecursively();
    voices_.removeIf([&](const ClonedVoice& v) { return v.id == voice.id; });
    emit voicesChanged();
    // Runs after the removal, so first() is a voice that remains; deleting the last one clears the
    // selection.
    if (selectedID_ == voice.id) {
        setSelectedID(voices_.isEmpty() ? std::nullopt : std::optional<QUuid>(voices_.first().id));
    }
    save();
}

VoiceSample CloneLibrary::addSample(const ClonedVoice& voice, const QString& path, const QString& transcript) {
    // Checked before any file work: update() does nothing for an unknown id, so the copied file
    // would be left without an entry.
    const bool known = std::any_of(voices_.cbegin(), voices_.cend(),
                                   [&](const ClonedVoice& v) { return v.id == voice.id; });
    if (!known) {
        throw fileError(tr("The voice %1 is no longer in the library, so the sample wasn't added.")
                            .arg(quoted(voice.name)));
    }

    std::int64_t frames = 0;
    double rate = 0;
    {
        AudioFile file(path);  // throws the audio file's own error for anything that isn't audio
        frames = file.length();
        rate = file.processingFormat().sampleRate();
    }

    const QString folder = voiceFolder(voice.id);
    if (!QDir().mkpath(folder)) {
        throw fileError(tr("Couldn't create the folder %1 for the voice's samples.")
                            .arg(quoted(QDir::toNativeSeparators(folder))));
    }

    // 480000 frames at 48000 Hz give 10.0 s. A rate of zero gives 0.0 and not an infinite or NaN
    // value, which would make encodeList() refuse the whole list.
    const double duration = rate > 0 ? double(frames) / rate : 0.0;
    QString extension = extensionOf(path);
    if (extension.isEmpty()) extension = "caf";
    const QString fileName = "sample-" + ClonedVoice::uuidText(QUuid::createUuid()) + "." + extension;

    VoiceSample sample{QUuid::createUuid(), fileName, transcript, duration, QDateTime::currentDateTimeUtc()};

    const QString destination = folder + '/' + fileName;
    QFile source(path);
    if (QFileInfo::exists(destination) || !source.copy(destination)) {
        const QString reason = QFileInfo::exists(destination) ? tr("a file of that name is already there")
                                                               : source.errorString();
        throw fileError(tr("Couldn't copy %1 into the voice's folder: %2.")
                            .arg(quoted(QFileInfo(path).fileName()), reason));
    }

    update(voice.id, [&](ClonedVoice& v) { v.samples.append(sample); });
    return sample;
}

void CloneLibrary::remove(const VoiceSample& sample, const ClonedVoice& voice) {
    // The name is joined to the voice's folder as it stands, so the file is deleted only if the
    // name passes the check; the entry is removed either way.
    if (VoiceSample::isSafeFileName(sample.file)) QFile::remove(sampleLocation(voice.id, sample));
    update(voice.id, [&](ClonedVoice& v) {
        v.samples.removeIf([&](const VoiceSample& s) { return s.id == sample.id; });
    });
}

void CloneLibrary::setTranscript(const QString& text, const QUuid& sampleID, const QUuid& voiceID) {
    update(voiceID, [&](ClonedVoice& v) {
        for (VoiceSample& s : v.samples) {
            if (s.id == sampleID) {
                s.transcript = text;
                break;
            }
        }
    });
}

void CloneLibrary::moveToTop(const VoiceSample& sample, const ClonedVoice& voice) {
    update(voice.id, [&](ClonedVoice& v) {
        // -1 means no equal sample and 0 already first; neither moves. Otherwise A, B, C with at =
        // 2 becomes C, A, B, the others keeping their order.
        const qsizetype at = v.samples.indexOf(sample);
        if (at > 0) v.samples.move(at, 0);
    });
}

// Built from the voice passed in, not from voices_, so a copy taken before an edit gives the old
// samples and transcripts.
CloneTarget CloneLibrary::target(const ClonedVoice& voice) const {
    CloneTarget t{voice.id, voice.name, {}};
    t.samples.reserve(voice.samples.size());
    for (const VoiceSample& s : voice.samples) t.samples.append({sampleLocation(voice.id, s), s.transcript});
    return t;
}
