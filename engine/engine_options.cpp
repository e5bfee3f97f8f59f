/*
 * Turns the command line and the environment into the engine's options, and the core command into
 * a list of arguments. parseOptions() first deals with the requests that end early (help, version,
 * release), then fills in the rest. For the socket and the core command, the command line comes
 * before the environment, and a built-in default comes last. splitCommandLine() cuts the command
 * into words, and coreArguments() puts the configuration's path into them. When parseOptions()
 * returns false, *error says why and the options may be partly filled.
 */
#include "engine_options.h"

#include <QCommandLineParser>
#include <QDir>

#include <cstdio>

namespace corvane::engine {

namespace {

const QString kConfigPlaceholder = QStringLiteral("{config}");
const QString kDefaultCoreCommand = QStringLiteral("v2ray -config {config}");

bool parseMillis(const QString &text, const QString &name, int *out, QString *error)
{
    // Zero and negative numbers are refused like text that isn't a whole number. On failure *out
    // keeps its earlier value.
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value <= 0 || value > 3600 * 1000) {
        *error = QStringLiteral("%1 expects milliseconds between 1 and 3600000, got \"%2\"").arg(name, text);
        return false;
    }
    *out = value;
    return true;
}

const QString kSystemSocket = QStringLiteral("/run/corvane/engine.sock");

QString defaultSocketPath()
{
    // Only the session's own runtime folder: a made-up folder under /tmp is
    // one other users can see and race for.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The empty result makes parseOptions() fail with a hint to name the socket.
    if (runtime.isEmpty())
        return QString();
    return QDir(runtime).filePath(QStringLiteral("corvane/engine.sock"));
}

} // namespace

bool parseOptions(const QStringList &arguments, EngineOptions *options, QString *error, bool *helpShown)
{
    *helpShown = false;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Corvane VPN tunnel engine: runs the tunnel core for the client."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Show the version."));
    const QCommandLineOption socket(QStringLiteral("socket"),
        QStringLiteral("Local socket to serve (default $CORVANE_ENGINE_SOCKET, else $XDG_RUNTIME_DIR/corvane/engine.sock)."),
        QStringLiteral("path"));
    const QCommandLineOption core(QStringLiteral("core-command"),
        QStringLiteral("Tunnel core command; {config} is the configuration file (default $CORVANE_CORE_COMMAND, else \"%1\").")
            .arg(kDefaultCoreCommand),
        QStringLiteral("command"));
    const QCommandLineOption tv(QStringLiteral("tv"), QStringLiteral("Report a television device (isTv answers true)."));
    const QCommandLineOption ready(QStringLiteral("ready-timeout"),
        QStringLiteral("How long the core may take to accept connections (default 10000)."), QStringLiteral("ms"));
    const QCommandLineOption stop(QStringLiteral("stop-timeout"),
        QStringLiteral("How long a stopping core may take before it is killed (default 3000)."), QStringLiteral("ms"));
    const QCommandLineOption foreground(QStringLiteral("foreground"),
        QStringLiteral("Stay in the foreground (the default; the engine never daemonises)."));
    const QCommandLineOption system(QStringLiteral("system"),
        QStringLiteral("Run as the system service: socket %1 open to every local user, the whole machine's traffic "
                       "through the tunnel, an enforced kill switch (needs CAP_NET_ADMIN).").arg(kSystemSocket));
    const QCommandLineOption noLan(QStringLiteral("no-local-network"),
        QStringLiteral("System mode: send the local network (private and link-local ranges, DHCP) through the tunnel too."));
    const QCommandLineOption noProxy(QStringLiteral("no-system-proxy"),
        QStringLiteral("Per-user mode: leave the desktop's proxy settings alone (also CORVANE_SYSTEM_PROXY=off)."));
    const QCommandLineOption coreUser(QStringLiteral("core-user"),
        QStringLiteral("System mode: the user the tunnel core runs as, a name or a uid (default corvane-core)."),
        QStringLiteral("user"));
    const QCommandLineOption group(QStringLiteral("control-group"),
        QStringLiteral("System mode: members of this group may control the tunnel (default corvane)."),
        QStringLiteral("group"));
    const QCommandLineOption cgroupRoot(QStringLiteral("cgroup-root"),
        QStringLiteral("System mode: the folder of the cgroup v2 tree that holds user.slice (default: where cgroup2 "
                       "is mounted under /sys/fs/cgroup)."),
        QStringLiteral("folder"));
    const QCommandLineOption release(QStringLiteral("release"),
        QStringLiteral("Remove every firewall rule and route the system engine added, even with no engine running, "
                       "then exit (needs CAP_NET_ADMIN)."));
    parser.addOptions({help, version, socket, core, tv, ready, stop, foreground, system, noLan, noProxy, coreUser, group,
                       cgroupRoot, release});

    // parse() hands errors back, where process() would print them and exit by itself. It expects
    // the program's name as the first element of arguments.
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().constFirst());
        return false;
    }
    // Help wins over version, and both over release. They return true with *helpShown set and the
    // options untouched, so a caller has to look at that flag before using them.
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        *helpShown = true;
        return true;
    }
    if (parser.isSet(version)) {
        std::printf("corvane-engine %s\n", CORVANE_VERSION);
        *helpShown = true;
        return true;
    }

    // Needs no socket, no session and no core.
    if (parser.isSet(release)) {
        // Returning here leaves the socket path and the core command as they were, and a missing
        // XDG_RUNTIME_DIR can't get in the way.
        options->release = true;
        return true;
    }
    options->tv = parser.isSet(tv);
    options->system = parser.isSet(system);
    options->allowLan = !parser.isSet(noLan);
    // Any one of three things turns this off: system mode, the option, or the variable set to
    // "off" in any letter case. Another value, such as "0" or "no", leaves it on.
    options->desktopProxy = !options->system && !parser.isSet(noProxy)
                            && qEnvironmentVariable("CORVANE_SYSTEM_PROXY").toLower() != u"off";
    // An option that wasn't given must not be assigned: value() would return an empty string and
    // overwrite what the options already hold.
    if (parser.isSet(coreUser))
        options->coreUser = parser.value(coreUser);
    if (parser.isSet(cgroupRoot))
        options->cgroupRoot = parser.value(cgroupRoot);
    if (parser.isSet(group))
        options->controlGroup = parser.value(group);
    if (parser.isSet(ready) && !parseMillis(parser.value(ready), QStringLiteral("--ready-timeout"), &options->readyTimeoutMs, error))
        return false;
    if (parser.isSet(stop) && !parseMillis(parser.value(stop), QStringLiteral("--stop-timeout"), &options->stopTimeoutMs, error))
        return false;

    // An empty value counts as not given, so --socket= falls through to CORVANE_ENGINE_SOCKET and
    // then to the default for the mode.
    QString socketPath = parser.value(socket);
    if (socketPath.isEmpty())
        socketPath = qEnvironmentVariable("CORVANE_ENGINE_SOCKET");
    if (socketPath.isEmpty())
        socketPath = options->system ? kSystemSocket : defaultSocketPath();
    if (socketPath.isEmpty()) {
        *error = QStringLiteral("XDG_RUNTIME_DIR is not set; give the socket with --socket or CORVANE_ENGINE_SOCKET");
        return false;
    }
    // A relative path is taken from the current folder: run/../e.sock, given in /srv, becomes
    // /srv/e.sock.
    options->socketPath = QDir::cleanPath(QDir::current().absoluteFilePath(socketPath));

    QString command = parser.value(core);
    if (command.isEmpty())
        command = qEnvironmentVariable("CORVANE_CORE_COMMAND");
    // A command of nothing but spaces gets the default too. Given with --core-command it isn't
    // empty, so the variable is not consulted first.
    if (command.trimmed().isEmpty())
        command = kDefaultCoreCommand;
    // An empty list can mean a failure or an empty command, so the error text tells them apart.
    QString splitError;
    options->coreCommand = splitCommandLine(command, &splitError);
    if (!splitError.isEmpty()) {
        *error = QStringLiteral("core command: %1").arg(splitError);
        return false;
    }
    // A quoted empty word, as in '' -config x, gets through the splitter but names no program.
    if (options->coreCommand.isEmpty() || options->coreCommand.constFirst().isEmpty()) {
        *error = QStringLiteral("core command is empty");
        return false;
    }
    return true;
}

