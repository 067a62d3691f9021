#pragma once

#include "AppEnvironment.h"

#include <QUuid>

class QWidget;

// The pages the main window's detail column shows. Each is made here, in one place, so the
// window does not know which widget class stands behind a page.
namespace DetailViews {

// The editor of one voice of the voice list; it finds the voice by its id at every read and
// write, never by its place in the list.
QWidget* makeVoiceEditor(const AppEnvironment& env, const QUuid& voiceID, QWidget* parent);
// The page of the cloned voice `id`: a fresh page (fresh view state) for every cloned voice.
QWidget* makeClonePage(const AppEnvironment& env, const QUuid& id, QWidget* parent);
// Shown when nothing is selected: "Pick a voice".
QWidget* makePlaceholder(QWidget* parent);

}  // namespace DetailViews
