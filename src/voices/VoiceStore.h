#pragma once

#include "Voice.h"

#include <QList>
#include <QObject>

#include <optional>

// The ordered list of voices shown in the sidebar, kept in the settings under "voices.v5".
// Every assignment saves the whole list at once. Main thread only.
//
// Stored voices that can't be read are left out of the list, the others are kept. Before any
// save could drop them, the stored list is copied as it was into a file beside the settings
// ("voices-unreadable-<time>.json"); `errorMessage` says how many voices couldn't be read and
// where they were kept. A save that fails is said there too; the list stays as it is in
// memory and the next change saves it whole.
class VoiceStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<Voice> voices READ voices WRITE setVoices NOTIFY voicesChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)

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

    // What the window should tell the user about the stored voices, until it is cleared.
    std::optional<QString> errorMessage() const { return errorMessage_; }
    void setErrorMessage(const std::optional<QString>& message);
    // The file the unreadable stored list was kept in, once it is.
    std::optional<QString> keptAsidePath() const { return keptAside_; }

signals:
    void voicesChanged();
    void errorMessageChanged();

private:
    void save();
    // Copies the stored bytes that hold unreadable voices beside the settings; true when
    // they are kept (now or before).
    bool keepUnreadableAside();

    QList<Voice> voices_;
    std::optional<QString> errorMessage_;
    // The stored list while it holds voices that couldn't be read and isn't kept yet.
    std::optional<QByteArray> unreadableStored_;
    int unreadableCount_ = 0;  // 0: the whole list couldn't be read
    std::optional<QString> keptAside_;
    bool saveFailing_ = false;
    bool asideFailureReported_ = false;
};
