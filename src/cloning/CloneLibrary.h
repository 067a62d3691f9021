#pragma once

#include "ClonedVoice.h"
#include "CloneTarget.h"
#include "VoiceSample.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

// The cloned voices, in order, and the selected one. Kept on disk in one folder
// ("ClonedVoices" in the support folder): the list as "library.json" and one folder of
// sample files per voice, named by the voice's upper-case UUID text. Every operation that
// changes the list saves it at once, atomically (temporary file, then rename); assigning
// `voices` directly only publishes. Every assignment of `selectedID` is written to the
// settings under "selectedClonedVoice". Main thread only.
//
// A library file that does not decode is moved aside as "library-unreadable-<seconds>.json"
// and the library starts afresh. A library file that exists but can be neither read nor
// moved aside is never written over: the library then works in memory only and says why in
// fileProblem(). Either is told to the user through errorMessage.
//
// A save that fails leaves the stored file as it was and says why in errorMessage; the
// change stays in memory and goes to disk with the next save that works. Files are deleted
// only once a saved list no longer names them, so the disk never holds an entry without its
// files: a deleted voice's folder or a removed sample's file waits for the next save that
// works. Deletion never follows a symbolic link: a link is removed as a link, and nothing
// outside the library's folder is touched. Repeated ids read from the file get new ones (the
// entries stay), and a file that another entry still names is never deleted.
class CloneLibrary : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<ClonedVoice> voices READ voices WRITE setVoices NOTIFY voicesChanged)
    Q_PROPERTY(std::optional<QUuid> selectedID READ selectedID WRITE setSelectedID NOTIFY selectedIDChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage WRITE setErrorMessage
                   NOTIFY errorMessageChanged)

public:
    static constexpr const char* kSelectionKey = "selectedClonedVoice";
    static constexpr const char* kFileName = "library.json";
    static constexpr const char* kDefaultVoiceName = "My Voice";

    // Loads the library of directory().
    explicit CloneLibrary(QObject* parent = nullptr);
    // Loads the library kept in `folder` instead (tests).
    explicit CloneLibrary(const QString& folder, QObject* parent = nullptr);
    // A change that could not be saved gets one more try.
    ~CloneLibrary() override;

    // "ClonedVoices" in the support folder; computed once.
    static QString directory();
    // The folder this library works in (directory() unless given another).
    QString folder() const { return folder_; }
    // The folder of a voice's sample files.
    QString voiceFolder(const QUuid& voiceID) const;
    // Where a sample's file is: its voice folder, then its file name.
    QString sampleLocation(const QUuid& voiceID, const VoiceSample& sample) const;

    const QList<ClonedVoice>& voices() const { return voices_; }
    void setVoices(const QList<ClonedVoice>& voices);
    std::optional<QUuid> selectedID() const { return selectedID_; }
    void setSelectedID(std::optional<QUuid> id);

    // The voice whose id is selectedID, if any.
    std::optional<ClonedVoice> selected() const;

    // Appends a voice with a new id, that name and no samples, selects it and saves.
    ClonedVoice createVoice(const QString& name);
    // Gives the entry with the voice's id that name (as it is) and saves.
    void rename(const ClonedVoice& voice, const QString& name);
    // Removes the voice's entries (a selected voice passes the selection to the first
    // remaining one), saves, and then removes its folder. (Named so because `delete` is taken
    // by the language.)
    void deleteVoice(const ClonedVoice& voice);
    // Copies an audio file into the voice's folder as a new last sample and saves. Throws
    // LocalizedError with the user's message when the voice is not in the library, the file
    // is not readable audio, the folder cannot be made or the copy fails; nothing is added
    // then, and also when the library can't be saved (the copy is removed again).
    VoiceSample addSample(const ClonedVoice& voice, const QString& path, const QString& transcript);
    // Removes the sample's entries in the voice, saves, and then deletes its file unless
    // another sample of the voice names it.
    void remove(const VoiceSample& sample, const ClonedVoice& voice);
    // The first sample with that id in that voice gets the text; saves when the voice exists.
    void setTranscript(const QString& text, const QUuid& sampleID, const QUuid& voiceID);
    // Moves the voice's first sample equal to `sample` in every field to the front; saves
    // when the voice exists.
    void moveToTop(const VoiceSample& sample, const ClonedVoice& voice);
    // The voice's id, name and (file location, transcript) of each sample in order.
    CloneTarget target(const ClonedVoice& voice) const;

    // Why the library file is left alone (empty while saving works as usual).
    QString fileProblem() const { return fileProblem_; }

    // The latest problem with the library's files the user has not yet seen: a library that
    // couldn't be read at start or a change that couldn't be saved. The window shows it and
    // clears it.
    std::optional<QString> errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<QString> message);

signals:
    void voicesChanged();
    void selectedIDChanged();
    void errorMessageChanged();

private:
    // Something to delete once a saved list no longer names it: a voice's folder (no file)
    // or one sample file in it.
    struct Removal {
        QUuid voiceID;
        QString file;
    };

    void load();
    bool giveRepeatedIdsNewOnes();
    template <class Change>
    bool update(const QUuid& voiceID, Change&& change);
    // Writes the list; the error text when that failed (a library kept in memory only is not
    // written and counts as saved).
    std::optional<QString> write(const QList<ClonedVoice>& voices) const;
    // Saves voices_; a failure goes to errorMessage. True when saved.
    bool save();
    // After a save that worked: carries out the removals that wait for it.
    void saved();
    void removeVoiceFolder(const QUuid& voiceID) const;
    void removeSampleFile(const QUuid& voiceID, const QString& file) const;
    QString libraryPath() const;

    QString folder_;
    QList<ClonedVoice> voices_;
    std::optional<QUuid> selectedID_;
    QString fileProblem_;
    std::optional<QString> errorMessage_;
    QList<Removal> pendingRemovals_;
    bool unsaved_ = false;
};
