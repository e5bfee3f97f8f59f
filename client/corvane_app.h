#pragma once

#include "core/platform/bounded_network.h"
#include "core/services/deep_link_service.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;

namespace corvane {

class AppLinks;
class DesktopNotifications;
class DesktopNotifier;
class Registry;
class Router;
class SystemTray;

// The root of the client: the router, the QML engine with the main window,
// and the start-up sequence that brings the session and the tunnel state back.
class CorvaneApp : public QObject {
    Q_OBJECT
public:
    explicit CorvaneApp(Registry *registry, QObject *parent = nullptr);
    ~CorvaneApp() override;

    // Loads the main window. False (with the reason logged) when QML fails.
    bool load();
    QQuickWindow *window() const;
    QQmlApplicationEngine *engine() const { return m_engine.get(); }
    Registry *registry() const { return m_registry; }
    // The process's router (made on first use).
    Router *router();

    // The links the client was started with and those later starts hand over.
    AppLinks *appLinks() const { return m_appLinks.get(); }
    DeepLinkService *deepLinkService() const { return _deepLinkService.get(); }

    // The start-up sequence; runs once.
    void initState();

    // Asks the engine whether a tunnel is still up from an earlier run.
    // Never fails.
    QCoro::Task<> _syncVpnStatus();

    // Starts without showing the window (when a tray can bring it back).
    void setStartMinimized(bool on) { m_startMinimized = on; }

    // The tray, desktop notices, the start-up options; after load().
    void setupDesktop();
    SystemTray *tray() const { return m_tray.get(); }
    DesktopNotifier *notifier() const { return m_notifier.get(); }
    // Writes a support archive to `path`; false with the reason logged.
    QCoro::Task<bool> saveDiagnostics(QString path);
    // The preference "connect_on_start": connect once the session is back.
    static inline const QString kConnectOnStartKey = QStringLiteral("connect_on_start");

    // A command of the command line handed over by a later start: "status",
    // "connect", "disconnect" or "show". The reply has "ok" and, on failure,
    // "error"; otherwise the state as statusReport() gives it.
    QCoro::Task<QJsonObject> handleCommand(QString command);
    QJsonObject statusReport();
    // Limits of the command waits; tests shorten them.
    void setCommandLimits(std::chrono::milliseconds startup, std::chrono::milliseconds connect)
    {
        m_startupLimit = startup;
        m_connectLimit = connect;
    }

    // What the automation port reports as "state".
    QJsonObject automationState();

signals:
    void startupFinished();
    // The engine reports a tunnel that is already up.
    void engineReportsConnected();

private:
    QCoro::Task<> restoreSession();
    QCoro::Task<bool> waitForStartup();
    void showWindow();
    bool hasTray() const;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void askDiagnosticsFile();
    DeepLinkService::Deps deepLinkDeps();

    Registry *m_registry;
    std::unique_ptr<Router> m_router;
    // Before the engine, so it outlives it.
    BoundedNetworkFactory m_networkFactory;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    std::unique_ptr<AppLinks> m_appLinks;
    std::unique_ptr<DeepLinkService> _deepLinkService;
    std::unique_ptr<DesktopNotifications> m_notifications;
    std::unique_ptr<DesktopNotifier> m_notifier;
    std::unique_ptr<SystemTray> m_tray;
    bool m_started = false;
    bool m_startupDone = false;
    bool m_startMinimized = false;
    bool m_controlsWarm = false;
    std::chrono::milliseconds m_startupLimit{20000};
    std::chrono::milliseconds m_connectLimit{60000};
};

} // namespace corvane
