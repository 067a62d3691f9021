/*
 * Lays out the window's sidebar list and detail page and keeps both in step with one value,
 * selection_, the id of a voice in the store or of a clone in the library. Changes of the
 * selection or the lists go through evaluate(), which compares the current values with the last
 * ones seen, runs a handler for each difference and then rebuilds the detail page if another item
 * is shown. The handlers pass the chosen voice or clone to the engine, and may prepare the cloner
 * or move the selection. Handlers and alerts wait until cameOnScreen() has recorded the starting
 * values and set onScreen_. Error messages of the engine, the library and the store share one
 * alert; a denied microphone has its own.
 */
#include "ContentView.h"

#include "DetailViews.h"
#include "Look.h"
#include "SidebarDelegate.h"
#include "SidebarModel.h"
#include "SoundSettings.h"
#include "cloning/CloneLibrary.h"
#include "cloning/CloneModel.h"
#include "cloning/VoiceCloner.h"
#include "engine/VoiceEngine.h"
#include "voices/VoiceStore.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

// The toolbar's "plus": the icon theme's, else a drawn one.
QIcon plusIcon(const QColor& color) {
    const QIcon themed = QIcon::fromTheme("list-add");
    if (!themed.isNull()) return themed;
    // Drawn at 32 by 32, twice the 16 by 16 at which the button shows it, so it stays sharp on
    // dense screens. Both strokes run from 7 to 25 and so cross in the centre, at 16.
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 3.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(16, 7), QPointF(16, 25));
    p.drawLine(QPointF(7, 16), QPointF(25, 16));
    return QIcon(pm);
}

// Gives nothing for a row without an id and for an invalid index, such as a click on the empty
// space below the rows, so callers can pass what indexAt() returns.
std::optional<QUuid> idOf(const QModelIndex& index) {
    const QVariant v = index.data(SidebarModel::IdRole);
    if (!v.isValid()) return std::nullopt;
    return v.toUuid();
}

// The sample files of a target, in order: a change of these (or of the voice) is what the
// worker must be prepared again for; a new name or transcript is not.
QStringList sampleFiles(const CloneTarget& target) {
    QStringList files;
    for (const auto& s : target.samples) files << s.url;
    return files;
}

}  // namespace

