#include "corvane_app.h"

#include "core/platform/async.h"
#include "core/platform/tunnel_channel.h"
#include "core/services/registry.h"

#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

Q_LOGGING_CATEGORY(lcApp, "corvane.app")

namespace corvane {

CorvaneApp::CorvaneApp(Registry *registry, QObject *parent) : QObject(parent), m_registry(registry) {}

CorvaneApp::~CorvaneApp() = default;

bool CorvaneApp::load()
{
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_registry->attachTo(m_engine.get());
    bool failed = false;
    connect(m_engine.get(), &QQmlApplicationEngine::objectCreationFailed, this, [&failed] { failed = true; });
    m_engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Main.qml")));
    if (failed || m_engine->rootObjects().isEmpty()) {
        qCCritical(lcApp) << "the main window could not be created";
        return false;
    }
    return true;
}

QQuickWindow *CorvaneApp::window() const
{
    if (!m_engine || m_engine->rootObjects().isEmpty())
        return nullptr;
    return qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
}

void CorvaneApp::initState()
{
    if (m_started)
        return;
    m_started = true;
    // The session restore runs right after the current step, ahead of other work.
    QTimer::singleShot(0, this, [this] { restoreSession(); });
}

QCoro::Task<> CorvaneApp::restoreSession()
{
    QPointer<CorvaneApp> self(this);
    co_await _syncVpnStatus();
    if (self)
        emit startupFinished();
}

QCoro::Task<> CorvaneApp::_syncVpnStatus()
{
    QPointer<CorvaneApp> self(this);
    try {
        const QJsonValue status = co_await m_registry->tunnelChannel()->invoke(QStringLiteral("status"));
        if (self && status.isString() && status.toString() == QLatin1String("connected"))
            emit engineReportsConnected();
    } catch (...) {
        // No engine or a failing one: the controller keeps its initial state.
    }
}

} // namespace corvane
