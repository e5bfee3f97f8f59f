#pragma once

#include <QObject>

class QSocketNotifier;

namespace corvane::engine {

// Turns SIGTERM and SIGINT into a Qt signal on the event loop (self-pipe), so
// shutdown runs as ordinary code rather than inside a signal handler.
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
