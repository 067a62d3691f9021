/*
 * Keeps the list of cloned voices in memory and in step with a JSON file and the sample files
 * beside it. Construction loads and repairs the list; after that most edits go through update(),
 * which changes an entry, publishes it and then saves. Deletions of files are queued in
 * pendingRemovals_ and carried out by saved(), so a queued entry has to be appended before the
 * save that should release it. addSample() runs the other way round: it writes a copy of the list
 * first and publishes it only when that worked.
 */
#include "CloneLibrary.h"

#include "platform/audio/AudioFile.h"
#include "platform/core/AppPaths.h"
#include "platform/core/AtomicFile.h"
#include "platform/core/LocalizedError.h"
#include "platform/core/UserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimeZone>
#include <QtDebug>

#include <algorithm>
#include <utility>

#include <unistd.h>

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
    // A dot at 0 or no dot at all (-1) both count as no extension; "take.one.wav" gives "wav".
    if (dot <= 0) return {};
    return name.mid(dot + 1);
}

// Whether any voice with that id has a sample that names that file.
bool named(const QList<ClonedVoice>& voices, const QUuid& voiceID, const QString& file) {
    for (const ClonedVoice& v : voices) {
        if (v.id != voiceID) continue;
        for (const VoiceSample& s : v.samples)
            if (s.file == file) return true;
    }
    return false;
}

bool listed(const QList<ClonedVoice>& voices, const QUuid& voiceID) {
    return std::any_of(voices.cbegin(), voices.cend(), [&](const ClonedVoice& v) { return v.id == voiceID; });
}

}  // namespace

CloneLibrary::CloneLibrary(QObject* parent) : CloneLibrary(directory(), parent) {}

// The signals that load() emits here come before anyone can connect to them, so an owner has to
// read the voices, the selection and any error message once after construction.
CloneLibrary::CloneLibrary(const QString& folder, QObject* parent) : QObject(parent), folder_(folder) {
    load();
}

CloneLibrary::~CloneLibrary() {
    // Nobody is left to tell of a failure here; the file on disk stays whole either way.
    if (unsaved_ && !write(voices_)) {
        // write() returns an error text, so an empty result means the list is stored and the
        // waiting files may go. After a failure they stay, because the stored list may still name
        // them.
        for (const Removal& r : std::as_const(pendingRemovals_)) {
            if (r.file.isEmpty()) removeVoiceFolder(r.voiceID);
            else removeSampleFile(r.voiceID, r.file);
        }
    }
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

void CloneLibrary::setVoices(const QList<ClonedVoice>& voices) {
    voices_ = voices;
    emit voicesChanged();
}

// The id isn't checked against the list; with one that no voice has, selected() returns nothing.
void CloneLibrary::setSelectedID(std::optional<QUuid> id) {
    selectedID_ = id;
    if (id) UserDefaults::standard().setString(kSelectionKey, ClonedVoice::uuidText(*id));
    else UserDefaults::standard().removeObject(kSelectionKey);
    emit selectedIDChanged();
}

void CloneLibrary::setErrorMessage(std::optional<QString> message) {
    errorMessage_ = std::move(message);
    emit errorMessageChanged();
}

// Returns a copy that later edits don't reach. The editing methods therefore take only the id from
// the voice they are given and look up the current entry.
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
    // exists() follows links and is false for a dangling one, so isSymLink() is asked as well. A
    // new QFileInfo is made on each call because it caches its answers, and the file may have been
    // moved aside between the two calls.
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
                // readAll() returns what it got even when reading broke off, so the error state
                // decides. Otherwise half a file would be taken for a damaged library and moved
                // aside.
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
            // QFile::rename() doesn't replace an existing file. If a file set aside in the same
            // second already has this name, the rename fails and the library goes into memory-only
            // mode instead of losing the earlier copy.
            if (!QFile::rename(path, aside)) {
                fileProblem_ = tr("The cloned-voice library %1 is damaged and couldn't be moved aside, "
                                  "so it is left as it is and changes are kept only until MivoAudio quits.")
                                   .arg(quoted(QDir::toNativeSeparators(path)));
            } else {
                errorMessage_ = tr("The cloned-voice library couldn't be read, so your cloned voices start "
                                   "afresh. The file was kept as %1.")
                                    .arg(quoted(QDir::toNativeSeparators(aside)));
            }
        }
        if (!fileProblem_.isEmpty()) errorMessage_ = fileProblem_;
        if (errorMessage_) qWarning().noquote() << *errorMessage_;
    }
    // A repair is saved at once, so the new ids stay the same from start to start.
    if (giveRepeatedIdsNewOnes()) save();

    // The default voice is given only when there is no library file, as on a first start or after
    // a damaged one was moved aside. A stored list that is empty stays empty. The new voice isn't
    // saved here; it reaches the disk with the first change that is.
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
    if (!selection && !voices_.isEmpty()) selection = voices_.first().id;
    // This also rewrites the setting, so a stored id that no longer matches a voice is replaced by
    // the first voice's id, or removed when the list is empty.
    setSelectedID(selection);
}