ContentView::ContentView(const AppEnvironment& env, QWidget* parent) : QWidget(parent), env_(env) {
    setMinimumSize(760, 560);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    layout->addWidget(splitter_);

    // Sidebar column: its toolbar, then the list.
    auto* sidebar = new QWidget(splitter_);
    sidebar->setObjectName("sidebar");
    sidebar->setMinimumWidth(kSidebarMinWidth);
    // The sidebar stands apart from the detail by a slightly deeper shade of the window.
    QPalette sp = sidebar->palette();
    const QColor window = sp.color(QPalette::Window);
    // Light windows get darker and dark ones lighter, so the shade differs from the detail in both
    // kinds of theme. A grey of 240, for example, is divided by 1.06 and becomes about 226.
    sp.setColor(QPalette::Window, window.lightness() > 128 ? window.darker(106) : window.lighter(125));
    sidebar->setPalette(sp);
    sidebar->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 6, 0, 0);
    column->setSpacing(2);
    auto* toolbar = new QHBoxLayout();
    toolbar->setContentsMargins(8, 0, 8, 0);
    toolbar->addStretch(1);
    newVoiceButton_ = new QToolButton(sidebar);
    newVoiceButton_->setObjectName("newVoiceFromSelected");
    newVoiceButton_->setIcon(plusIcon(palette().color(QPalette::ButtonText)));
    newVoiceButton_->setIconSize(QSize(16, 16));
    newVoiceButton_->setText("New Voice from Selected");
    newVoiceButton_->setAccessibleName("New Voice from Selected");
    newVoiceButton_->setToolTip("Make an editable copy of the selected voice");
    newVoiceButton_->setAutoRaise(true);
    toolbar->addWidget(newVoiceButton_);
    column->addLayout(toolbar);

    list_ = new QTreeView(sidebar);
    list_->setObjectName("sidebarList");
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setIndentation(0);
    list_->setUniformRowHeights(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMouseTracking(true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setItemDelegate(new SidebarDelegate(list_));
    QPalette lp = list_->palette();
    // The tree paints its own background from Base, so it needs the sidebar's shade too; otherwise
    // the list would stand out as a separate block.
    lp.setColor(QPalette::Base, sp.color(QPalette::Window));
    list_->setPalette(lp);
    model_ = new SidebarModel(env_.store, env_.library, this);
    list_->setModel(model_);
    // The tree has no expand arrows and its items can't be expanded by the user, so sections left
    // collapsed here would hide their rows for good.
    list_->expandAll();
    column->addWidget(list_, 1);

    detailStack_ = new QStackedWidget(splitter_);
    detailStack_->setObjectName("detail");
    // The order gives the sidebar index 0 and the detail index 1, which the stretch factors and
    // sizes below rely on. With factors 0 and 1, extra width goes to the detail.
    splitter_->addWidget(sidebar);
    splitter_->addWidget(detailStack_);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({kSidebarWidth, 760 - kSidebarWidth});

    connect(newVoiceButton_, &QToolButton::clicked, this, &ContentView::newVoiceFromSelected);
    // Has to come after setModel(), which gives the view a new selection model; a connection made
    // earlier would be to the wrong object.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ContentView::listSelectionChanged);
    // The button row acts on a click and on Return; where the desktop activates items on a
    // single click, both signals come for one click, so only one of them is used.
    connect(list_, &QTreeView::clicked, this, [this](const QModelIndex& index) {
        if (list_->style()->styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick, nullptr, list_)) return;
        if (SidebarModel::kindOf(index) == SidebarModel::Kind::newClone) newClonedVoice();
    });
    connect(list_, &QTreeView::activated, this, [this](const QModelIndex& index) {
        if (SidebarModel::kindOf(index) == SidebarModel::Kind::newClone) newClonedVoice();
    });
    connect(list_, &QTreeView::customContextMenuRequested, this, [this](const QPoint& pos) {
        const auto id = idOf(list_->indexAt(pos));
        if (!id) return;
        QMenu* menu = contextMenu(*id, this);
        if (!menu) return;
        // popup() returns at once, so the menu can't be deleted here. It deletes itself when
        // closed; otherwise one menu would pile up under this widget for each right click.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(list_->viewport()->mapToGlobal(pos));
    });
    // Rows inserted anew (a section rebuilt) come back expanded and show the selection.
    auto resync = [this] {
        list_->expandAll();
        syncListSelection();
    };
    connect(model_, &QAbstractItemModel::rowsInserted, this, resync);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, resync);
    connect(model_, &QAbstractItemModel::modelReset, this, resync);

    // After the model (connected first) has its rows, the handlers see the new lists.
    if (env_.store) connect(env_.store, &VoiceStore::voicesChanged, this, &ContentView::evaluate);
    if (env_.library) {
        connect(env_.library, &CloneLibrary::voicesChanged, this, &ContentView::evaluate);
        connect(env_.library, &CloneLibrary::errorMessageChanged, this, &ContentView::showErrorAlert);
    }
    if (env_.engine) {
        connect(env_.engine, &VoiceEngine::errorMessageChanged, this, &ContentView::showErrorAlert);
        connect(env_.engine, &VoiceEngine::micDeniedChanged, this, &ContentView::showMicAlert);
    }
    if (env_.store) connect(env_.store, &VoiceStore::errorMessageChanged, this, &ContentView::showStoreMessage);
    // Nothing is selected yet, so this puts the placeholder into the detail column and it isn't
    // empty before the first selection.
    updateDetail();
}

ContentView::~ContentView() = default;

// --- derived values ---------------------------------------------------------------------

std::optional<Voice> ContentView::selectedVoice() const {
    // Looked up by id on each call and returned as a copy. An id that belongs to a clone, or to a
    // voice since removed, gives nothing.
    if (!selection_ || !env_.store) return std::nullopt;
    for (const Voice& v : env_.store->voices())
        if (v.id == *selection_) return v;
    return std::nullopt;
}

std::optional<ClonedVoice> ContentView::selectedClone() const {
    if (!selection_ || !env_.library) return std::nullopt;
    for (const ClonedVoice& v : env_.library->voices())
        if (v.id == *selection_) return v;
    return std::nullopt;
}

std::optional<CloneTarget> ContentView::selectedCloneTarget() const {
    const auto clone = selectedClone();
    if (!clone) return std::nullopt;
    // The library needs no check here: selectedClone() finds a clone only when there is one.
    return env_.library->target(*clone);
}

