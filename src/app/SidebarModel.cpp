/*
 * Presents the voice list and the clone library as a two-level tree: two fixed section headers
 * with the records as their children. Row counts come from cached lists of ids, while data() reads
 * the records themselves from the store and the library. When either one reports a change,
 * refreshSection() compares the fresh ids with the cached ones and announces either changed data
 * or removed and inserted rows. The cache may only change between the begin and end calls, since
 * views rely on rowCount() agreeing with what they were told.
 */
#include "SidebarModel.h"

#include "cloning/CloneLibrary.h"
#include "voices/VoiceStore.h"

#include <QIcon>

namespace {

// Child rows carry their section + 1 as internal id; section headers carry 0.
constexpr quintptr kHeaderId = 0;

// A null store gives an empty list, so the section then simply has no voice rows.
QList<QUuid> idsOf(const VoiceStore* store) {
    QList<QUuid> ids;
    if (store)
        for (const Voice& v : store->voices()) ids << v.id;
    return ids;
}

QList<QUuid> idsOf(const CloneLibrary* library) {
    QList<QUuid> ids;
    if (library)
        for (const ClonedVoice& v : library->voices()) ids << v.id;
    return ids;
}

}  // namespace

SidebarModel::SidebarModel(VoiceStore* store, CloneLibrary* library, QObject* parent)
    : QAbstractItemModel(parent), store_(store), library_(library) {
    // Filled before any view is attached, so no row signals are needed here.
    voiceIds_ = idsOf(store);
    cloneIds_ = idsOf(library);
    if (store) connect(store, &VoiceStore::voicesChanged, this, &SidebarModel::voicesChanged);
    if (library) connect(library, &CloneLibrary::voicesChanged, this, &SidebarModel::clonesChanged);
}

// A target above 0 wins over the shift. Otherwise pitch is in hundredths of a semitone: 350 reads
// "+3.5 semitones" and -120 reads "-1.2 semitones". The plus is added by hand because the format
// prints only a minus; 0 counts as positive.
QString SidebarModel::summary(const Voice& voice) {
    if (voice.targetPitch > 0) return QString::asprintf("Auto pitch \u2192 %.0f Hz", double(voice.targetPitch));
    const double s = double(voice.pitch) / 100.0;
    return QString::asprintf("%s%.1f semitones", s >= 0 ? "+" : "", s);
}

// Samples of 4.2, 5.1 and 6.0 seconds give "3 samples" and "15 s": the lengths are summed first
// and rounded once.
QString SidebarModel::sampleLine(const ClonedVoice& voice) {
    const qsizetype n = voice.samples.size();
    if (n == 0) return QStringLiteral("No samples yet");
    double seconds = 0;
    for (const VoiceSample& s : voice.samples) seconds += s.duration;
    return QString::asprintf("%d sample%s \u00b7 %.0f s", int(n), n == 1 ? "" : "s", seconds);
}

SidebarModel::Kind SidebarModel::kindOf(const QModelIndex& index) {
    const QVariant v = index.data(KindRole);
    // An index without data, such as an invalid one, counts as a header, the kind that cannot be
    // selected.
    return v.isValid() ? Kind(v.toInt()) : Kind::header;
}

QModelIndex SidebarModel::sectionIndex(Section section) const { return createIndex(int(section), 0, kHeaderId); }

// Looks in the cached ids, voices first, so the row found matches what views currently show. A
// null or unknown id gives an invalid index.
QModelIndex SidebarModel::indexOf(const QUuid& id) const {
    if (id.isNull()) return {};
    if (const qsizetype i = voiceIds_.indexOf(id); i >= 0) return index(int(i), 0, sectionIndex(voicesSection));
    if (const qsizetype i = cloneIds_.indexOf(id); i >= 0) return index(int(i), 0, sectionIndex(clonesSection));
    return {};
}

QModelIndex SidebarModel::newCloneIndex() const {
    // The button row follows the last clone, so its row number equals the number of clones and
    // moves as clones come and go.
    return index(int(cloneIds_.size()), 0, sectionIndex(clonesSection));
}

QModelIndex SidebarModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    if (!parent.isValid()) return row < 2 ? createIndex(row, 0, kHeaderId) : QModelIndex();
    if (parent.internalId() != kHeaderId) return {};
    if (row >= rowCount(parent)) return {};
    // The id tells which section a child belongs to: the third clone has row 2 and id 2, and
    // parent() turns that id back into the header at row 1. The + 1 keeps voice rows, in section
    // 0, from looking like headers.
    return createIndex(row, 0, quintptr(parent.row() + 1));
}