// Walks the list in order, so the first holder of an id keeps it and later ones change. Voices A
// and A become A and B, with B's files linked or copied into its own folder. Sample ids are
// compared across the whole library, not just within one voice.
bool CloneLibrary::giveRepeatedIdsNewOnes() {
    QSet<QUuid> voiceIDs, sampleIDs;
    bool changed = false;
    for (ClonedVoice& v : voices_) {
        if (voiceIDs.contains(v.id)) {
            // This one gets its own folder with its own names for its files (a hard link, else a
            // copy); the old names go once the new ids are saved, unless the first voice of that
            // id names them too.
            const QUuid old = v.id;
            v.id = QUuid::createUuid();
            const QString from = voiceFolder(old);
            // Files are taken only from a real folder and only when they are regular files, so no
            // link leads outside the library. A sample whose file is skipped keeps its entry.
            const bool realFolder = QFileInfo(from).isDir() && !QFileInfo(from).isSymLink();
            for (const VoiceSample& s : std::as_const(v.samples)) {
                const QFileInfo source(from + '/' + s.file);
                if (!realFolder || source.isSymLink() || !source.isFile()) continue;
                const QString to = voiceFolder(v.id);
                QDir().mkpath(to);
                const QString target = to + '/' + s.file;
                const bool linked =
                    ::link(QFile::encodeName(source.filePath()).constData(), QFile::encodeName(target).constData()) == 0;
                // The old name stays until the new ids are saved, so the stored list still finds
                // its files if that save fails. When two samples of the voice name the same file,
                // both link and copy refuse the existing target the second time, and one removal
                // is queued.
                if (linked || QFile::copy(source.filePath(), target)) pendingRemovals_.append({old, s.file});
            }
            changed = true;
        }
        voiceIDs.insert(v.id);
        for (VoiceSample& s : v.samples) {
            if (sampleIDs.contains(s.id)) {
                // Only the id changes; the file is found by its stored name, so nothing on disk
                // has to move.
                s.id = QUuid::createUuid();
                changed = true;
            }
            sampleIDs.insert(s.id);
        }
    }
    return changed;
}

// Applies the change to the first entry with the id. The result says whether the voice was found,
// not whether the save worked; save() reports that through errorMessage. Nothing touches the entry
// after the signal, since a slot may replace the list.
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

std::optional<QString> CloneLibrary::write(const QList<ClonedVoice>& voices) const {
    // Returning no error lets callers go on as after a normal save, so edits and queued removals
    // still take effect in this session.
    if (!fileProblem_.isEmpty()) return std::nullopt;  // never write over a library we could not take in
    const auto data = ClonedVoice::encodeList(voices);
    if (!data) return tr("a sample's length or date can't be stored");
    return writeFileAtomically(libraryPath(), *data);
}

bool CloneLibrary::save() {
    if (const auto error = write(voices_)) {
        // The flag makes the destructor try once more. Queued removals stay queued, because the
        // stored list may still name their files.
        unsaved_ = true;
        setErrorMessage(tr("Couldn't save the cloned voices in %1: %2. The changes are kept while MivoAudio "
                           "runs and are saved with the next change that can be saved.")
                            .arg(quoted(QDir::toNativeSeparators(libraryPath())), *error));
        qWarning().noquote() << *errorMessage_;
        return false;
    }
    saved();
    return true;
}

void CloneLibrary::saved() {
    unsaved_ = false;
    // The queue is emptied before any file is touched. Both removal helpers check voices_ again at
    // this point, so voices_ must already be the list that was just written.
    const QList<Removal> removals = std::exchange(pendingRemovals_, {});
    for (const Removal& r : removals) {
        if (r.file.isEmpty()) removeVoiceFolder(r.voiceID);
        else removeSampleFile(r.voiceID, r.file);
    }
}

void CloneLibrary::removeVoiceFolder(const QUuid& voiceID) const {
    // An id can be back in the list by the time its removal is due, for instance through
    // setVoices(); the folder then stays.
    if (listed(voices_, voiceID)) return;
    const QString path = voiceFolder(voiceID);
    const QFileInfo info(path);
    // A link is removed as a link: what it points at is not ours. Inside a real folder,
    // removeRecursively removes links as links too.
    if (info.isSymLink()) QFile::remove(path);
    else if (info.isDir()) QDir(path).removeRecursively();
}

