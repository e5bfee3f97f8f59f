#pragma once

#include <QObject>

class QSocketNotifier;

namespace corvane::engine {

// Turns SIGTERM, SIGINT and SIGUSR1 into a Qt signal on the event loop
// (self-pipe), so shutdown runs as ordinary code rather than inside a signal
// handler. SIGUSR1 is the service manager's word for a restart: the system
// engine keeps a kill switch for the engine that follows.
class SignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;
    bool install(QString *error);

signals:
    void terminationRequested(int signal);

private:
    QSocketNotifier *_notifier = nullptr;
};

} // namespace corvane::engine
