#pragma once

#include "core_config.h"
#include "core_output.h"
#include "core_user.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <deque>
#include <functional>
#include <vector>

class QSocketNotifier;

namespace corvane::engine {

// Runs one tunnel core process at a time and tracks whether it is up.
// Starts and stops are queued so a "start" that replaces a running core, a
// "stop" and a shutdown never interleave. The core runs in its own process
// group and is signalled only through its PID (the group it leads).
class Tunnel : public QObject {
    Q_OBJECT
public:
    enum class State { Disconnected, Connecting, Connected };

    struct Settings {
        QStringList command;      // program and arguments; "{config}" not yet replaced
        QString configPath;       // where the configuration is written (0600)
        QString recordPath;       // which core runs (pid, start time, inbound), for the next engine
        QString outputPath;       // the core's stdout and stderr (0600); empty: pipes
        int readyTimeoutMs = 10000;
        int stopTimeoutMs = 3000;
        // The inbound is looked for again after 2 % of the time waited so
        // far, at least pollMinMs and at most pollMaxMs later: a core that
        // comes up at once is seen at once, one that takes long costs little.
        int pollMinMs = 1;
        int pollMaxMs = 50;
        // Per-user engine: the core outlives a crashed engine, and the next
        // one takes it over. System engine: the core dies with the engine, so
        // a kill switch left in the kernel blocks instead of a tunnel nobody
        // answers for carrying the machine's traffic.
        bool coreOutlivesEngine = true;
        // System engine: the core runs as this user with only network
        // capabilities, and reads its configuration from stdin (a sealed
        // memory file), since it may not read the engine's files.
        std::optional<CoreIdentity> coreUser;
    };

    explicit Tunnel(Settings settings, QObject *parent = nullptr);
    ~Tunnel() override;

    State state() const { return _state; }
    static QString stateName(State state);

    // Replaces any running core with one for config. done gets an empty text
    // once the new process runs, or the reason it could not be started.
    void start(const CoreConfig &config, std::function<void(const QString &error)> done);

    // Stops the core (SIGTERM, SIGKILL after the stop timeout) and removes the
    // configuration file. wasActive tells whether a tunnel was up or coming up.
    void stop(std::function<void(bool wasActive)> done);

    // At start: takes over the core a crashed engine left running, when the
    // record names a live process (same PID and start time) whose group
    // still serves the inbound. True when the tunnel is up again.
    bool adopt();

signals:
    void connected();
    // The core exited, crashed or never became ready; the tunnel is down.
    void failed(const QString &message);

private:
    void enqueue(std::function<void()> op);
    void opFinished();
    void launch(const CoreConfig &config, std::function<void(const QString &)> done);
    void terminateCore(std::function<void()> done);
    void onCoreFinished(QProcess *process, int exitCode, QProcess::ExitStatus status);
    void probe();
    void ready();
    void fail(const QString &message);
    void stopProbing();
    void removeConfigFile();
    void writeCoreRecord();
    void readCoreOutput();
    void onAdoptedFinished();
    bool hasCore() const { return _core || _adoptedFd >= 0; }

    Settings _settings;
    State _state = State::Disconnected;
    QProcess *_core = nullptr;
    qint64 _corePid = 0;
    bool _stopping = false;
    std::vector<std::function<void()>> _stopWaiters;
    std::deque<std::function<void()>> _ops;
    bool _busy = false;
    static constexpr qint64 kOutputTail = 64 * 1024;
    static constexpr int kOutputCheckMs = 60000;  // trims the output file of a long session
    QTimer _outputTimer;
    qint64 _outputOffset = 0;
    int _adoptedFd = -1;  // pidfd of a core taken over from a crashed engine
    QSocketNotifier *_adoptedWatch = nullptr;
    QTimer _killTimer;
    QTimer _pollTimer;
    QElapsedTimer _sinceStart;
    CoreOutput _output;
    CoreConfig _config;
};

} // namespace corvane::engine
