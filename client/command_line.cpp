/*
 * Turns the program's arguments into a CommandLine and runs the commands that need no window.
 * parse() classifies and checks the words without acting on them; runCommand() acts on the
 * resulting kind, prints, and gives the exit status. A status request asks the engine first and a
 * running client second, and merges both answers into one JSON report, printed as it is or through
 * statusLine(). Connect and disconnect go to the running client through SingleInstance, and
 * connect starts a client in the tray when none replies. Results go to stdout and complaints to
 * stderr, so a script can tell them apart.
 */
#include "command_line.h"

#include "core/platform/app_links.h"
#include "core/platform/failure.h"
#include "core/platform/package_info.h"
#include "core/platform/settings.h"
#include "core/platform/tunnel_channel.h"
#include "core/services/diagnostics.h"
#include "core/storage/secure_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <cstdio>

namespace corvane {

namespace {

// Bounds each call on its own, not the whole command: hello, status and the client's reply may
// take up to 3 s each, about 9 s together.
constexpr int kStatusReplyMs = 3000;
// A connect waits for the engine to report the tunnel; the client gives up first.
constexpr int kConnectReplyMs = 75000;
constexpr int kClientStartMs = 20000;

void out(const QString &text)
{
    std::fputs(qPrintable(text + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

void err(const QString &text)
{
    std::fputs(qPrintable(QStringLiteral("corvane: ") + text + QLatin1Char('\n')), stderr);
    std::fflush(stderr);
}

bool isOption(const QString &a) { return a.startsWith(QLatin1Char('-')); }

// Options of the window that take a value (Qt's own included).
bool takesValue(const QString &a)
{
    // Matched as whole words, so only the form with the value as a separate argument is known
    // here. An option missing from this list would leave its value behind as a positional word,
    // and parse() would take that for the command.
    static const QStringList withValue{
        QStringLiteral("--config"), QStringLiteral("--automation"), QStringLiteral("-qwindowgeometry"),
        QStringLiteral("-platform"), QStringLiteral("-style"), QStringLiteral("-qwindowtitle"),
        QStringLiteral("-display"), QStringLiteral("-qwindowicon"),
    };
    return withValue.contains(a);
}

} // namespace

CommandLine CommandLine::parse(const QStringList &args)
{
    CommandLine c;
    QStringList positional;
    QStringList options;
    // Starts at 1 because the first argument is the program itself.
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        // Must come before the takesValue() test, which also knows --config but drops the value.
        // Here the pair is kept in passOn, so that a client started by connect reads the same
        // settings.
        if (a == QLatin1String("--config") && i + 1 < args.size()) {
            c.passOn << a << args.at(i + 1);
            ++i;
            continue;
        }
        // The value is skipped with its option: in "-platform offscreen status" the word
        // "offscreen" is dropped and "status" stays the first positional.
        if (takesValue(a)) {
            ++i;
            continue;
        }
        if (isOption(a))
            options << a;
        else
            positional << a;
    }
    // Links (corvane:…, https://…) open in the window.
    const QStringList links = AppLinks::linksInArguments(args);
    // Links are taken out before the command is picked; otherwise a link would be reported as an
    // unknown command.
    for (const QString &l : links)
        positional.removeOne(l);

    // Help and version are decided before any check, so they win over unknown options and surplus
    // words. With both given, help wins.
    if (options.contains(QLatin1String("--help")) || options.contains(QLatin1String("-h"))
        || positional.value(0) == QLatin1String("help")) {
        c.kind = Kind::Help;
        return c;
    }
    if (options.contains(QLatin1String("--version")) || options.contains(QLatin1String("-v"))) {
        c.kind = Kind::Version;
        return c;
    }
    // Returns before the options are checked: without a command even an unknown option leads to
    // Kind::Window and is not reported here.
    if (positional.isEmpty())
        return c;

    const QString command = positional.takeFirst();
    // Works on c by reference and returns a copy of it, so fields filled earlier, such as passOn,
    // stay in the result.
    auto usage = [&c](QString error) {
        c.kind = Kind::Usage;
        c.error = std::move(error);
        return c;
    };
    const QStringList known{QStringLiteral("--json")};
    // Window and Qt options are tolerated next to a command and have no effect on it; anything
    // else outside the known list is a usage error. The text is cut to 40 characters to keep the
    // message short.
    for (const QString &o : options) {
        if (o == QLatin1String("--minimized") || o.startsWith(QLatin1String("-q")) || o == QLatin1String("-reverse"))
            continue;
        if (!known.contains(o))
            return usage(QStringLiteral("unknown option %1").arg(o.left(40)));
    }
    // Checked before the command itself is recognised, so a misspelt command with --json gets this
    // message and not "unknown command".
    if (options.contains(QLatin1String("--json")) && command != QLatin1String("status"))
        return usage(QStringLiteral("--json belongs to status"));
    c.json = options.contains(QLatin1String("--json"));

    if (command == QLatin1String("status") || command == QLatin1String("connect")
        || command == QLatin1String("disconnect")) {
        if (!positional.isEmpty())
            return usage(QStringLiteral("%1 takes no arguments").arg(command));
        c.kind = command == QLatin1String("status")    ? Kind::Status
                 : command == QLatin1String("connect") ? Kind::Connect
                                                       : Kind::Disconnect;
        return c;
    }
    if (command == QLatin1String("diagnostics")) {
        if (positional.size() != 1)
            return usage(QStringLiteral("diagnostics needs one FILE"));
        c.kind = Kind::Diagnostics;
        c.file = positional.first();
        return c;
    }
    return usage(QStringLiteral("unknown command \"%1\"").arg(command.left(40)));
}

QString CommandLine::help()
{
    return QStringLiteral(
        "Usage: corvane [--minimized] [--config FILE] [LINK]\n"
        "       corvane COMMAND [--config FILE]\n"
        "\n"
        "Without a command the window opens (or the running one comes forward).\n"
        "  --minimized        start in the tray without a window (when a tray exists)\n"
        "  --config FILE      settings as a JSON object; CORVANE_* variables win\n"
        "\n"
        "Commands:\n"
        "  status [--json]    the tunnel's state in one line; --json for scripts.\n"
        "                     Asks the engine; needs no window and no running client.\n"
        "  connect            connects the running client, as its big button does;\n"
        "                     starts a client in the tray when none runs\n"
        "  disconnect         disconnects the running client\n"
        "  diagnostics FILE   writes a support archive (.tar.gz) with recent logs,\n"
        "                     versions and settings; secrets are left out\n"
        "  --help             this text\n"
        "  --version          the client's version\n"
        "\n"
        "Exit status: 0 done, 1 failed, 2 wrong usage.\n");
}

QString statusLine(const QJsonObject &report)
{
    // A report without a status counts as disconnected. The place is added only when connected:
    // city "Oslo" and country "Norway" give "connected: Oslo, Norway", and with the city empty
    // "connected: Norway".
    QString line = report.value(QStringLiteral("status")).toString(QStringLiteral("disconnected"));
    const QJsonObject server = report.value(QStringLiteral("server")).toObject();
    if (line == QLatin1String("connected") && !server.isEmpty()) {
        QStringList where;
        for (const char *key : {"city", "country"}) {
            const QString v = server.value(QLatin1String(key)).toString();
            if (!v.isEmpty())
                where << v;
        }
        // The server's name is a fallback, used only if both city and country are empty.
        if (where.isEmpty() && !server.value(QStringLiteral("name")).toString().isEmpty())
            where << server.value(QStringLiteral("name")).toString();
        if (!where.isEmpty())
            line += QStringLiteral(": ") + where.join(QStringLiteral(", "));
    }
    if (report.value(QStringLiteral("blocked")).toBool())
        line += QStringLiteral(" (kill switch blocks traffic)");
    // The key must be present and false. A client's reply may be passed here too, and one without
    // the key must not claim that the engine is down.
    if (report.contains(QStringLiteral("engineRunning")) && !report.value(QStringLiteral("engineRunning")).toBool())
        line += QStringLiteral(" (engine not running)");
    return line;
}

namespace {

// Brace lists of QStringLiteral inside coroutines trip g++ 12; these build them outside.
QJsonObject emptyReport()
{
    // The answer for the case that neither engine nor client replies. statusReport() overwrites
    // what it learns, so these keys are in every report, with server null until a connected client
    // names one.
    return {{QStringLiteral("status"), QStringLiteral("disconnected")},
            {QStringLiteral("engineRunning"), false},
            {QStringLiteral("clientRunning"), false},
            {QStringLiteral("server"), QJsonValue()}};
}

QJsonObject helloArgs()
{
    return {{QStringLiteral("protocol"), EngineChannel::kProtocolVersion}, {QStringLiteral("client"), QStringLiteral("corvane")}};
}

// Takes the settings by reference across suspensions, so the caller must keep them alive until the
// task ends; runCommand() does so by holding its own copy while it awaits.
QCoro::Task<QJsonObject> statusReport(const AppSettings &settings)
{
    QJsonObject report = emptyReport();
    EngineChannel engine(settings.resolvedEngineSocket(), settings.engineProgram);
    // Asking must not start anything.
    engine.setAutoStart(false);
    engine.setCallTimeout(std::chrono::milliseconds(kStatusReplyMs));
    try {
        // Both calls must succeed before the report is touched. If either throws a Failure, the
        // defaults stay and the engine is reported as not running.
        const QJsonValue hello = co_await engine.invoke(QStringLiteral("hello"), helloArgs());
        const QJsonValue status = co_await engine.invoke(QStringLiteral("status"));
        report.insert(QStringLiteral("engineRunning"), true);
        if (status.isString())
            report.insert(QStringLiteral("status"), status.toString());
        const QJsonObject h = hello.toObject();
        report.insert(QStringLiteral("mode"), h.value(QStringLiteral("mode")).toString(QStringLiteral("user")));
        if (h.contains(QStringLiteral("killSwitch")))
            report.insert(QStringLiteral("killSwitch"), h.value(QStringLiteral("killSwitch")));
    } catch (const Failure &) {
        // No engine: nothing runs a tunnel.
    }
    // The engine's "blocked" is split in two: the status becomes "disconnected" and a separate
    // flag is set, which statusLine() shows as "disconnected (kill switch blocks traffic)".
    if (report.value(QStringLiteral("status")).toString() == QLatin1String("blocked")) {
        report.insert(QStringLiteral("status"), QStringLiteral("disconnected"));
        report.insert(QStringLiteral("blocked"), true);
    }

    // A running client knows the server and the steps between the engine's states.
    if (const auto client = SingleInstance::sendCommand(SingleInstance::defaultSocketPath(), QStringLiteral("status"),
                                                        kStatusReplyMs);
        client && client->value(QStringLiteral("ok")).toBool()) {
        // Reached only for a reply with "ok" true; a client that answers with an error is reported
        // as not running.
        report.insert(QStringLiteral("clientRunning"), true);
        report.insert(QStringLiteral("signedIn"), client->value(QStringLiteral("signedIn")).toBool());
        const QString clientStatus = client->value(QStringLiteral("status")).toString();
        // Only the two transitional states override the engine's word. For example, engine
        // "disconnected" and client "connecting" give "connecting", while a client's "connected"
        // does not replace the engine's "disconnected".
        if (clientStatus == QLatin1String("connecting") || clientStatus == QLatin1String("disconnecting"))
            report.insert(QStringLiteral("status"), clientStatus);
        // Tests the merged status, so a server is never attached to a report that says connecting
        // or disconnected.
        if (report.value(QStringLiteral("status")).toString() == QLatin1String("connected"))
            report.insert(QStringLiteral("server"), client->value(QStringLiteral("server")));
    }
    co_return report;
}

// Starts a client in the tray and waits until it listens for commands.
bool startClient(const QStringList &passOn)
{
    QStringList args{QStringLiteral("--minimized")};
    args << passOn;
    // Not on this command's output: a script reading it to the end
    // (out=$(corvane connect)) would wait for as long as the client runs.
    // The client's messages go to its log file.
    QProcess client;
    client.setProgram(QCoreApplication::applicationFilePath());
    client.setArguments(args);
    client.setStandardInputFile(QProcess::nullDevice());
    client.setStandardOutputFile(QProcess::nullDevice());
    client.setStandardErrorFile(QProcess::nullDevice());
    // Detached, so the client lives on after this command exits.
    if (!client.startDetached()) {
        err(QStringLiteral("could not start the client"));
        return false;
    }
    QElapsedTimer t;
    t.start();
    // Any reply ends the wait, even one without "ok", since it shows that the client listens. The
    // time is checked only before each probe, so the last probe can run past the 20 s. The loop
    // blocks this thread, and no events are handled meanwhile.
    while (t.elapsed() < kClientStartMs) {
        if (SingleInstance::sendCommand(SingleInstance::defaultSocketPath(), QStringLiteral("status"), kStatusReplyMs))
            return true;
        QThread::msleep(200);
    }
    err(QStringLiteral("the client started but does not answer"));
    return false;
}

int reportCommandReply(const std::optional<QJsonObject> &reply)
{
    // Three outcomes: no reply and a refusal both give ExitFailure, the refusal with the client's
    // own error text if it has one; success prints the state the client replied with.
    if (!reply) {
        err(QStringLiteral("the client did not answer"));
        return ExitFailure;
    }
    if (!reply->value(QStringLiteral("ok")).toBool()) {
        err(reply->value(QStringLiteral("error")).toString(QStringLiteral("the command failed")));
        return ExitFailure;
    }
    out(statusLine(*reply));
    return ExitOk;
}

} // namespace

// Both parameters are taken by value: they live in the coroutine's frame and outlast the caller's
// variables while the command is suspended.
QCoro::Task<int> runCommand(CommandLine command, AppSettings settings)
{
    const QString socket = SingleInstance::defaultSocketPath();
    switch (command.kind) {
    case CommandLine::Kind::Window:
    case CommandLine::Kind::Usage:
        err(command.error + QStringLiteral(" (see corvane --help)"));
        co_return ExitUsage;
    case CommandLine::Kind::Help:
        // Written without out(), because the help text already ends with a newline.
        std::fputs(qPrintable(CommandLine::help()), stdout);
        co_return ExitOk;
    case CommandLine::Kind::Version:
        out(QStringLiteral("corvane %1 (build %2, Qt %3)")
                .arg(PackageInfo::version())
                .arg(PackageInfo::buildNumber())
                .arg(QString::fromLatin1(qVersion())));
        co_return ExitOk;
    case CommandLine::Kind::Status: {
        const QJsonObject report = co_await statusReport(settings);
        // Compact JSON keeps the report on one line. The exit status is 0 even when disconnected
        // or without an engine, so scripts must read the output to learn the state.
        out(command.json ? QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Compact)) : statusLine(report));
        co_return ExitOk;
    }
    case CommandLine::Kind::Connect: {
        auto reply = SingleInstance::sendCommand(socket, QStringLiteral("connect"), kConnectReplyMs);
        // No reply is taken to mean that no client runs. One is started and the command is sent
        // once more; if that gets no reply either, reportCommandReply() turns it into a failure.
        if (!reply) {
            if (!startClient(command.passOn))
                co_return ExitFailure;
            reply = SingleInstance::sendCommand(socket, QStringLiteral("connect"), kConnectReplyMs);
        }
        co_return reportCommandReply(reply);
    }
    case CommandLine::Kind::Disconnect: {
        const auto reply = SingleInstance::sendCommand(socket, QStringLiteral("disconnect"), kConnectReplyMs);
        // Unlike connect, this starts nothing, since a fresh client would have no connection to
        // end. The check comes first to give a clearer message than reportCommandReply() would.
        if (!reply) {
            err(QStringLiteral("no client is running"));
            co_return ExitFailure;
        }
        co_return reportCommandReply(reply);
    }
    case CommandLine::Kind::Diagnostics: {
        // A relative FILE is resolved against the directory the command was called from; an
        // absolute one is kept.
        const QString path = QDir::current().absoluteFilePath(command.file);
        KeychainSecureStore keyring(settings.keyringService);
        // The account's secrets are read first because gather() takes them as input.
        const QStringList secrets = co_await Diagnostics::accountSecrets(&keyring);
        const QString error = co_await Diagnostics::write(path, co_await Diagnostics::gather(settings, secrets));
        // An empty text from write() means success; the full path is then printed so that a script
        // can pick it up.
        if (!error.isEmpty()) {
            err(error);
            co_return ExitFailure;
        }
        out(path);
        co_return ExitOk;
    }
    }
    co_return ExitFailure;
}

} // namespace corvane