QList<QUuid> ContentView::cloneIds() const {
    QList<QUuid> ids;
    if (env_.library)
        for (const ClonedVoice& v : env_.library->voices()) ids << v.id;
    return ids;
}

// The fallback selection when nothing else is chosen. It looks in the store alone, so with an
// empty store the result is no selection, even if there are clones.
std::optional<QUuid> ContentView::firstVoiceId() const {
    if (!env_.store || env_.store->voices().isEmpty()) return std::nullopt;
    return env_.store->voices().first().id;
}

QWidget* ContentView::detail() const { return detailStack_->currentWidget(); }

// --- selection and its handlers ---------------------------------------------------------

void ContentView::setSelection(std::optional<QUuid> id) {
    // A null id is treated as no selection, so the rest of the code has one way to express it.
    if (id && id->isNull()) id.reset();
    selection_ = id;
    // The list is moved first, with its signals ignored, and the handlers run afterwards. A
    // handler that changes the selection again then finds the list already in step.
    syncListSelection();
    evaluate();
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. They are left out, as the widget was already shown as far as the program is
    // concerned.
    if (!event->spontaneous()) cameOnScreen();
}

void ContentView::cameOnScreen() {
    if (env_.engine) env_.engine->setCloner(env_.cloner);
    if (!onScreen_) {
        // From here on the handlers see changes; the values now are their starting point.
        lastVoice_ = selectedVoice();
        lastSelection_ = selection_;
        lastCloneIds_ = cloneIds();
        lastTarget_ = selectedCloneTarget();
        // Set before the selection below is made: evaluate() skips the handlers while this is
        // false, and the alert methods return without showing anything.
        onScreen_ = true;
    }
    // The starting values were recorded with nothing selected, so choosing the first voice now
    // counts as a change and the engine is given that voice.
    if (!selection_) setSelection(firstVoiceId());
    // An alert raised before the window was up.
    showStoreMessage();
    showErrorAlert();
    showMicAlert();
}

// Brings everything in line with the current selection and lists. Handlers can end up here again
// through setSelection(); such a nested call just asks for another round, so handlers don't run
// inside each other and the detail page is updated once, when things have settled.
void ContentView::evaluate() {
    if (evaluating_) {
        evaluateAgain_ = true;
        return;
    }
    evaluating_ = true;
    // Example: clone B is selected and disappears. The first round sees the ids change and selects
    // the first voice, which sets evaluateAgain_. The second round then sees a new voice and a new
    // selection, and hands the voice to the engine.
    do {
        evaluateAgain_ = false;
        if (onScreen_) runHandlers();
    } while (evaluateAgain_);
    evaluating_ = false;
    updateDetail();
}

void ContentView::runHandlers() {
    // Each block stores the new value before calling its handler. A handler that causes another
    // round is then compared with the latest value, and the same change isn't reported twice.
    if (auto voice = selectedVoice(); voice != lastVoice_) {
        lastVoice_ = voice;
        selectedVoiceChanged(voice);
    }
    if (selection_ != lastSelection_) {
        lastSelection_ = selection_;
        selectionChanged(selection_);
    }
    if (auto ids = cloneIds(); ids != lastCloneIds_) {
        lastCloneIds_ = ids;
        cloneIdsChanged(ids);
    }
    if (auto target = selectedCloneTarget(); target != lastTarget_) {
        // The former target is kept aside because the handler needs both to tell new sample files
        // from a mere rename.
        const auto previous = lastTarget_;
        lastTarget_ = target;
        selectedCloneTargetChanged(previous, target);
    }
}

void ContentView::selectedVoiceChanged(const std::optional<Voice>& voice) {
    // With no store voice selected, as when a clone is chosen, the engine keeps the voice it had.
    if (voice && env_.engine) env_.engine->setVoice(*voice);
}

void ContentView::selectionChanged(const std::optional<QUuid>& id) {
    // Tells the library about clones alone. Picking a store voice leaves the library's selected
    // clone as it was.
    if (id && env_.library && cloneIds().contains(*id)) env_.library->setSelectedID(*id);
}

void ContentView::cloneIdsChanged(const QList<QUuid>& ids) {
    // Nothing to do if the selection is empty or still among the clones. If it isn't, it may be a
    // store voice, which the loop below checks before anything is changed.
    if (!selection_ || ids.contains(*selection_)) return;
    if (env_.store)
        for (const Voice& v : env_.store->voices())
            if (v.id == *selection_) return;
    // The selected id is now in neither list, so the selection falls back to the first voice, or
    // to none if the store is empty.
    setSelection(firstVoiceId());
}

