#pragma once

// Starts the project's own programs (devserver, engine, client) for tests and
// waits for the line each prints when it is ready.

#include <csignal>
#include <sys/prctl.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace corvane::testing {

// CTest names the folders in the environment; nothing of the checkout's
// location is compiled in, so every worktree shares one compiler cache.
// Run by hand, a test finds the programs beside its own folder (build/tests
// next to build/bin).
inline QString binDir()
{
    const QString dir = qEnvironmentVariable("CORVANE_BIN_DIR");
    return dir.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../bin") : dir;
}

inline bool haveProgram(const QString &name)
{
    return !QStandardPaths::findExecutable(name).isEmpty();
}

// A child process that is killed when the object goes away.
class ServiceProcess {
public:
    ServiceProcess() = default;
    ServiceProcess(const ServiceProcess &) = delete;
    ~ServiceProcess() { stop(); }

    // Starts `program` (a name in the build's bin folder or a path) and waits up
    // to `timeoutMs` for a stdout line matching `readyPattern`; its first capture
    // group is returned (or the whole line). Empty on failure.
    QString start(const QString &program, const QStringList &args, const QString &readyPattern,
                  int timeoutMs = 20000, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(env);
        m_process->setProcessChannelMode(QProcess::SeparateChannels);
        m_process->setReadChannel(QProcess::StandardOutput);
        // A test that crashes takes its services with it, instead of leaving
        // them holding ports and inherited descriptors.
        m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        const QString path = program.contains(QLatin1Char('/')) ? program : binDir() + QLatin1Char('/') + program;
        m_process->start(path, args);
        if (!m_process->waitForStarted(5000))
            return {};
        const QRegularExpression re(readyPattern);
        QElapsedTimer t;
        t.start();
        QByteArray buffer;
        while (t.elapsed() < timeoutMs) {
            if (!m_process->canReadLine())
                m_process->waitForReadyRead(100);
            while (m_process->canReadLine()) {
                const QString line = QString::fromUtf8(m_process->readLine()).trimmed();
                m_output << line;
                const auto m = re.match(line);
                if (m.hasMatch())
                    return m.lastCapturedIndex() >= 1 ? m.captured(1) : line;
            }
            if (m_process->state() == QProcess::NotRunning)
                break;
        }
        qWarning() << "process" << path << "did not get ready; stderr:" << m_process->readAllStandardError();
        return {};
    }

    void stop()
    {
        if (!m_process)
            return;
        if (m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(5000)) {
                m_process->kill();
                m_process->waitForFinished(2000);
            }
        }
        m_process.reset();
    }

    QProcess *process() const { return m_process.get(); }
    const QStringList &output() const { return m_output; }

private:
    std::unique_ptr<QProcess> m_process;
    QStringList m_output;
};

// The development service on a free loopback port, state in memory.
class DevServer {
public:
    bool start(const QStringList &extraArgs = {})
    {
        QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--memory")};
        args << extraArgs;
        m_base = m_process.start(QStringLiteral("corvane-devserver"), args,
                                 QStringLiteral("^corvane-devserver: listening on (http://127\\.0\\.0\\.1:\\d+)"));
        return !m_base.isEmpty();
    }
    void stop() { m_process.stop(); }
    QString base() const { return m_base; }              // http://127.0.0.1:PORT
    QString apiBase() const { return m_base + QStringLiteral("/api"); }
    ServiceProcess &process() { return m_process; }

private:
    ServiceProcess m_process;
    QString m_base;
};

// The tunnel engine on a private socket.
class Engine {
public:
    bool start(const QString &socketPath, const QStringList &extraArgs = {})
    {
        QStringList args{QStringLiteral("--socket"), socketPath};
        args << extraArgs;
        m_socket = m_process.start(QStringLiteral("corvane-engine"), args,
                                   QStringLiteral("^corvane-engine: listening on (.+)$"));
        return !m_socket.isEmpty();
    }
    void stop() { m_process.stop(); }
    QString socket() const { return m_socket; }
    ServiceProcess &process() { return m_process; }

private:
    ServiceProcess m_process;
    QString m_socket;
};

} // namespace corvane::testing
