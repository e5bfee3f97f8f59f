#include "tunnel.h"

#include "engine_options.h"
#include "runtime_folder.h"

#include <QFile>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcTunnel, "corvane.engine.tunnel")

namespace corvane::engine {

namespace {

// The core leads its own process group, so one signal reaches the helpers a
// wrapper script may have left running as well.
void signalCore(qint64 pid, int sig)
{
    if (pid <= 0)
        return;
    if (::kill(-pid_t(pid), sig) != 0)
        ::kill(pid_t(pid), sig);
}

// After the core itself was reaped its PID may be reused, but its group
// number cannot be while members remain; only the group is signalled.
void killLeftovers(qint64 pid)
{
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
}

} // namespace

Tunnel::Tunnel(Settings settings, QObject *parent)
    : QObject(parent), _settings(std::move(settings))
{
    _killTimer.setSingleShot(true);
    connect(&_killTimer, &QTimer::timeout, this, [this] {
        if (_core) {
            qCWarning(lcTunnel) << "core" << _corePid << "ignored SIGTERM; killing it";
            signalCore(_corePid, SIGKILL);
        }
    });
    _pollTimer.setInterval(_settings.pollIntervalMs);
    connect(&_pollTimer, &QTimer::timeout, this, &Tunnel::probe);
}

Tunnel::~Tunnel()
{
    // Last resort when the event loop is gone: never leave a core or a
    // configuration behind.
    if (_core) {
        _core->disconnect(this);
        signalCore(_corePid, SIGKILL);
        _core->waitForFinished(2000);
    }
    removeConfigFile();
}

QString Tunnel::stateName(State state)
{
    switch (state) {
    case State::Connected:
        return QStringLiteral("connected");
    case State::Connecting:
        return QStringLiteral("connecting");
    case State::Disconnected:
        break;
    }
    return QStringLiteral("disconnected");
}

void Tunnel::start(const CoreConfig &config, std::function<void(const QString &)> done)
{
    enqueue([this, config, done = std::move(done)] {
        _state = State::Connecting;
        terminateCore([this, config, done] {
            launch(config, [this, done](const QString &error) {
                done(error);
                opFinished();
            });
        });
    });
}

void Tunnel::stop(std::function<void(bool)> done)
{
    enqueue([this, done = std::move(done)] {
        const bool wasActive = _state != State::Disconnected;
        terminateCore([this, wasActive, done] {
            _state = State::Disconnected;
            done(wasActive);
            opFinished();
        });
    });
}

void Tunnel::enqueue(std::function<void()> op)
{
    _ops.push_back(std::move(op));
    if (!_busy)
        opFinished();
}

void Tunnel::opFinished()
{
    _busy = false;
    if (_ops.empty())
        return;
    _busy = true;
    auto op = std::move(_ops.front());
    _ops.pop_front();
    // Run outside the caller's stack: callers may still be inside a QProcess signal.
    QMetaObject::invokeMethod(this, std::move(op), Qt::QueuedConnection);
}

void Tunnel::launch(const CoreConfig &config, std::function<void(const QString &)> done)
{
    QString error;
    if (!writePrivateFile(_settings.configPath, config.text, &error)) {
        _state = State::Disconnected;
        done(error);
        return;
    }
    _config = config;
    _output = CoreOutput();

    const QStringList args = coreArguments(_settings.command, _settings.configPath);
    auto *process = new QProcess(this);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setChildProcessModifier([] {
        ::setpgid(0, 0);
        // The engine dying must not leave the tunnel running unattended.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::signal(SIGPIPE, SIG_DFL);
    });
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        _output.append(process->readAllStandardOutput(), false);
    });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        _output.append(process->readAllStandardError(), true);
    });

    auto answered = std::make_shared<bool>(false);
    connect(process, &QProcess::started, this, [this, process, done, answered] {
        if (*answered)
            return;
        *answered = true;
        _corePid = process->processId();
        qCInfo(lcTunnel).noquote() << "core started:" << process->program() << "pid" << _corePid;
        _sinceStart.start();
        _pollTimer.start();
        probe();
        done(QString());
    });
    connect(process, &QProcess::errorOccurred, this, [this, process, done, answered](QProcess::ProcessError err) {
        if (err != QProcess::FailedToStart || *answered)
            return;
        *answered = true;
        const QString message = QStringLiteral("cannot start the core \"%1\": %2")
                                    .arg(process->program(), process->errorString());
        qCWarning(lcTunnel).noquote() << message;
        if (_core == process)
            _core = nullptr;
        process->deleteLater();
        removeConfigFile();
        _state = State::Disconnected;
        done(message);
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        onCoreFinished(process, exitCode, status);
    });

    _core = process;
    _corePid = 0;
    process->start(args.constFirst(), args.mid(1));
}