void CloneLibrary::removeSampleFile(const QUuid& voiceID, const QString& file) const {
    if (!VoiceSample::isSafeFileName(file) || named(voices_, voiceID, file)) return;
    // Through a linked voice folder the file would be outside the library's folder.
    const QFileInfo folder(voiceFolder(voiceID));
    if (folder.isSymLink() || !folder.isDir()) return;
    QFile::remove(folder.filePath() + '/' + file);  // unlinks a link, never its target
}

ClonedVoice CloneLibrary::createVoice(const QString& name) {
    ClonedVoice voice{QUuid::createUuid(), name, {}};
    voices_.append(voice);
    emit voicesChanged();
    // The voice is appended before it is selected, so a slot on selectedIDChanged can already find
    // it with selected().
    setSelectedID(voice.id);
    save();
    return voice;
}

void CloneLibrary::rename(const ClonedVoice& voice, const QString& name) {
    update(voice.id, [&](ClonedVoice& v) { v.name = name; });
}

void CloneLibrary::deleteVoice(const ClonedVoice& voice) {
    const QUuid id = voice.id;  // `voice` may be the entry that goes
    voices_.removeIf([&](const ClonedVoice& v) { return v.id == id; });
    emit voicesChanged();
    if (selectedID_ == id) {
        setSelectedID(voices_.isEmpty() ? std::nullopt : std::optional<QUuid>(voices_.first().id));
    }
    // An empty file name stands for the whole folder. It is queued before save() so that this same
    // save, if it works, deletes the folder.
    pendingRemovals_.append({id, {}});
    save();
}

VoiceSample CloneLibrary::addSample(const ClonedVoice& voice, const QString& path, const QString& transcript) {
    const bool known = std::any_of(voices_.cbegin(), voices_.cend(),
                                   [&](const ClonedVoice& v) { return v.id == voice.id; });
    if (!known) {
        throw fileError(tr("The voice %1 is no longer in the library, so the sample wasn't added.")
                            .arg(quoted(voice.name)));
    }

    std::int64_t frames = 0;
    // The recording is opened before anything is created on disk, so a file that isn't audio
    // leaves no folder or copy behind. The inner scope closes it before the copy starts.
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

    // 480000 frames at 48000 Hz give 10 s; a rate of 0 gives 0 s instead of a division by zero.
    const double duration = rate > 0 ? double(frames) / rate : 0.0;
    QString extension = extensionOf(path);
    if (extension.isEmpty()) extension = "caf";
    // The name comes from a fresh UUID, so adding the same recording twice makes two files, and
    // removing one sample leaves the other's file alone.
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

    // The list with the sample goes to disk before it is published: a sample the stored
    // list doesn't name would be gone at the next start, its file left behind.
    QList<ClonedVoice> next = voices_;
    for (ClonedVoice& v : next) {
        if (v.id != voice.id) continue;
        v.samples.append(sample);
        break;
    }
    // Calls write() rather than save(), so a failure reaches the caller as an exception and leaves
    // voices_ and unsaved_ as they were.
    if (const auto error = write(next)) {
        QFile::remove(destination);
        throw fileError(tr("Couldn't save the cloned-voice library %1: %2.")
                            .arg(quoted(QDir::toNativeSeparators(libraryPath())), *error));
    }
    // The list has to be in place before saved() runs, as its checks read voices_. The written
    // list also held any earlier unsaved changes, so their waiting removals can go now too.
    voices_ = std::move(next);
    emit voicesChanged();
    saved();
    return sample;
}

void CloneLibrary::remove(const VoiceSample& sample, const ClonedVoice& voice) {
    // The arguments may be entries of the list this changes, so what is needed of them is
    // copied first.
    const QUuid voiceID = voice.id, sampleID = sample.id;
    const QString file = sample.file;
    const bool found = update(voiceID, [&](ClonedVoice& v) {
        v.samples.removeIf([&](const VoiceSample& s) { return s.id == sampleID; });
        // Queued inside the change, because update() saves as soon as this returns. If another
        // sample of the voice still names the file, removeSampleFile() keeps it.
        pendingRemovals_.append({voiceID, file});
    });
    if (!found) removeSampleFile(voiceID, file);  // nothing names it; nothing to save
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
        const qsizetype at = v.samples.indexOf(sample);
        // Position 0 and -1 (not found) both leave the order alone; moving index 2 of a, b, c
        // gives c, a, b.
        if (at > 0) v.samples.move(at, 0);
    });
}

// Built from the voice as passed in, not from the current list, so an outdated copy gives outdated
// names and transcripts. The paths are put together without checking that the files exist.
CloneTarget CloneLibrary::target(const ClonedVoice& voice) const {
    CloneTarget t{voice.id, voice.name, {}};
    t.samples.reserve(voice.samples.size());
    for (const VoiceSample& s : voice.samples) t.samples.append({sampleLocation(voice.id, s), s.transcript});
    return t;
}
