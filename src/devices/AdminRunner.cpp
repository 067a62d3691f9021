#include "AdminRunner.h"

#include <QProcess>

AdminRunner::Result AdminRunner::run(const QString& program, const QStringList& arguments) {
    // A process of this thread's own, so any thread may run one without an event loop.
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start();
    Result result;
    if (!process.waitForStarted(-1)) {
        result.startError = process.errorString();
        return result;
    }
    // No time limit: the user may take as long as they like over the password dialog.
    process.waitForFinished(-1);
    result.started = true;
    result.standardError = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}