void Tunnel::terminateCore(std::function<void()> done)
{
    if (!_core) {
        done();
        return;
    }
    _stopWaiters.push_back(std::move(done));
    if (_stopping)
        return;
    _stopping = true;
    stopProbing();
    qCInfo(lcTunnel) << "stopping core" << _corePid;
    signalCore(_corePid, SIGTERM);
    _killTimer.start(_settings.stopTimeoutMs);
}

void Tunnel::onCoreFinished(QProcess *process, int exitCode, QProcess::ExitStatus status)
{
    if (process != _core)
        return;
    _output.append(process->readAllStandardOutput(), false);
    _output.append(process->readAllStandardError(), true);
    _output.finish();
    _core = nullptr;
    process->deleteLater();
    _killTimer.stop();
    stopProbing();
    // Helpers left in the core's group go with it.
    killLeftovers(_corePid);
    const qint64 pid = _corePid;
    _corePid = 0;
    removeConfigFile();

    if (_stopping) {
        _stopping = false;
        qCInfo(lcTunnel) << "core" << pid << "stopped";
        auto waiters = std::move(_stopWaiters);
        _stopWaiters.clear();
        for (auto &waiter : waiters)
            waiter();
        return;
    }

    QString message;
    if (status == QProcess::CrashExit) {
        message = QStringLiteral("core was killed by signal %1").arg(exitCode);
    } else {
        message = _output.failureLine();
        if (message.isEmpty())
            message = QStringLiteral("core exited with code %1").arg(exitCode);
    }
    message = redact(message, _config.secrets);
    qCWarning(lcTunnel).noquote() << "core" << pid << "ended:" << message;
    _state = State::Disconnected;
    emit failed(message);
}

void Tunnel::probe()
{
    if (!_core || _stopping || _state != State::Connecting)
        return;
    if (_sinceStart.elapsed() > _settings.readyTimeoutMs) {
        QString message = redact(_output.failureLine(), _config.secrets);
        if (message.isEmpty()) {
            message = QStringLiteral("core did not accept connections on %1:%2 within %3 ms")
                          .arg(_config.readyHost).arg(_config.readyPort).arg(_settings.readyTimeoutMs);
        }
        fail(message);
        return;
    }
    if (_probe) {
        _probe->abort();
        _probe->deleteLater();
    }
    auto *socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    _probe = socket;
    connect(socket, &QTcpSocket::connected, this, [this, socket] {
        socket->abort();
        socket->deleteLater();
        if (socket != _probe || _state != State::Connecting || !_core || _stopping)
            return;
        _pollTimer.stop();
        _state = State::Connected;
        qCInfo(lcTunnel) << "core" << _corePid << "accepts connections after" << _sinceStart.elapsed() << "ms";
        emit connected();
    });
    socket->connectToHost(_config.readyHost, _config.readyPort);
}

void Tunnel::fail(const QString &message)
{
    qCWarning(lcTunnel).noquote() << "core" << _corePid << "failed:" << message;
    _state = State::Disconnected;
    stopProbing();
    emit failed(message);
    terminateCore([] {});
}

void Tunnel::stopProbing()
{
    _pollTimer.stop();
    if (_probe) {
        _probe->abort();
        _probe->deleteLater();
        _probe = nullptr;
    }
}

void Tunnel::removeConfigFile()
{
    if (QFile::exists(_settings.configPath) && !QFile::remove(_settings.configPath))
        qCWarning(lcTunnel) << "cannot remove the core configuration file" << _settings.configPath;
}

} // namespace corvane::engine
