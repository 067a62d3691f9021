#pragma once

#include "FilePanel.h"

// File panels on QFileDialog: window-modal over the active window, opened with open() (no
// nested event loop), answering when the dialog closes.
class QtFilePanel : public FilePanel {
public:
    void open(const OpenRequest& request, OpenDone done) override;
    void save(const SaveRequest& request, SaveDone done) override;
};
