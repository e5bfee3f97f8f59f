#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace corvane {

struct AppSettings;

// Exit statuses of the command line.
enum CommandExit { ExitOk = 0, ExitFailure = 1, ExitUsage = 2 };

// What `corvane ARGS` asks for: the window (Kind::Window) or one of the
// commands that run without it.
struct CommandLine {
    enum class Kind { Window, Help, Version, Status, Connect, Disconnect, Diagnostics, Usage };
    Kind kind = Kind::Window;
    bool json = false;       // status --json
    QString file;            // diagnostics FILE
    QString error;           // Kind::Usage: what is wrong
    QStringList passOn;      // options a client started by `connect` gets too (--config FILE)

    static CommandLine parse(const QStringList &args);
    static QString help();
};

// The one line `corvane status` prints for a report of statusReport().
QString statusLine(const QJsonObject &report);

// Runs a command (not Kind::Window) and gives its exit status; prints to
// stdout and stderr. Needs a running event loop.
QCoro::Task<int> runCommand(CommandLine command, AppSettings settings);

} // namespace corvane
