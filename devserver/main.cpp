// corvane-devserver: the local development service (backend API, support chat,
// version service, web pages, mail outbox, dev controls, loopback VPN servers).
#include "app.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &c, 1);
}

bool readPort(const QCommandLineParser &parser, const QString &name, quint16 *out, bool allowZero)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const uint v = parser.value(name).toUInt(&ok);
    if (!ok || v > 65535 || (!allowZero && v == 0)) {
        std::fprintf(stderr, "corvane-devserver: --%s needs a port number\n", qPrintable(name));
        return false;
    }
    *out = quint16(v);
    return true;
}

bool readSeconds(const QCommandLineParser &parser, const QString &name, int *out)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int v = parser.value(name).toInt(&ok);
    if (!ok || v < 1 || v > 30 * 86400) {
        std::fprintf(stderr, "corvane-devserver: --%s needs a number of seconds\n", qPrintable(name));
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvane-devserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Corvane development service (on 127.0.0.1 unless --listen says otherwise)"));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("listen"), QStringLiteral("Address of the API, the web pages and the VPN servers, named in configurations (default 127.0.0.1)."), QStringLiteral("ADDR")},
        {QStringLiteral("port"), QStringLiteral("API port (0 picks a free one; default 8080)."), QStringLiteral("N")},
        {QStringLiteral("web-port"), QStringLiteral("Separate port for the web pages and the support chat (0 picks a free one)."), QStringLiteral("M")},
        {QStringLiteral("memory"), QStringLiteral("Keep all state in memory (the default).")},
        {QStringLiteral("data"), QStringLiteral("Keep state in DIR/devserver.sqlite."), QStringLiteral("DIR")},
        {QStringLiteral("socks-port"), QStringLiteral("SOCKS inbound port put into configurations (default 10808)."), QStringLiteral("N")},
        {QStringLiteral("http-port"), QStringLiteral("HTTP inbound port put into configurations (default 10809)."), QStringLiteral("N")},
        {QStringLiteral("no-vpn-servers"), QStringLiteral("Do not start loopback VPN servers.")},
        {QStringLiteral("v2ray"), QStringLiteral("Program of the loopback VPN servers (default: v2ray on PATH)."), QStringLiteral("PATH")},
        {QStringLiteral("qr-ttl"), QStringLiteral("Validity of QR sign-in sessions (default 120)."), QStringLiteral("SECONDS")},
        {QStringLiteral("invite-ttl"), QStringLiteral("Validity of invitation links (default 300)."), QStringLiteral("SECONDS")},
        {QStringLiteral("code-ttl"), QStringLiteral("Validity of one-time e-mail codes (default 600)."), QStringLiteral("SECONDS")},
        {QStringLiteral("log-requests"), QStringLiteral("Log every request (method, path, status) on stderr.")},
        {QStringLiteral("downloads"), QStringLiteral("Serve the installers found in DIR under /downloads/ (others are stand-ins)."), QStringLiteral("DIR")},
    });
    parser.process(app);

    devserver::Options options;
    if (!readPort(parser, QStringLiteral("port"), &options.port, true)
        || !readPort(parser, QStringLiteral("web-port"), &options.webPort, true)
        || !readPort(parser, QStringLiteral("socks-port"), &options.socksPort, false)
        || !readPort(parser, QStringLiteral("http-port"), &options.httpPort, false)
        || !readSeconds(parser, QStringLiteral("qr-ttl"), &options.qrTtl)
        || !readSeconds(parser, QStringLiteral("invite-ttl"), &options.inviteTtl)
        || !readSeconds(parser, QStringLiteral("code-ttl"), &options.codeTtl))
        return 2;
    if (parser.isSet(QStringLiteral("memory")) && parser.isSet(QStringLiteral("data"))) {
        std::fprintf(stderr, "corvane-devserver: give either --memory or --data, not both\n");
        return 2;
    }
    if (parser.isSet(QStringLiteral("listen"))) {
        // An address, never a name, and one a configuration can point at.
        QHostAddress address;
        const QString text = parser.value(QStringLiteral("listen")).trimmed();
        if (!address.setAddress(text) || address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6) || address.isMulticast()
            || (address.protocol() != QAbstractSocket::IPv4Protocol && address.protocol() != QAbstractSocket::IPv6Protocol)) {
            std::fprintf(stderr, "corvane-devserver: --listen expects one unicast IP address, got \"%s\"\n", qPrintable(text));
            return 2;
        }
        options.listen = address;
    }
    options.separateWeb = parser.isSet(QStringLiteral("web-port"));
    options.dataDir = parser.value(QStringLiteral("data"));
    options.vpnServers = !parser.isSet(QStringLiteral("no-vpn-servers"));
    options.v2ray = parser.value(QStringLiteral("v2ray"));
    options.logRequests = parser.isSet(QStringLiteral("log-requests"));
    options.downloadsDir = parser.value(QStringLiteral("downloads"));

    // SIGTERM and SIGINT end the event loop so that the VPN listeners are stopped.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("corvane-devserver: socketpair");
        return 1;
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] {
        char c;
        [[maybe_unused]] const auto n = ::read(signalPipe[0], &c, 1);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    devserver::App server(options);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "corvane-devserver: %s\n", qPrintable(error));
        return 1;
    }
    // Scripts wait for the "listening" line; the web address comes first.
    if (options.separateWeb)
        std::printf("corvane-devserver: web pages on %s\n", qPrintable(server.webBase()));
    std::printf("corvane-devserver: listening on %s\n", qPrintable(server.apiBase()));
    std::fflush(stdout);
    const int result = app.exec();
    server.shutdown();
    return result;
}
