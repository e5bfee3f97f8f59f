#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;

namespace corvane {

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

    Registry *m_registry;
    std::unique_ptr<Router> m_router;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    bool m_started = false;
};

} // namespace corvane
