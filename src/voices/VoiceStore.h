#pragma once

#include "Voice.h"

#include <QList>
#include <QObject>

// The ordered list of voices shown in the sidebar, kept in the settings under "voices.v5".
// Every assignment saves the whole list at once. Main thread only.
class VoiceStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<Voice> voices READ voices WRITE setVoices NOTIFY voicesChanged)

public:
    static constexpr const char* kStorageKey = "voices.v5";

    explicit VoiceStore(QObject* parent = nullptr);

    const QList<Voice>& voices() const { return voices_; }
    void setVoices(const QList<Voice>& voices);
    // Assigns one element (as an editor binding does) and saves; nothing for a bad index.
    void setVoice(qsizetype index, const Voice& voice);

    // A copy with a new id, no preset key, " Copy" appended to the name and the studio
    // microphone emoji, placed right after the source (or at the end); it is returned so
    // the caller can select it.
    Voice duplicate(const Voice& voice);
    // Puts a built-in back to its factory values, keeping its id and place.
    void reset(const Voice& voice);
    // Removes a user voice (every entry with its id); built-ins stay.
    void remove(const Voice& voice);

signals:
    void voicesChanged();

private:
    void save() const;

    QList<Voice> voices_;
};
