#pragma once

#include <QString>
#include <QStringList>

namespace corvane::engine {

struct EngineOptions {
    QString socketPath;
    QStringList coreCommand;  // program and arguments, "{config}" not yet replaced
    bool tv = false;
    // System service: machine-wide socket, any local user may connect
    // (checked per request), the whole machine's traffic goes through the core.
    bool system = false;
    bool allowLan = true;  // system mode: the local network stays outside the tunnel
    bool desktopProxy = true;  // per-user mode: point the desktop's proxy settings at the tunnel
    QString coreUser = QStringLiteral("corvane-core");  // system mode: who the core runs as
    QString controlGroup = QStringLiteral("corvane");   // system mode: its members may control the tunnel
    QString cgroupRoot;  // system mode: where user.slice is; empty: the cgroup2 mount
    int readyTimeoutMs = 10000;
    int stopTimeoutMs = 3000;
    // Removes every rule and route a system engine put in the kernel, then
    // exits: for the package's removal, with or without a running service.
    bool release = false;
};

// Exit codes shared by main() and the tests.
// ExitCannotListen is one the service manager restarts on.
enum ExitCode { ExitOk = 0, ExitUsage = 2, ExitAlreadyRunning = 3, ExitCannotListen = 4 };

// Reads the command line and the CORVANE_* environment. On failure returns
// false with a message for the user in *error.
bool parseOptions(const QStringList &arguments, EngineOptions *options, QString *error, bool *helpShown);

// Splits a command line the way a POSIX shell would, without running one:
// whitespace separates words, '…' is literal, "…" allows \" \\ \$ \` escapes,
// a backslash outside quotes escapes the next character.
QStringList splitCommandLine(const QString &command, QString *error);

// The core's program and arguments with "{config}" replaced by the file path;
// a command without the placeholder gets "-config FILE" appended.
QStringList coreArguments(const QStringList &command, const QString &configPath);

} // namespace corvane::engine