void ContentView::selectedCloneTargetChanged(const std::optional<CloneTarget>& previous,
                                             const std::optional<CloneTarget>& target) {
    // With no clone selected the engine keeps its last target, and nothing is prepared.
    if (!target) return;
    // Comes before the checks below so that the engine also receives a new name or transcript,
    // changes that don't lead to a new preparation.
    if (env_.engine) env_.engine->setClone(target);
    // A cloner that isn't ready is left alone; this handler doesn't queue a preparation for later.
    // Below, the sample files are compared as ordered lists, so a change from a, b to b, a counts
    // as a change.
    if (!env_.cloner || env_.cloner->state() != VoiceCloner::State::ready) return;
    // Only another voice or other sample files need the worker prepared again; a rename or
    // an edited transcript (typed key by key) does not.
    if (previous && previous->id == target->id && sampleFiles(*previous) == sampleFiles(*target)) return;
    const auto clone = selectedClone();
    if (!clone || clone->id != target->id) return;
    // Too little usable sample time, as the fast model counts it, isn't worth preparing. Adding a
    // sample changes the target, so the check is made again then.
    if (CloneModel::fast.usedSeconds(*clone) < kPrepareSeconds) return;
    // Not awaited: the window goes on at once and ignores the outcome.
    [[maybe_unused]] auto task = env_.cloner->prepare(*target);
}

// --- sidebar actions --------------------------------------------------------------------

void ContentView::duplicate(const Voice& voice) {
    // The copy is selected by the id the store gave it, so the editor opens on the copy and the
    // original stays as it was.
    if (!env_.store) return;
    const Voice copy = env_.store->duplicate(voice);
    setSelection(copy.id);
}

void ContentView::newVoiceFromSelected() {
    // Works on store voices; with a clone or nothing selected the button has no effect.
    if (auto voice = selectedVoice()) duplicate(*voice);
}

void ContentView::reset(const Voice& voice) {
    if (env_.store) env_.store->reset(voice);
}

void ContentView::deleteVoice(const Voice& voice) {
    if (!env_.store) return;
    // Selects another voice before the removal, so the selection doesn't name a voice that is gone
    // when the store reports its change. With A, B and C, deleting A selects B and deleting C
    // selects A; deleting the last one left selects nothing. Deleting a voice that isn't selected
    // leaves the selection alone.
    if (selection_ == voice.id) {
        std::optional<QUuid> next;
        for (const Voice& v : env_.store->voices())
            if (v.id != voice.id) {
                next = v.id;
                break;
            }
        setSelection(next);
    }
    env_.store->remove(voice);
}

void ContentView::deleteClone(const ClonedVoice& voice) {
    if (!env_.library) return;
    // Moved away beforehand, so the clone's page is replaced while the clone still exists and
    // cloneIdsChanged() finds nothing to correct.
    if (selection_ == voice.id) setSelection(firstVoiceId());
    env_.library->deleteVoice(voice);
}

void ContentView::newClonedVoice() {
    if (!env_.library) return;
    // The number is the count of clones plus one: with two in the library the new one is called
    // "New Voice 3".
    const QString name = QStringLiteral("New Voice %1").arg(env_.library->voices().size() + 1);
    const ClonedVoice voice = env_.library->createVoice(name);
    setSelection(voice.id);
}

