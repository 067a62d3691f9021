#pragma once

#include "voices/Voice.h"

#include <QPointer>
#include <QUuid>

#include <optional>

class VoiceStore;

// An editor's two-way binding to one voice of the voice list. It names the voice by its id
// and finds it afresh at every read and write, so a list that changed meanwhile (a voice
// above it deleted or duplicated) never sends an edit to another voice.
class VoiceBinding {
public:
    VoiceBinding() = default;
    VoiceBinding(VoiceStore* store, QUuid id);

    QUuid id() const { return id_; }
    VoiceStore* store() const { return store_; }
    // The stored voice, or none once it is gone from the list.
    std::optional<Voice> get() const;
    // Replaces the entry with this id (which saves the list); nothing once it is gone.
    // The written voice keeps the binding's id.
    void set(Voice voice) const;

private:
    QPointer<VoiceStore> store_;
    QUuid id_;
};
