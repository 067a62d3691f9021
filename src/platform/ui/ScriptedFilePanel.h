#pragma once

#include "FilePanel.h"

#include <QList>

#include <deque>
#include <functional>

// File panels for tests: each request takes the next scripted answer (a location, or a
// cancel when the script is empty or says so) and answers from the event loop, as a real
// dialog would. Every request is kept for the test to read.
class ScriptedFilePanel : public FilePanel {
public:
    struct Request {
        bool save = false;
        ContentType type = ContentType::audio;
        bool multiple = false;
        QString suggestedName;
    };

    // The next panel answers with `paths` (open) or the first of them (save).
    void willChoose(QStringList paths) { script_.push_back(std::move(paths)); }
    void willChoose(const QString& path) { willChoose(QStringList{path}); }
    void willCancel() { script_.push_back({}); }

    // Runs when a panel is shown, before it answers (a test can change files meanwhile).
    std::function<void(const Request&)> onShow;

    const QList<Request>& requests() const { return requests_; }

    void open(const OpenRequest& request, OpenDone done) override;
    void save(const SaveRequest& request, SaveDone done) override;

private:
    QStringList next();

    std::deque<QStringList> script_;
    QList<Request> requests_;
};
