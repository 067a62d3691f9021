/*
 * Answers file requests from a script, with no dialog: a request is logged, shown to the onShow
 * hook, matched with an answer from next() and answered through a zero-length timer.
 */
#include "ScriptedFilePanel.h"

#include <QTimer>

QStringList ScriptedFilePanel::next() {
    if (script_.empty()) return {};
    QStringList answer = std::move(script_.front());
    script_.pop_front();
    return answer;
}

void ScriptedFilePanel::open(const OpenRequest& request, OpenDone done) {
    Request r{false, request.type, request.multiple, QString()};
    requests_ << r;
    // The hook runs before next(), so it can still script the answer to this very request.
    if (onShow) onShow(r);
    QStringList answer = next();
    if (!request.multiple && answer.size() > 1) answer = answer.mid(0, 1);
    QTimer::singleShot(0, [done = std::move(done), answer] {
        if (done) done(answer);
    });
}

void ScriptedFilePanel::save(const SaveRequest& request, SaveDone done) {
    Request r{true, request.type, false, request.suggestedName};
    requests_ << r;
    if (onShow) onShow(r);
    const QStringList answer = next();
    std::optional<QString> path;
    if (!answer.isEmpty()) path = answer.first();
    QTimer::singleShot(0, [done = std::move(done), path] {
        if (done) done(path);
    });
}
