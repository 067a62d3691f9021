/*
 * Asks the user for files through a QFileDialog and passes the answer to a callback. Both open()
 * and save() get a dialog from makeDialog(), set its mode, connect its finished signal and then
 * show it, returning to the caller before there is an answer. The callback gets absolute paths, or
 * an empty result after a cancel.
 */
#include "QtFilePanel.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace {
QFileDialog* makeDialog(FilePanel::ContentType type) {
    auto* dialog = new QFileDialog(QApplication::activeWindow());
    // No caller keeps the pointer, so the dialog has to delete itself on closing.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setNameFilter(FilePanel::nameFilter(type));
    dialog->setWindowModality(dialog->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    return dialog;
}
}  // namespace

void QtFilePanel::open(const OpenRequest& request, OpenDone done) {
    QFileDialog* dialog = makeDialog(request.type);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        QStringList paths;
        if (result == QDialog::Accepted)
            for (const QString& f : dialog->selectedFiles()) paths << QFileInfo(f).absoluteFilePath();
        if (done) done(paths);
    });
    dialog->open();
}

void QtFilePanel::save(const SaveRequest& request, SaveDone done) {
    QFileDialog* dialog = makeDialog(request.type);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    const QStringList ext = extensions(request.type);
    // Added to a typed name that has no suffix: with wav first in the list, take comes back as
    // take.wav.
    if (!ext.isEmpty()) dialog->setDefaultSuffix(ext.first());
    dialog->setDirectory(QDir::homePath());
    dialog->selectFile(request.suggestedName);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        std::optional<QString> path;
        if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
            path = QFileInfo(dialog->selectedFiles().first()).absoluteFilePath();
        if (done) done(path);
    });
    dialog->open();
}
