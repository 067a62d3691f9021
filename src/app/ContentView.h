#pragma once

#include "AppEnvironment.h"
#include "cloning/CloneTarget.h"
#include "cloning/ClonedVoice.h"
#include "voices/Voice.h"

#include <QMessageBox>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>

class QMenu;
class QMessageBox;
class QSplitter;
class QStackedWidget;
class QToolButton;
class QTreeView;
class SidebarModel;

// The window's content: a sidebar of the voices and cloned voices under one selection, and
// a detail column with the selected voice's editor, the selected cloned voice's page, or
// "Pick a voice". The selection drives the engine (its voice or cloned voice) and gets the
// cloning service ready for a selected cloned voice. Engine errors and a refused microphone
// are shown as window-modal alerts. Main thread only.
//
// The selection is an id naming a voice of the voice list, a cloned voice of the library, or
// nothing; every value derived from it is looked up afresh by id, never by list position.
class ContentView : public QWidget {
    Q_OBJECT
public:
    // Least and first width of the sidebar column.
    static constexpr int kSidebarMinWidth = 200;
    static constexpr int kSidebarWidth = 220;
    // Seconds of samples in the fast model's window from which a selected cloned voice gets
    // the worker ready.
    static constexpr double kPrepareSeconds = 5.0;

    explicit ContentView(const AppEnvironment& env, QWidget* parent = nullptr);
    ~ContentView() override;

    std::optional<QUuid> selection() const { return selection_; }
    void setSelection(std::optional<QUuid> id);

    std::optional<Voice> selectedVoice() const;
    std::optional<ClonedVoice> selectedClone() const;
    std::optional<CloneTarget> selectedCloneTarget() const;

    // The sidebar's actions.
    void duplicate(const Voice& voice);
    void newVoiceFromSelected();
    void reset(const Voice& voice);
    void deleteVoice(const Voice& voice);
    void deleteClone(const ClonedVoice& voice);
    void newClonedVoice();

    // The context menu of the sidebar row with this id (none for an unknown id); the caller
    // owns it.
    QMenu* contextMenu(const QUuid& id, QWidget* parent);

    QTreeView* sidebarList() const { return list_; }
    SidebarModel* sidebarModel() const { return model_; }
    QToolButton* newVoiceButton() const { return newVoiceButton_; }
    QWidget* detail() const;
    QMessageBox* errorAlert() const { return errorAlert_; }
    QMessageBox* micAlert() const { return micAlert_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void cameOnScreen();
    void evaluate();
    void runHandlers();
    void selectedVoiceChanged(const std::optional<Voice>& voice);
    void selectionChanged(const std::optional<QUuid>& id);
    void cloneIdsChanged(const QList<QUuid>& ids);
    void selectedCloneTargetChanged(const std::optional<CloneTarget>& previous,
                                    const std::optional<CloneTarget>& target);
    QList<QUuid> cloneIds() const;
    std::optional<QUuid> firstVoiceId() const;

    void updateDetail();
    void syncListSelection();
    void listSelectionChanged();
    void showErrorAlert();
    void showStoreMessage();
    void showMicAlert();

    AppEnvironment env_;
    std::optional<QUuid> selection_;

    // The last values the change handlers saw; valid once the view came on screen.
    bool onScreen_ = false;
    bool evaluating_ = false;
    bool evaluateAgain_ = false;
    std::optional<Voice> lastVoice_;
    std::optional<QUuid> lastSelection_;
    QList<QUuid> lastCloneIds_;
    std::optional<CloneTarget> lastTarget_;

    // What the detail column shows: the kind of page and whose.
    enum class DetailKind { none, voice, clone };
    DetailKind detailKind_ = DetailKind::none;
    QUuid detailId_;
    bool detailBuilt_ = false;

    QSplitter* splitter_ = nullptr;
    QTreeView* list_ = nullptr;
    SidebarModel* model_ = nullptr;
    QToolButton* newVoiceButton_ = nullptr;
    QStackedWidget* detailStack_ = nullptr;
    bool syncingList_ = false;

    QPointer<QMessageBox> errorAlert_;
    QPointer<QMessageBox> micAlert_;
};
