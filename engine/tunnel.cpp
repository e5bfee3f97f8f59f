/*
 * Starts, watches and ends the tunnel core for the engine. Starts and stops pass through one
 * queue; a start first ends the old core, then hands over the configuration and spawns the new
 * one, and a timer polls the inbound's port until the core's own listener appears. A core that
 * ends comes back through its process signal, or through a pidfd when it was taken over from an
 * earlier engine, and both paths do the same cleanup. The core's PID, the stopping flag and the
 * list of stop waiters tie these paths together: the flag decides whether an end was asked for or
 * is a failure.
 */
#include "tunnel.h"

#include "engine_options.h"
#include "listeners.h"
#include "runtime_folder.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcTunnel, "corvane.engine.tunnel")

namespace corvane::engine {

namespace {

// The core leads its own process group, so one signal reaches the helpers a
// wrapper script may have left running as well.
void signalCore(qint64 pid, int sig)
{
    // kill() with 0 addresses the caller's own process group, so a PID not yet known must not get
    // through, or the engine would signal itself.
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

// The configuration for a core that may not read the engine's files: a
// memory file nobody can change once written, read from the start.
int sealedMemoryFile(const QByteArray &data, QString *error)
{
    // Without MFD_ALLOW_SEALING the seals below would be refused. Close-on-exec applies to this
    // descriptor only; the copy that dup2() makes on the core's stdin stays open.
    const int fd = ::memfd_create("corvane-core-config", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    qsizetype written = 0;
    // A write may take only part of the data: if 4096 of 10000 bytes go through, the next round
    // starts at 4096 and asks for 5904. With no descriptor the loop is skipped and the check below
    // reports the error.
    while (fd >= 0 && written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    // Sealing comes after writing, because F_SEAL_WRITE refuses later writes, and F_SEAL_SEAL
    // fixes the set of seals. The offset is rewound because a duplicated descriptor shares it: the
    // core would otherwise start reading at the end.
    if (fd < 0 || written != data.size()
        || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0
        || ::lseek(fd, 0, SEEK_SET) != 0) {
        *error = QStringLiteral("cannot hand the configuration to the core: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

QString portTaken(quint16 port)
{
    return QStringLiteral("port %1 is already taken by another program").arg(port);
}

} // namespace

Tunnel::Tunnel(Settings settings, QObject *parent)
    : QObject(parent), _settings(std::move(settings))
{
    _killTimer.setSingleShot(true);
    connect(&_killTimer, &QTimer::timeout, this, [this] {
        if (hasCore()) {
            qCWarning(lcTunnel) << "core" << _corePid << "ignored SIGTERM; killing it";
            signalCore(_corePid, SIGKILL);
        }
    });
    _pollTimer.setTimerType(Qt::PreciseTimer);
    connect(&_pollTimer, &QTimer::timeout, this, &Tunnel::probe);
    _outputTimer.setInterval(kOutputCheckMs);
    connect(&_outputTimer, &QTimer::timeout, this, &Tunnel::readCoreOutput);
}

Tunnel::~Tunnel()
{
    // Last resort when the event loop is gone: never leave a core or a
    // configuration behind.
    if (_core) {
        // The process signals are cut first, so the wait below cannot run onCoreFinished() and
        // emit failed() from an object being destroyed.
        _core->disconnect(this);
        signalCore(_corePid, SIGKILL);
        _core->waitForFinished(2000);
        removeConfigFile();
    }
    if (_adoptedFd >= 0)
        ::close(_adoptedFd);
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
    // The operation ends when launch() answers, not when the tunnel is up, so a stop queued next
    // can run while the core is still connecting.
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
        // Read when the operation runs, not when it was queued: a stop right behind a start sees
        // Connecting and reports true. After fail() it is false, even if the core is still ending.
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

// Serves both to finish an operation and to start the first one from idle. _busy stays true from
// taking an operation out until that operation calls back here, so each one must do so exactly
// once.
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
    // Another program on the inbound's port would answer for a core that
    // never got it: the tunnel would be reported up with nothing behind it.
    if (!listeningSockets(config.readyPort).isEmpty()) {
        const QString message = portTaken(config.readyPort);
        qCWarning(lcTunnel).noquote() << "not starting the core:" << message;
        _state = State::Disconnected;
        // The start is answered with an empty text and the reason goes out through failed()
        // instead. The next operation is only posted to the event loop by done, so failed() is
        // emitted first.
        done(QString());
        emit failed(message);
        return;
    }
    QString error;
    int configFd = -1;
    if (_settings.coreUser) {
        // The descriptor belongs to this function from here on: each later way out closes it,
        // either on an error or once the process was started.
        configFd = sealedMemoryFile(config.text, &error);
        if (configFd < 0) {
            _state = State::Disconnected;
            done(error);
            return;
        }
    } else if (!writePrivateFile(_settings.configPath, config.text, &error)) {
        _state = State::Disconnected;
        done(error);
        return;
    }
    _config = config;
    _output = CoreOutput();
    // The secrets are set on the fresh output before the core can write a line into it.
    _output.setSecrets(config.secrets);
    _outputOffset = 0;

    QStringList args = coreArguments(_settings.command, configFd >= 0 ? QStringLiteral("stdin:") : _settings.configPath);
    if (_settings.coreUser)
        args = coreLaunchArguments(args, &error);
    if (args.isEmpty()) {
        if (configFd >= 0)
            ::close(configFd);
        _state = State::Disconnected;
        done(error);
        return;
    }
    auto *process = new QProcess(this);
    // The child modifier runs after QProcess has set up the standard channels, so a configuration
    // descriptor replaces this null device there.
    process->setStandardInputFile(QProcess::nullDevice());
    // The core writes into a private file, not a pipe of the engine's: a
    // pipe would break when the engine crashes, and the core with it.
    if (!_settings.outputPath.isEmpty() && writePrivateFile(_settings.outputPath, QByteArray(), &error)) {
        process->setProcessChannelMode(QProcess::MergedChannels);
        // Append mode matters because readCoreOutput() empties the file while the core holds it
        // open: the next write then lands at the new end, not at the old offset behind a hole.
        process->setStandardOutputFile(_settings.outputPath, QIODevice::Append);
    } else {
        process->setProcessChannelMode(QProcess::SeparateChannels);
    }
    const bool outlive = _settings.coreOutlivesEngine;
    const std::optional<CoreIdentity> user = _settings.coreUser;
    const std::uint64_t caps = coreCapabilities();
    const pid_t engine = ::getpid();
    // Runs in the child between fork and exec, so all it needs is worked out beforehand and
    // captured by value.
    process->setChildProcessModifier([outlive, user, caps, configFd, engine] {
        ::setpgid(0, 0);
        // _exit() ends the child without running the exit handlers and buffer flushes it inherited
        // from the engine.
        if (configFd >= 0 && ::dup2(configFd, STDIN_FILENO) < 0)
            ::_exit(126);
        if (user)
            dropToCoreUser(*user, caps);
        if (!outlive) {
            // After the change of user, which clears it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal covers only a parent that dies after the call. If the engine ended
            // between fork and prctl(), the parent is already another process and the child ends
            // itself.
            if (::getppid() != engine)
                ::_exit(126);
            return;
        }
        // The core outlives an engine that crashes, so that the next engine
        // takes the tunnel over (adopt()) instead of dropping it. Its output
        // pipe then has no reader: ignoring SIGPIPE keeps it alive.
        ::signal(SIGPIPE, SIG_IGN);
    });
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        _output.append(process->readAllStandardOutput(), false);
    });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        _output.append(process->readAllStandardError(), true);
    });

    // Shared by the two handlers below, so done is called once for each launch; a second call
    // would advance the queue twice.
    auto answered = std::make_shared<bool>(false);
    connect(process, &QProcess::started, this, [this, process, done, answered] {
        if (*answered)
            return;
        *answered = true;
        // The PID comes first, since the record and the probe both use it, and the clock must run
        // before probe() reads it. That first probe may already find the listener, in which case
        // connected() is emitted before done is called.
        _corePid = process->processId();
        qCInfo(lcTunnel).noquote() << "core started:" << process->program() << "pid" << _corePid;
        writeCoreRecord();
        _outputTimer.start();
        _sinceStart.start();
        _pollTimer.start(_settings.pollMinMs);
        probe();
        done(QString());
    });
    connect(process, &QProcess::errorOccurred, this, [this, process, done, answered](QProcess::ProcessError err) {
        // QProcess does not emit finished() for a process that failed to start, so this handler
        // does the cleanup itself. Other errors are left to onCoreFinished().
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
    // Stays 0 until the process has started; signalCore() and killLeftovers() do nothing with it
    // in the meantime.
    _corePid = 0;
    process->start(args.constFirst(), args.mid(1));
    // The child received its own copy at the fork, so the engine's can go.
    if (configFd >= 0)
        ::close(configFd);
}

void Tunnel::terminateCore(std::function<void()> done)
{
    if (!hasCore()) {
        done();
        return;
    }
    // Several callers can wait for the same end: a stop() that arrives while fail() is ending the
    // core only adds its callback, and neither the signal nor the kill timeout is repeated.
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
    // Pipes only when there was no output file to write into.
    if (process->processChannelMode() == QProcess::SeparateChannels) {
        _output.append(process->readAllStandardOutput(), false);
        _output.append(process->readAllStandardError(), true);
    }
    // The last output has to be read before removeConfigFile() deletes the file, and before
    // failureLine() looks for the reason.
    readCoreOutput();
    _output.finish();
    _outputTimer.stop();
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
        // The list is moved out before the calls, so a waiter that calls terminateCore() again
        // adds to a fresh list and not to the one being walked. The state is left to the waiters,
        // or was already set by fail().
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
        // The core's own words explain more than a number, so the exit code is used only when no
        // failure line was found.
        message = _output.failureLine();
        if (message.isEmpty())
            message = QStringLiteral("core exited with code %1").arg(exitCode);
    }
    // Redacted before it reaches either the log or the listeners of failed().
    message = redact(message, _config.secrets);
    qCWarning(lcTunnel).noquote() << "core" << pid << "ended:" << message;
    _state = State::Disconnected;
    emit failed(message);
}

void Tunnel::probe()
{
    if (!hasCore() || _stopping || _state != State::Connecting || _corePid <= 0)
        return;
    if (_sinceStart.elapsed() > _settings.readyTimeoutMs) {
        readCoreOutput();
        QString message = redact(_output.failureLine(), _config.secrets);
        if (message.isEmpty()) {
            message = QStringLiteral("core did not accept connections on %1:%2 within %3 ms")
                          .arg(_config.readyHost).arg(_config.readyPort).arg(_settings.readyTimeoutMs);
        }
        fail(message);
        return;
    }
    // Up only when the listener on the inbound's port belongs to the core's
    // own process group; a listener of anyone else means the port is taken.
    if (_settings.coreUser) {
        // Only cores of this engine run as that user.
        const QList<quint32> owners = listeningOwners(_config.readyPort);
        // Three outcomes: the core user among the owners means ready, only other owners mean the
        // port is taken, and no owner at all means the wait goes on.
        if (owners.contains(_settings.coreUser->uid)) {
            ready();
            return;
        }
        if (!owners.isEmpty()) {
            fail(portTaken(_config.readyPort));
            return;
        }
    }
    // With a core user the owners were already checked above, so the list is left empty and
    // control falls through to the next interval.
    const QList<quint64> sockets = _settings.coreUser ? QList<quint64>() : listeningSockets(_config.readyPort);
    if (!sockets.isEmpty()) {
        for (quint64 inode : sockets) {
            if (groupHoldsSocket(_corePid, inode)) {
                ready();
                return;
            }
        }
        fail(portTaken(_config.readyPort));
        return;
    }
    // Each probe costs tens of microseconds; the waiting costs at most 2 %.
    const int next = int(std::clamp<qint64>(_sinceStart.elapsed() / 50, _settings.pollMinMs, _settings.pollMaxMs));
    // 2 % of the time waited, within the limits: by default 30 ms gives 0, raised to 1 ms; 600 ms
    // gives 12 ms; from 2500 ms on it stays at 50 ms. Setting the interval restarts a running
    // timer, so an unchanged value is left alone.
    if (_pollTimer.interval() != next)
        _pollTimer.setInterval(next);
}

void Tunnel::ready()
{
    _pollTimer.stop();
    _state = State::Connected;
    qCInfo(lcTunnel) << "core" << _corePid << "accepts connections after" << _sinceStart.elapsed() << "ms";
    emit connected();
}

void Tunnel::fail(const QString &message)
{
    qCWarning(lcTunnel).noquote() << "core" << _corePid << "failed:" << message;
    _state = State::Disconnected;
    stopProbing();
    emit failed(message);
    // Ending the core sets _stopping, so onCoreFinished() takes the quiet path and failed() is not
    // emitted a second time for the same core.
    terminateCore([] {});
}

void Tunnel::stopProbing()
{
    _pollTimer.stop();
}

bool Tunnel::adopt()
{
    QFile file(_settings.recordPath);
    if (_settings.recordPath.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    // Text that is not a JSON object gives an empty record, whose defaults (PID 0, port 0) are
    // turned down by the range check below.
    const QJsonObject record = QJsonDocument::fromJson(file.read(4096)).object();
    file.close();
    const qint64 pid = record.value(QStringLiteral("pid")).toInteger(0);
    const qint64 started = record.value(QStringLiteral("started")).toInteger(-1);
    const int port = record.value(QStringLiteral("port")).toInt(0);
    const QString host = record.value(QStringLiteral("host")).toString();
    auto giveUp = [this](const QString &why) {
        qCInfo(lcTunnel).noquote() << "no tunnel to take over:" << why;
        removeConfigFile();
        return false;
    };
    if (pid <= 0 || port <= 0 || port > 65535)
        return giveUp(QStringLiteral("the record of the last core is damaged"));
    // A PID alone may have been given to another process since; together with the start time it
    // names the recorded core.
    if (processStartTime(pid) != started)
        return giveUp(QStringLiteral("the last core (pid %1) has ended").arg(pid));
    // This core is not a child of the engine, so QProcess cannot report its end. A pidfd becomes
    // readable when the process exits.
    const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd < 0)
        return giveUp(QStringLiteral("cannot watch pid %1").arg(pid));
    bool listening = false;
    for (quint64 inode : listeningSockets(quint16(port)))
        listening = listening || groupHoldsSocket(pid, inode);
    // The start time is compared again now that the pidfd is open: the PID could have changed
    // hands between the first check and the open. A match here means the descriptor refers to the
    // recorded core.
    if (!listening || processStartTime(pid) != started) {
        ::close(fd);
        // A core that does not serve its inbound is no tunnel: end it.
        if (processStartTime(pid) == started)
            signalCore(pid, SIGKILL);
        return giveUp(QStringLiteral("the last core (pid %1) does not accept connections").arg(pid));
    }
    _adoptedFd = fd;
    _corePid = pid;
    _config = CoreConfig();
    _config.readyHost = host;
    _config.readyPort = quint16(port);
    _state = State::Connected;
    // Reading starts at the present end of the file, so what the core wrote under the earlier
    // engine is skipped.
    _outputOffset = QFileInfo(_settings.outputPath).size();
    _outputTimer.start();
    _adoptedWatch = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(_adoptedWatch, &QSocketNotifier::activated, this, &Tunnel::onAdoptedFinished);
    qCInfo(lcTunnel) << "took over the running core" << pid << "on port" << port;
    return true;
}

void Tunnel::onAdoptedFinished()
{
    // A pidfd stays readable once the process has ended, so the notifier would keep firing; it is
    // switched off before its descriptor is closed.
    _adoptedWatch->setEnabled(false);
    _adoptedWatch->deleteLater();
    _adoptedWatch = nullptr;
    ::close(_adoptedFd);
    _adoptedFd = -1;
    _killTimer.stop();
    _outputTimer.stop();
    // Needs the PID, so it comes before _corePid is cleared.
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
    qCWarning(lcTunnel) << "core" << pid << "ended";
    _state = State::Disconnected;
    // The exit status of a process that is not a child cannot be collected, hence the general
    // message.
    emit failed(QStringLiteral("the tunnel core ended"));
}

void Tunnel::writeCoreRecord()
{
    if (_settings.recordPath.isEmpty())
        return;
    // adopt() reads these same four keys; the start time is what lets it tell this core from a
    // later process with the same PID.
    const QJsonObject record{{QStringLiteral("pid"), _corePid},
                             {QStringLiteral("started"), processStartTime(_corePid)},
                             {QStringLiteral("host"), _config.readyHost},
                             {QStringLiteral("port"), int(_config.readyPort)}};
    QString error;
    // A failed write costs only the takeover by a later engine; the tunnel itself goes on.
    if (!writePrivateFile(_settings.recordPath, QJsonDocument(record).toJson(QJsonDocument::Compact), &error))
        qCWarning(lcTunnel).noquote() << "the running core cannot be taken over after a crash:" << error;
}

void Tunnel::readCoreOutput()
{
    QFile file(_settings.outputPath);
    // Write access is needed for emptying the file further down.
    if (_settings.outputPath.isEmpty() || !file.exists() || !file.open(QIODevice::ReadWrite))
        return;
    // A file shorter than the offset was emptied or replaced since the last read, so reading
    // begins again at its start.
    if (file.size() < _outputOffset)
        _outputOffset = 0;
    // Only the tail can explain a failure; older lines are skipped.
    _outputOffset = std::max(_outputOffset, file.size() - kOutputTail);
    file.seek(_outputOffset);
    const QByteArray data = file.read(kOutputTail);
    _outputOffset += data.size();
    _output.append(data, true);
    // The core appends, so emptying the file keeps it small for a long session.
    if (_outputOffset > kOutputTail) {
        // With a tail of 65536 bytes, a file of 200000 read from offset 0 is entered at 134464,
        // read to 200000 and then emptied. One of 10000 bytes is read and kept, and the next read
        // continues at 10000.
        file.resize(0);
        _outputOffset = 0;
    }
}

void Tunnel::removeConfigFile()
{
    if (!_settings.outputPath.isEmpty())
        QFile::remove(_settings.outputPath);
    if (!_settings.recordPath.isEmpty())
        QFile::remove(_settings.recordPath);
    // With a core user no configuration file is written, so a missing one is normal; only a file
    // that exists and cannot be removed is worth a warning.
    if (QFile::exists(_settings.configPath) && !QFile::remove(_settings.configPath))
        qCWarning(lcTunnel) << "cannot remove the core configuration file" << _settings.configPath;
}

} // namespace corvane::engine