QStringList splitCommandLine(const QString &command, QString *error)
{
    // Quotes work much as in a shell, but nothing is expanded, so $HOME stays as written. inWord
    // is kept apart from word so that '' yields an empty argument while a run of spaces yields
    // none. Pieces that touch are joined: a'b c'd is the single word ab cd.
    QStringList words;
    QString word;
    bool inWord = false;
    enum { Plain, Single, Double } quote = Plain;
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command.at(i);
        switch (quote) {
        case Single:
            if (c == u'\'')
                quote = Plain;
            else
                word += c;
            break;
        case Double:
            // Within double quotes a backslash escapes just the four characters listed below.
            // Before another one it is kept, so "a\b" stays a\b.
            if (c == u'"') {
                quote = Plain;
            } else if (c == u'\\' && i + 1 < command.size()
                       && QStringView(u"\"\\$`").contains(command.at(i + 1))) {
                word += command.at(++i);
            } else {
                word += c;
            }
            break;
        case Plain:
            if (c.isSpace()) {
                if (inWord)
                    words << word;
                word.clear();
                inWord = false;
            } else if (c == u'\'') {
                quote = Single;
                inWord = true;
            } else if (c == u'"') {
                quote = Double;
                inWord = true;
            } else if (c == u'\\') {
                if (i + 1 < command.size())
                    word += command.at(++i);
                inWord = true;
            } else {
                word += c;
                inWord = true;
            }
            break;
        }
    }
    if (quote != Plain) {
        *error = QStringLiteral("unterminated quote in \"%1\"").arg(command);
        return {};
    }
    if (inWord)
        words << word;
    return words;
}

QStringList coreArguments(const QStringList &command, const QString &configPath)
{
    // The path goes in after splitting, so one with spaces stays a single argument. The
    // placeholder may be part of a word: --config={config} with /run/c.json gives
    // --config=/run/c.json.
    QStringList out;
    bool placed = false;
    for (const QString &word : command) {
        if (word.contains(kConfigPlaceholder)) {
            placed = true;
            out << QString(word).replace(kConfigPlaceholder, configPath);
        } else {
            out << word;
        }
    }
    // A command without the placeholder gets the path at its end: v2ray becomes v2ray -config
    // /run/c.json.
    if (!placed)
        out << QStringLiteral("-config") << configPath;
    return out;
}

} // namespace corvane::engine
