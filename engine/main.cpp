// corvane-engine: the per-user tunnel engine. It serves the client's channel
// "com.corvane/vpn" on a local socket and runs the tunnel core process.

#include "app_scopes.h"
#include "engine_log.h"
#include "engine_options.h"
#include "desktop_proxy.h"
#include "engine_server.h"
#include "net_guard.h"
#include "runtime_folder.h"
#include "signal_watcher.h"
#include "system_guard.h"
#include "tunnel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>

using namespace corvane::engine;

namespace {

int fatal(const QString &message, int code)
{
    std::fprintf(stderr, "corvane-engine: %s\n", qPrintable(message));
    return code;
}

// The core configuration lives beside the socket: "engine.sock" -> "engine.core.json",
// and the record of the running core in "engine.core.pid".
QString configPathFor(const QString &socketPath, const QString &suffix = QStringLiteral(".core.json"))
{
    const QFileInfo info(socketPath);
    return info.absoluteDir().filePath(info.completeBaseName() + suffix);
}

} // namespace

int main(int argc, char *argv[])
{
    // A client that went away must not kill the engine with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    qSetMessagePattern(QStringLiteral("corvane-engine: %{if-warning}warning: %{endif}%{if-critical}error: %{endif}%{message}"));
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("corvane.engine.*.info=true"));

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvane-engine"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));

    EngineOptions options;
    QString error;
    bool helpShown = false;
    if (!parseOptions(QCoreApplication::arguments(), &options, &error, &helpShown))
        return fatal(error + QStringLiteral(" (see --help)"), ExitUsage);
    if (helpShown)
        return ExitOk;
    if (options.release) {
        // Whatever state an engine left, and whether or not one runs.
        NetGuard().releaseAll();
        return ExitOk;
    }

    const QString folder = QFileInfo(options.socketPath).absolutePath();
    if (!(options.system ? ensureSharedFolder(folder, &error) : ensurePrivateFolder(folder, &error)))
        return fatal(error, ExitUsage);

    InstanceLock lock;
    switch (lock.acquire(options.socketPath + QStringLiteral(".lock"), &error)) {
    case InstanceLock::Result::Acquired:
        break;
    case InstanceLock::Result::Busy:
        return fatal(QStringLiteral("another corvane-engine is already serving %1").arg(options.socketPath),
                     ExitAlreadyRunning);
    case InstanceLock::Result::Failed:
        return fatal(error, ExitUsage);
    }

    // Only the engine that serves the socket writes its log there.
    installEngineLog(configPathFor(options.socketPath, QStringLiteral(".log")));

    SignalWatcher watcher;
    if (!watcher.install(&error))
        return fatal(error, ExitUsage);

    Tunnel::Settings settings;
    settings.command = options.coreCommand;
    settings.configPath = configPathFor(options.socketPath);
    settings.recordPath = configPathFor(options.socketPath, QStringLiteral(".core.pid"));
    settings.outputPath = configPathFor(options.socketPath, QStringLiteral(".core.log"));
    settings.readyTimeoutMs = options.readyTimeoutMs;
    settings.stopTimeoutMs = options.stopTimeoutMs;
    settings.coreOutlivesEngine = !options.system;
    if (options.system) {
        // Never root: a configuration is data from a caller, and the core
        // that runs it holds nothing but the network rights it needs.
        settings.coreUser = resolveCoreUser(options.coreUser, &error);
        if (!settings.coreUser)
            return fatal(error, ExitUsage);
    }
    Tunnel tunnel(settings);
    // A core left by an engine that crashed keeps the tunnel; take it back.
    if (settings.coreOutlivesEngine)
        tunnel.adopt();
    EngineServer server(options, &tunnel);
    std::unique_ptr<NetGuard> net;
    std::unique_ptr<SystemGuard> guard;
    std::unique_ptr<AppScopeWatcher> scopes;
    if (options.system) {
        net = std::make_unique<NetGuard>();
        guard = std::make_unique<SystemGuard>(net.get(), options.allowLan);
        // Excluding applications needs cgroup v2 where nft resolves it and a
        // kernel that matches a socket's cgroup.
        const auto layout = CgroupLayout::find(options.cgroupRoot);
        if (layout && kernelMatchesCgroupV2()) {
            scopes = std::make_unique<AppScopeWatcher>(*layout);
            guard->setScopeWatcher(scopes.get());
        } else {
            qInfo("applications cannot be excluded here: %s",
                  layout ? "the kernel is older than 5.13" : "no cgroup v2 under /sys/fs/cgroup");
        }
        guard->setExclusionsRecord(configPathFor(options.socketPath, QStringLiteral(".exclusions.json")));
        guard->recover();
        server.setSystemGuard(guard.get());
    }
    std::unique_ptr<DesktopProxy> proxy;
    if (options.desktopProxy) {
        QString state = qEnvironmentVariable("XDG_STATE_HOME");
        if (state.isEmpty())
            state = QDir::homePath() + QStringLiteral("/.local/state");
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        proxy = std::make_unique<DesktopProxy>(state + QStringLiteral("/corvane/proxy-restore.json"),
                                               config + QStringLiteral("/kioslaverc"));
        // Values an engine that crashed left pointing at a dead tunnel; a
        // tunnel taken over still serves them.
        if (tunnel.state() != Tunnel::State::Connected) {
            proxy->restore();
            proxy->waitUntilStored();
        }
        server.setDesktopProxy(proxy.get());
    }
    if (!server.listen(&error)) {
        // A kill switch kept from the last engine would block the machine
        // with no engine to lift it; the next try may listen again.
        if (guard && guard->killSwitchLoaded()) {
            guard->stopped();
            return fatal(error + QStringLiteral(" (the kill switch was lifted)"), ExitCannotListen);
        }
        return fatal(error, ExitUsage);
    }

    std::printf("corvane-engine: listening on %s\n", qPrintable(options.socketPath));
    std::fflush(stdout);

    bool shuttingDown = false;
    QObject::connect(&watcher, &SignalWatcher::terminationRequested, &app, [&](int sig) {
        if (shuttingDown)
            return;
        shuttingDown = true;
        const bool restarting = sig == SIGUSR1;
        qInfo("signal %d: %s", sig, restarting ? "restarting, a kill switch stays" : "shutting down");
        server.shutdown([] { QCoreApplication::exit(ExitOk); }, restarting);
    });

    return app.exec();
}
