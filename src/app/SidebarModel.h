#pragma once

#include <QAbstractItemModel>
#include <QList>
#include <QPointer>
#include <QUuid>

class CloneLibrary;
class VoiceStore;
struct ClonedVoice;
struct Voice;

// The sidebar's two sections: "Voices" (one row per voice of the voice list, in list order)
// and "Cloned Voices" (one row per cloned voice of the library, in library order, then the
// "New Cloned Voice" button row). Section headers and the button row are not selectable.
// Rows whose records only changed in their fields are updated in place; a change in which
// records stand where resets the section's rows.
class SidebarModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Section { voicesSection = 0, clonesSection = 1 };
    enum class Kind { header, voice, clone, newClone };
    enum Role {
        KindRole = Qt::UserRole + 1,  // Kind as int
        IdRole,                       // QUuid of a voice or cloned voice
        EmojiRole,                    // leading text
        SubtitleRole,
        BuiltInRole,                  // a voice with a preset key
    };

    SidebarModel(VoiceStore* store, CloneLibrary* library, QObject* parent = nullptr);

    // The subtitle of a voice row: its automatic target pitch, else its pitch shift in
    // semitones with its sign.
    static QString summary(const Voice& voice);
    // The subtitle of a cloned-voice row: how many samples and their whole length.
    static QString sampleLine(const ClonedVoice& voice);

    static Kind kindOf(const QModelIndex& index);
    QModelIndex indexOf(const QUuid& id) const;
    QModelIndex newCloneIndex() const;
    QModelIndex sectionIndex(Section section) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    void voicesChanged();
    void clonesChanged();
    void refreshSection(Section section, const QList<QUuid>& ids);

    QPointer<VoiceStore> store_;
    QPointer<CloneLibrary> library_;
    QList<QUuid> voiceIds_;
    QList<QUuid> cloneIds_;
};