// Builds the menu for a voice or a clone, or returns null if the id is in neither list. The caller
// shows the menu and sees to its deletion; until then it belongs to parent.
QMenu* ContentView::contextMenu(const QUuid& id, QWidget* parent) {
    auto* menu = new QMenu(parent);
    QPointer<ContentView> self = this;
    if (env_.store)
        for (const Voice& v : env_.store->voices()) {
            if (v.id != id) continue;
            // Each action looks the voice up again when chosen: the list may have changed.
            auto current = [self, id]() -> std::optional<Voice> {
                // The menu can stay open while things change, so the window and the store are
                // tested again here and a voice that has since gone makes the action do nothing.
                if (!self || !self->env_.store) return std::nullopt;
                for (const Voice& x : self->env_.store->voices())
                    if (x.id == id) return x;
                return std::nullopt;
            };
            menu->addAction("Duplicate", this, [self, current] {
                if (auto x = current(); x && self) self->duplicate(*x);
            });
            // A voice with a preset key can be reset but gets no delete entry; one without a key
            // has no default to return to and can be deleted instead.
            if (v.presetKey) {
                menu->addAction("Reset to Default", this, [self, current] {
                    if (auto x = current(); x && self) self->reset(*x);
                });
            } else {
                QAction* del = menu->addAction(QIcon::fromTheme("edit-delete"), "Delete");
                connect(del, &QAction::triggered, this, [self, current] {
                    if (auto x = current(); x && self) self->deleteVoice(*x);
                });
            }
            return menu;
        }
    if (env_.library)
        for (const ClonedVoice& c : env_.library->voices()) {
            if (c.id != id) continue;
            QAction* del = menu->addAction(QIcon::fromTheme("edit-delete"),
                                           QStringLiteral("Delete \u201C%1\u201D").arg(c.name));
            // Captures the id, not the clone, and searches the library when the entry is chosen.
            // If the clone has gone by then, nothing happens.
            connect(del, &QAction::triggered, this, [self, id] {
                if (!self || !self->env_.library) return;
                for (const ClonedVoice& x : self->env_.library->voices())
                    if (x.id == id) {
                        self->deleteClone(x);
                        return;
                    }
            });
            return menu;
        }
    // No item matched, so the empty menu is freed here instead of being left under its parent.
    delete menu;
    return nullptr;
}

// --- the detail column ------------------------------------------------------------------

void ContentView::updateDetail() {
    DetailKind kind = DetailKind::none;
    QUuid id;
    // Clones are tried first, then store voices. An id found in neither, like no selection, leads
    // to the placeholder.
    if (auto clone = selectedClone()) {
        kind = DetailKind::clone;
        id = clone->id;
    } else if (auto voice = selectedVoice()) {
        kind = DetailKind::voice;
        id = voice->id;
    }
    // The page is kept while the same item is shown, so editing a voice, which also leads here,
    // doesn't destroy the editor under the user's hands. detailBuilt_ lets the first call through
    // even if kind and id match their starting values.
    if (detailBuilt_ && kind == detailKind_ && id == detailId_) return;
    detailBuilt_ = true;
    detailKind_ = kind;
    detailId_ = id;

    QWidget* page = nullptr;
    switch (kind) {
    case DetailKind::clone:
        page = DetailViews::makeClonePage(env_, id, detailStack_);
        break;
    case DetailKind::voice:
        page = DetailViews::makeVoiceEditor(env_, id, detailStack_);
        break;
    case DetailKind::none:
        page = DetailViews::makePlaceholder(detailStack_);
        break;
    }
    // Taken before the new page is added and shown. Putting the new page in first means the stack
    // goes straight from one page to the other.
    QWidget* old = detailStack_->currentWidget();
    detailStack_->addWidget(page);
    detailStack_->setCurrentWidget(page);
    if (old) {
        detailStack_->removeWidget(old);
        old->hide();
        // Deleted later, not at once, because the change may have been started by a widget on that
        // very page, whose code is still running. Removing it from the stack doesn't free it.
        old->deleteLater();
    }
}

// --- the list's selection ---------------------------------------------------------------

void ContentView::syncListSelection() {
    // Set while the list is changed from here: the selection model signals at once, and
    // listSelectionChanged() would otherwise take the change for the user's.
    syncingList_ = true;
    const QModelIndex index = selection_ ? model_->indexOf(*selection_) : QModelIndex();
    if (index.isValid()) {
        list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        list_->scrollTo(index);
    } else {
        // Also reached when the selected id has no row at the moment; selection_ itself is kept,
        // so a later sync can find the row again.
        list_->selectionModel()->clearSelection();
    }
    syncingList_ = false;
}

void ContentView::listSelectionChanged() {
    if (syncingList_) return;
    const QModelIndexList selected = list_->selectionModel()->selectedIndexes();
    // The list never empties the selection on its own (rows rebuilt, a modifier click):
    // only picking another row changes it.
    const auto id = selected.isEmpty() ? std::nullopt : idOf(selected.first());
    // A row without an id can't be selected for the detail, so the highlight goes back to the item
    // that selection_ names.
    if (!id) {
        syncListSelection();
        return;
    }
    if (id != selection_) setSelection(id);
}

// --- alerts -----------------------------------------------------------------------------

