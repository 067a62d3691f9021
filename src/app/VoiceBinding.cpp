/*
 * Reads and writes scan the list for the bound id and use the first match; with no store, a
 * destroyed store or a missing id, get() returns none and set() does nothing.
 */
#include "VoiceBinding.h"

#include "voices/VoiceStore.h"

VoiceBinding::VoiceBinding(VoiceStore* store, QUuid id) : store_(store), id_(id) {}

std::optional<Voice> VoiceBinding::get() const {
    if (!store_) return std::nullopt;
    for (const Voice& v : store_->voices())
        if (v.id == id_) return v;
    return std::nullopt;
}

void VoiceBinding::set(Voice voice) const {
    if (!store_) return;
    const QList<Voice>& list = store_->voices();
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].id != id_) continue;
        voice.id = id_;
        store_->setVoice(i, voice);
        return;
    }
}