QModelIndex SidebarModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == kHeaderId) return {};
    return createIndex(int(child.internalId() - 1), 0, kHeaderId);
}

int SidebarModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return 2;
    // Only headers have children, which ends the tree at the second level.
    if (parent.internalId() != kHeaderId) return 0;
    // The clones section has one row more than there are clones, for the button.
    return parent.row() == voicesSection ? int(voiceIds_.size()) : int(cloneIds_.size()) + 1;
}

int SidebarModel::columnCount(const QModelIndex&) const { return 1; }

Qt::ItemFlags SidebarModel::flags(const QModelIndex& index) const {
    switch (kindOf(index)) {
    case Kind::voice:
    case Kind::clone:
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    case Kind::newClone:
        // Enabled without being selectable: the row can respond, but the selection stays on a real
        // voice.
        return Qt::ItemIsEnabled;
    case Kind::header:
        break;
    }
    return Qt::ItemIsEnabled;
}

QVariant SidebarModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    if (index.internalId() == kHeaderId) {
        if (role == KindRole) return int(Kind::header);
        if (role == Qt::DisplayRole) return index.row() == voicesSection ? QStringLiteral("Voices") : QStringLiteral("Cloned Voices");
        return {};
    }
    const int section = int(index.internalId() - 1);
    const int row = index.row();
    if (section == voicesSection) {
        // The store may already hold fewer voices than the cached list, or be gone, while a view
        // still asks for the old row. Such a row gets no data instead of a read past the end.
        if (!store_ || row >= store_->voices().size()) return {};
        const Voice& v = store_->voices().at(row);
        switch (role) {
        case KindRole: return int(Kind::voice);
        case IdRole: return v.id;
        case EmojiRole: return v.emoji;
        case Qt::DisplayRole: return v.name;
        case SubtitleRole: return summary(v);
        case BuiltInRole: return v.presetKey.has_value();
        case Qt::ToolTipRole: return v.name;
        default: return {};
        }
    }
    // Compared with the cached count, as in rowCount(), so the button stays at the row the views
    // know even while the library is ahead of the cache.
    if (row == cloneIds_.size()) {
        switch (role) {
        case KindRole: return int(Kind::newClone);
        case Qt::DisplayRole: return QStringLiteral("New Cloned Voice");
        case Qt::DecorationRole: return QIcon::fromTheme("list-add");
        default: return {};
        }
    }
    if (!library_ || row >= library_->voices().size()) return {};
    const ClonedVoice& c = library_->voices().at(row);
    switch (role) {
    case KindRole: return int(Kind::clone);
    case IdRole: return c.id;
    case EmojiRole: return QStringLiteral("\U0001F9EC");
    case Qt::DisplayRole: return c.name;
    case SubtitleRole: return sampleLine(c);
    case BuiltInRole: return false;
    case Qt::ToolTipRole: return c.name;
    default: return {};
    }
}

void SidebarModel::voicesChanged() { refreshSection(voicesSection, idsOf(store_.data())); }

void SidebarModel::clonesChanged() { refreshSection(clonesSection, idsOf(library_.data())); }

void SidebarModel::refreshSection(Section section, const QList<QUuid>& ids) {
    QList<QUuid>& current = section == voicesSection ? voiceIds_ : cloneIds_;
    const QModelIndex parent = sectionIndex(section);
    // Same ids in the same order: only fields can differ, so the rows stay and views keep their
    // selection. An empty section has nothing to report.
    if (ids == current) {
        if (!ids.isEmpty()) emit dataChanged(index(0, 0, parent), index(int(ids.size()) - 1, 0, parent));
        return;
    }
    // Which records stand where changed: rebuild the section's rows (the button row stays).
    if (!current.isEmpty()) {
        // The last row is inclusive, so an empty list would give -1, which is why both steps are
        // guarded. In the clones section the button shifts along: with 3 clones replaced by 4 it
        // goes from row 3 to row 0 and then to row 4.
        beginRemoveRows(parent, 0, int(current.size()) - 1);
        current.clear();
        endRemoveRows();
    }
    if (!ids.isEmpty()) {
        beginInsertRows(parent, 0, int(ids.size()) - 1);
        current = ids;
        endInsertRows();
    }
}
