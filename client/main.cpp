#ifdef CORVANE_AUTOMATION
#include "automation/automation_server.h"
#endif
#include "command_line.h"
#include "core/platform/app_links.h"
#include "core/platform/failure.h"
#include "core/platform/log_file.h"
#include "core/platform/package_info.h"
#include "core/platform/settings.h"
#include "core/utils/client_font.h"
#include "core/services/registry.h"
#include "corvane_app.h"
#include "router.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QApplication>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(CorvanePlugin)

using namespace corvane;

namespace {

// The commands that need no window run in a plain core application, so they
// work without a display.
int runWithoutWindow(int argc, char *argv[], const CommandLine &command)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Corvane"));
    QCoreApplication::setOrganizationName(QStringLiteral("Corvane"));
    QCoreApplication::setApplicationVersion(PackageInfo::version());
    AppSettings settings;
    if (command.kind != CommandLine::Kind::Help && command.kind != CommandLine::Kind::Version
        && command.kind != CommandLine::Kind::Usage) {
        try {
            settings = AppSettings::load(QCoreApplication::arguments());
        } catch (const Failure &f) {
            std::fprintf(stderr, "corvane: %s\n", qPrintable(f.message()));
            return ExitUsage;
        }
    }
    int status = ExitFailure;
    QTimer::singleShot(0, &app, [&] {
        [](CommandLine c, AppSettings s, int *status) -> QCoro::Task<> {
            *status = co_await runCommand(std::move(c), std::move(s));
            QCoreApplication::exit(*status);
        }(command, settings, &status);
    });
    app.exec();
    return status;
}

QStringList rawArguments(int argc, char *argv[])
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return args;
}

} // namespace

int main(int argc, char *argv[])
{
    const CommandLine command = CommandLine::parse(rawArguments(argc, argv));
    if (command.kind != CommandLine::Kind::Window)
        return runWithoutWindow(argc, argv, command);

    // Edge-to-edge, transparent system bars and the orientation request have
    // no meaning for a desktop window; the window simply owns its whole area.
    // The client's log on disk, for the diagnostics archive.
    // Never freed: Qt may still log while the process's statics go away.
    RotatingLog::installMessageHandler(new RotatingLog(RotatingLog::folder() + QStringLiteral("/client.log")));
    // Widgets only for the tray's menu and the save dialog.
    QApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Corvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Corvane"));
    QGuiApplication::setOrganizationName(QStringLiteral("Corvane"));
    QGuiApplication::setApplicationVersion(PackageInfo::version());
    QGuiApplication::setDesktopFileName(QStringLiteral("corvane"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    useClientFont();

    const QStringList args = QGuiApplication::arguments();
    AppSettings settings;
    try {
        settings = AppSettings::load(args);
    } catch (const Failure &f) {
        std::fprintf(stderr, "corvane: %s\n", qPrintable(f.message()));
        return 2;
    }
    int automationPort = -1;
    if (const int i = args.indexOf(QStringLiteral("--automation")); i >= 0) {
#ifndef CORVANE_AUTOMATION
        std::fprintf(stderr, "corvane: this build has no automation port\n");
        return 2;
#endif
        bool ok = false;
        automationPort = i + 1 < args.size() ? args.at(i + 1).toInt(&ok) : -1;
        if (!ok || automationPort < 0 || automationPort > 65535) {
            std::fprintf(stderr, "corvane: --automation needs a port number\n");
            return 2;
        }
    }

    Registry registry(settings);
    CorvaneApp root(&registry);
    // A link opened while the client runs starts a second process
    // (the desktop entry's %u); it hands the link over and ends here.
    const QStringList links = AppLinks::linksInArguments(args);
    SingleInstance instance;
    instance.setCommandHandler([&root](QString name) { return root.handleCommand(std::move(name)); });
    if (instance.claim(links, root.appLinks()) == SingleInstance::Outcome::HandedOver)
        return 0;
    if (!links.isEmpty())
        root.appLinks()->setInitialLink(QUrl(links.constFirst(), QUrl::StrictMode));
    root.setStartMinimized(args.contains(QStringLiteral("--minimized")));
    if (!root.load())
        return 1;

#ifdef CORVANE_AUTOMATION
    std::unique_ptr<AutomationServer> automation;
    if (automationPort >= 0) {
        AutomationServer::Hooks hooks;
        hooks.location = [&root] { return root.router()->location(); };
        hooks.go = [&root](const QString &location) { root.router()->go(location); };
        hooks.state = [&root] { return root.automationState(); };
        automation = std::make_unique<AutomationServer>(root.window(), hooks);
        // With a token set, a connection must name it before anything else;
        // the variable goes so that programs started from here never see it.
        if (qEnvironmentVariableIsSet("CORVANE_AUTOMATION_TOKEN")) {
            automation->setToken(qEnvironmentVariable("CORVANE_AUTOMATION_TOKEN"));
            qunsetenv("CORVANE_AUTOMATION_TOKEN");
        }
        if (!automation->listen(static_cast<quint16>(automationPort)))
            return 1;
        std::printf("corvane: automation on 127.0.0.1:%u\n", automation->port());
        std::fflush(stdout);
    }
#endif

    // The splash's first frame needs neither the icon fonts, nor the window
    // icon, nor the start-up work (links, television detection, the session
    // restore), so they follow it; a window that is not shown at once waits a
    // second at most.
    auto started = std::make_shared<bool>(false);
    auto startUp = [&root, started] {
        if (*started)
            return;
        *started = true;
        // Read as the PNG it is: a reader left to guess asks every image
        // format plugin first, which loads all ten of them (0.8 MB resident).
        QImageReader iconReader(QStringLiteral(":/assets/icon.png"), "png");
        iconReader.setAutoDetectImageFormat(false);
        QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(iconReader.read())));
        for (const char *font : {":/fonts/material-icons.ttf", ":/fonts/material-icons-outlined.ttf"})
            QFontDatabase::addApplicationFont(QString::fromLatin1(font));
        root.setupDesktop();
        root.initState();
    };
    QObject::connect(root.window(), &QQuickWindow::frameSwapped, &root, startUp, Qt::QueuedConnection);
    QTimer::singleShot(1000, &root, startUp);
    return QGuiApplication::exec();
}
