#include "PkexecRunner.h"

#include <QStandardPaths>

PkexecRunner::PkexecRunner(QString pkexec) : pkexec_(std::move(pkexec)) {}

QString PkexecRunner::adminScript(const QString& command, const QString& prompt) {
    // A line break in the prompt would end the comment and run the rest as a command.
    QString line = prompt;
    line.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("# ") + line + QLatin1Char('\n') + command;
}

AdminRunner::Result PkexecRunner::runAsAdmin(const QString& command, const QString& prompt) {
    // Only the system's own pkexec, never one a changed PATH would find first.
    QString program = pkexec_;
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(QStringLiteral("pkexec"), {"/usr/bin", "/bin"});
    if (program.isEmpty()) {
        Result missing;
        missing.startError = QStringLiteral("pkexec was not found");
        return missing;
    }
    return run(program, {QStringLiteral("/bin/sh"), QStringLiteral("-c"), adminScript(command, prompt)});
}

AdminRunner::Result PkexecRunner::runAsUser(const QString& command) {
    return run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
}