void ContentView::showErrorAlert() {
    // Called on each change of the engine's or library's message. It opens, rewrites or closes the
    // one alert so that it matches the current message, and doesn't stack a second box on the
    // first.
    if (!onScreen_) return;
    // The engine's message first; the library's (a file that couldn't be read or saved) when
    // the engine has none, so one dismissed brings up the other.
    const auto engineMessage = env_.engine ? env_.engine->errorMessage() : std::nullopt;
    const auto libraryMessage = env_.library ? env_.library->errorMessage() : std::nullopt;
    const auto message = engineMessage ? engineMessage : libraryMessage;
    if (!message) {
        // The message was cleared elsewhere. Closing the box emits finished, and the handler below
        // does the cleaning up.
        if (errorAlert_) errorAlert_->done(QMessageBox::Ok);
        return;
    }
    if (errorAlert_) {
        if (errorAlert_->text() != *message) look::setAlertTexts(errorAlert_, *message);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, "Something went wrong", QString(), QMessageBox::NoButton, this);
    box->setObjectName("errorAlert");
    look::setAlertTexts(box, *message);
    QPushButton* ok = box->addButton("OK", QMessageBox::RejectRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    box->setWindowModality(Qt::WindowModal);
    errorAlert_ = box;
    QPointer<VoiceEngine> engine = env_.engine;
    QPointer<CloneLibrary> library = env_.library;
    connect(box, &QMessageBox::finished, this, [this, box, engine, library] {
        // Forgotten before the message is cleared further down: clearing can signal
        // showErrorAlert() again, which must then open a new box for a waiting library message
        // instead of writing into this closed one.
        if (errorAlert_ == box) errorAlert_ = nullptr;
        // The deletion waits for the event loop, so the box's text can still be read in the next
        // step.
        box->deleteLater();
        // However the alert went away, the message it showed is dealt with.
        const QString shown = box->text();
        // Clears a message only if it is still the one that was shown, so a newer one isn't lost.
        // The engine's goes first; if it matched, the library's is left to be shown in its own
        // alert.
        if (engine && engine->errorMessage() == shown) engine->setErrorMessage(std::nullopt);
        else if (library && library->errorMessage() == shown) library->setErrorMessage(std::nullopt);
    });
    // open() returns at once, so the result is handled in the finished connection above, which
    // must exist before the box is shown.
    box->open();
}

// What the voice list has to say (voices that couldn't be read, a failed save) is shown in the
// window's error alert, once the window is up.
void ContentView::showStoreMessage() {
    // Without an engine, or before the window is up, the message stays in the store.
    // cameOnScreen() calls this again, ahead of showErrorAlert().
    if (!env_.store || !env_.engine || !onScreen_) return;
    const auto message = env_.store->errorMessage();
    if (!message) return;
    // The local copy is kept and the store cleared first, so the same message isn't passed on
    // again the next time this runs.
    env_.store->setErrorMessage(std::nullopt);
    env_.engine->setErrorMessage(*message);
}

void ContentView::showMicAlert() {
    if (!env_.engine || !onScreen_) return;
    if (!env_.engine->micDenied()) {
        // Access is no longer marked as denied, so an open alert is closed from here. No button
        // was clicked, so the sound settings don't open.
        if (micAlert_) micAlert_->done(QMessageBox::Cancel);
        return;
    }
    if (micAlert_) return;
    auto* box = new QMessageBox(QMessageBox::Warning, "Microphone access is off", QString(), QMessageBox::NoButton, this);
    box->setObjectName("micAlert");
    look::setAlertTexts(box, "Allow MivoAudio to use the microphone in your desktop's sound settings.");
    QPushButton* open = box->addButton("Open Sound Settings", QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
    box->setDefaultButton(open);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    micAlert_ = box;
    QPointer<VoiceEngine> engine = env_.engine;
    // Runs however the alert is closed. The button is read from the box before the box is
    // scheduled for deletion, and the settings open just for the accept button.
    connect(box, &QMessageBox::finished, this, [this, box, open, engine] {
        if (micAlert_ == box) micAlert_ = nullptr;
        const bool openSettings = box->clickedButton() == open;
        box->deleteLater();
        if (openSettings) SoundSettings::shared().open();
        // The flag is cleared after Cancel as well. Left set, it would bring the alert up again
        // the next time the window is shown.
        if (engine && engine->micDenied()) engine->setMicDenied(false);
    });
    box->open();
}
