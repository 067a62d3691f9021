/*
 * Holds the voice list in memory and mirrors it to the settings. The constructor loads it;
 * setVoice(), duplicate(), reset() and remove() change a copy and hand it to setVoices(), which
 * assigns, signals and saves. The last three find their voice by id, so the other values in the
 * caller's copy may be out of date.
 */
#include "VoiceStore.h"

#include "platform/core/UserDefaults.h"

VoiceStore::VoiceStore(QObject* parent) : QObject(parent) {
    // Anything but a readable, non-empty list falls back to the built-ins, without writing.
    if (auto bytes = UserDefaults::standard().data(kStorageKey)) {
        if (auto list = Voice::decodeList(*bytes); list && !list->isEmpty()) {
            voices_ = *list;
            return;
        }
    }
    voices_ = Voice::builtIns();
}

void VoiceStore::setVoices(const QList<Voice>& voices) {
    voices_ = voices;
    // Listeners run before the save, and save() writes voices_ as it stands then, so a change made
    // by a slot is kept too.
    emit voicesChanged();
    save();
}

void VoiceStore::setVoice(qsizetype index, const Voice& voice) {
    if (index < 0 || index >= voices_.size()) return;
    QList<Voice> list = voices_;
    list[index] = voice;
    setVoices(list);
}

void VoiceStore::save() const {
    // When encodeList() refuses the list, the settings keep the last one saved.
    if (auto bytes = Voice::encodeList(voices_)) UserDefaults::standard().setData(kStorageKey, *bytes);
}

Voice VoiceStore::duplicate(const Voice& voice) {
    Voice copy = voice;
    copy.id = QUuid::createUuid();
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
        // The built-in's id is random in each run, while a loaded voice has its id from the saved
        // list.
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
    list.removeIf([&](const Voice& v) { return v.id == voice.id; });
    setVoices(list);
}
