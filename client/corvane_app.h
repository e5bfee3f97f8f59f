#pragma once

#include "core/platform/bounded_network.h"
#include "core/services/deep_link_service.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;

namespace corvane {

class AppLinks;
class Registry;
class Router;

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

    // What the automation port reports as "state".
    QJsonObject automationState();

signals:
    void startupFinished();
    // The engine reports a tunnel that is already up.
    void engineReportsConnected();

private:
    QCoro::Task<> restoreSession();
    DeepLinkService::Deps deepLinkDeps();

    Registry *m_registry;
    std::unique_ptr<Router> m_router;
    // Before the engine, so it outlives it.
    BoundedNetworkFactory m_networkFactory;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    std::unique_ptr<AppLinks> m_appLinks;
    std::unique_ptr<DeepLinkService> _deepLinkService;
    bool m_started = false;
};

} // namespace corvane
