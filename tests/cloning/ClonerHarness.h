#pragma once

// Helpers for the cloning service's tests: a lab folder whose interpreter is the system
// Python (it has numpy), fake workers, and waiting for coroutines with a time limit.

#include "cloning/VoiceCloner.h"
#include "platform/core/LocalizedError.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

// Readable failure output.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace clonertest {

// The interpreter the worker tests run: the system's, which has numpy, whatever python3 comes
// first on PATH.
inline const QString kSystemPython = QStringLiteral("/usr/bin/python3");

inline void writeFile(const QString& path, const QByteArray& data, bool executable = false) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(data);
    f.close();
    if (executable)
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// Removes the program's support folder (the lab, the takes) and everything in it, so a test
// starts from, and leaves, no state of its own behind for the next test in the same run.
inline void removeSupportFolder() {
    QDir folder(VoiceCloner::supportDirectory());
    if (folder.exists()) {
        ASSERT_TRUE(folder.removeRecursively()) << folder.path().toStdString();
    }
}

// Makes the lab's interpreter a link to the system Python, so the service counts as
// installed.
inline void installInterpreter() {
    const QString python = VoiceCloner::interpreterPath();
    QDir().mkpath(QFileInfo(python).absolutePath());
    QFile::remove(python);
    ASSERT_TRUE(QFile::link(kSystemPython, python));
}

// Chooses the worker's test backend with the given knobs.
inline void useTestBackend(const QJsonObject& knobs = {}) {
    writeFile(QDir(VoiceCloner::labDirectory()).filePath("mivo-test-backend.json"),
              QJsonDocument(knobs).toJson());
}

// Runs the event loop until `done` holds or `ms` pass; returns whether it holds.
inline bool spinUntil(const std::function<bool()>& done, int ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// The outcome of one running task.
template <class T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::optional<QString> error;
};

template <>
struct Outcome<void> {
    bool done = false;
    std::optional<QString> error;
};

template <class T>
QCoro::Task<void> watch(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            outcome->value = co_await std::move(task);
        }
    } catch (const LocalizedError& e) {
        outcome->error = e.localizedDescription();
    } catch (const std::exception& e) {
        outcome->error = QString::fromUtf8(e.what());
    }
    outcome->done = true;
}

// Starts a task and returns its outcome, filled in when it ends.
template <class T>
std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    watch(std::move(task), outcome);
    return outcome;
}

// Starts a task and waits for it.
template <class T>
std::shared_ptr<Outcome<T>> finish(QCoro::Task<T> task, int ms = 60000) {
    auto outcome = start(std::move(task));
    EXPECT_TRUE(spinUntil([&] { return outcome->done; }, ms)) << "the task did not end";
    return outcome;
}

// A fake worker: says ready, then echoes the "op" of every request to standard error (so
// status shows what arrived), never replies, and exits silently at a request whose op is
// `exitOn`.
inline QString silentWorker(const QString& folder, const QString& exitOn = "convert") {
    const QString path = QDir(folder).filePath("silent_worker.py");
    writeFile(path, QStringLiteral(R"(import sys, json
sys.stdout.write('{"ready": true}\n'); sys.stdout.flush()
for line in sys.stdin:
    try:
        op = json.loads(line).get("op", "generate")
    except Exception:
        op = "?"
    if op == "%1":
        sys.exit(3)
    sys.stderr.write("got " + op + "\n"); sys.stderr.flush()
)").arg(exitOn).toUtf8());
    return path;
}

}  // namespace clonertest
