/*
 * Loads the voice list from the settings at construction and writes it back whole after a change.
 * Edits to single voices build a changed copy of the list and go through setVoices, which assigns,
 * signals and then saves. While unreadableStored_ holds bytes, save writes nothing until
 * keepUnreadableAside has put them in a file, so a copy that failed at start is tried again at the
 * next change.
 */
#include "VoiceStore.h"

#include "platform/core/AtomicFile.h"
#include "platform/core/UserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QString storedUnreadableMessage(int count, const QString& keptIn) {
    const QString what = count == 0 ? QStringLiteral("Your stored voices couldn't be read.")
                         : count == 1
                             ? QStringLiteral("1 of your voices couldn't be read and isn't shown.")
                             : QStringLiteral("%1 of your voices couldn't be read and aren't shown.").arg(count);
    return what + QStringLiteral(" The stored list was kept in “%1”.").arg(keptIn);
}

}  // namespace

VoiceStore::VoiceStore(QObject* parent) : QObject(parent) {
    // Nothing readable (or an empty list) falls back to the built-ins, without writing.
    voices_ = Voice::builtIns();
    const auto bytes = UserDefaults::standard().data(kStorageKey);
    if (!bytes) return;
    const auto entries = Voice::decodeEntries(*bytes);
    // With three voices stored and one unreadable, two are shown. With none readable the built-ins
    // stay, and the stored bytes still go aside below.
    if (entries && !entries->voices.isEmpty()) voices_ = entries->voices;
    if (entries && entries->unreadable == 0) return;
    if (!entries && bytes->trimmed().isEmpty()) return;
    // Voices that couldn't be read: kept aside now, so no later save loses them.
    unreadableStored_ = *bytes;
    unreadableCount_ = entries ? entries->unreadable : 0;
    // On failure keepUnreadableAside sets its own message and leaves unreadableStored_ set, which
    // is what holds back save.
    if (keepUnreadableAside()) setErrorMessage(storedUnreadableMessage(unreadableCount_, *keptAside_));
}

bool VoiceStore::keepUnreadableAside() {
    if (!unreadableStored_) return true;
    const QDir folder = QFileInfo(UserDefaults::standard().filePath()).absoluteDir();
    // The same list kept at an earlier start is not kept twice.
    for (const QString& name : folder.entryList({"voices-unreadable-*.json"}, QDir::Files, QDir::Name)) {
        QFile earlier(folder.filePath(name));
        if (earlier.open(QIODevice::ReadOnly) && earlier.readAll() == *unreadableStored_) {
            keptAside_ = earlier.fileName();
            unreadableStored_.reset();
            return true;
        }
    }
    const QString stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMdd-HHmmss-zzz");
    const QString path = folder.filePath(QStringLiteral("voices-unreadable-%1.json").arg(stamp));
    if (auto error = writeFileAtomically(path, *unreadableStored_)) {
        qWarning("The unreadable voices couldn't be kept in %s: %s", qPrintable(path), qPrintable(*error));
        // Each failed try is logged, but the message is set once per store, so later edits don't
        // bring it back after it was cleared.
        if (asideFailureReported_) return false;
        asideFailureReported_ = true;
        setErrorMessage(QStringLiteral("Some of your stored voices couldn't be read, and they couldn't be kept "
                                       "aside either (%1). Your changes to the voices aren't saved until they are.")
                            .arg(*error));
        return false;
    }
    keptAside_ = path;
    unreadableStored_.reset();
    return true;
}

void VoiceStore::setErrorMessage(const std::optional<QString>& message) {
    errorMessage_ = message;
    emit errorMessageChanged();
}

// The list is assigned before the signal so that directly connected slots read the new one, and
// saved last so that a failure message follows the change.
void VoiceStore::setVoices(const QList<Voice>& voices) {
    voices_ = voices;
    emit voicesChanged();
    save();
}

void VoiceStore::setVoice(qsizetype index, const Voice& voice) {
    if (index < 0 || index >= voices_.size()) return;
    QList<Voice> list = voices_;
    list[index] = voice;
    setVoices(list);
}

void VoiceStore::save() {
    const auto bytes = Voice::encodeList(voices_);
    if (!bytes) return;
    // The stored list's unreadable voices are never saved over before they are kept.
    if (unreadableStored_) {
        if (!keepUnreadableAside()) return;
        // Reached when the copy failed at start and has now worked: the earlier message gives way
        // to one naming the file.
        setErrorMessage(storedUnreadableMessage(unreadableCount_, *keptAside_));
    }
    UserDefaults& defaults = UserDefaults::standard();
    if (defaults.set(kStorageKey, QVariant(*bytes))) {
        // Clearing the flag lets a later failure be told again: of fail, fail, succeed, fail, the
        // first and the fourth set the message.
        saveFailing_ = false;
        return;
    }
    // Said once while saves keep failing; the list stays as it is and the next change tries again.
    if (saveFailing_) return;
    saveFailing_ = true;
    setErrorMessage(QStringLiteral("Your voices couldn't be saved: %1. The changes are kept while MivoAudio runs.")
                        .arg(defaults.lastSaveError().value_or(QStringLiteral("unknown error"))));
}

Voice VoiceStore::duplicate(const Voice& voice) {
    Voice copy = voice;
    copy.id = QUuid::createUuid();
    // Without a preset key the copy counts as a user voice: remove accepts it and reset ignores
    // it.
    copy.presetKey.reset();
    copy.name += " Copy";
    copy.emoji = QString::fromUtf8("\xF0\x9F\x8E\x99\xEF\xB8\x8F");  // U+1F399 U+FE0F
    QList<Voice> list = voices_;
    qsizetype at = -1;
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].id == voice.id) {
            at = i;
            break;
        }
    if (at >= 0)
        list.insert(at + 1, copy);
    else
        list.append(copy);
    setVoices(list);
    return copy;
}

void VoiceStore::reset(const Voice& voice) {
    if (!voice.presetKey) return;
    auto factory = Voice::factory(*voice.presetKey);
    if (!factory) return;
    for (qsizetype i = 0; i < voices_.size(); ++i) {
        if (voices_[i].id != voice.id) continue;
        // The factory copy carries the id made in this run, while a voice loaded from the settings
        // has the one it was saved with. Keeping the latter lets code that looks the voice up by
        // id still find it. Name and emoji do go back to the factory ones.
        factory->id = voice.id;
        QList<Voice> list = voices_;
        list[i] = *factory;
        setVoices(list);
        return;
    }
}

void VoiceStore::remove(const Voice& voice) {
    if (voice.presetKey) return;
    QList<Voice> list = voices_;
    // Removing the last voice saves an empty list, which the constructor treats like nothing
    // stored, so the next start shows the built-ins.
    list.removeIf([&](const Voice& v) { return v.id == voice.id; });
    setVoices(list);
}
