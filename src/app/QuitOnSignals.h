#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the event loop when the process gets SIGINT or SIGTERM, so the program quits the
// ordinary way (the engine puts the system input back on the way out). The signal handler
// only writes one byte to a pipe; the loop reads it on the main thread. One per process.
class QuitOnSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignals(QObject* parent = nullptr);
    ~QuitOnSignals() override;

private:
    QSocketNotifier* notifier_ = nullptr;
};
