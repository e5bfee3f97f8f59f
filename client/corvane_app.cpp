#include "corvane_app.h"

#include "core/platform/app_links.h"
#include "core/platform/async.h"
#include "core/platform/bounded_network.h"
#include "core/platform/tunnel_channel.h"
#include "core/services/auth_service.h"
#include "core/services/deep_link_service.h"
#include "core/services/registry.h"
#include "core/services/ping_service.h"
#include "core/services/state_controller.h"
#include "core/services/vpn_service.h"
#include "core/services/tv.h"
#include "features/settings/settings_presets.h"
#include "router.h"

#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

Q_LOGGING_CATEGORY(lcApp, "corvane.app")

namespace corvane {

CorvaneApp::CorvaneApp(Registry *registry, QObject *parent)
    : QObject(parent), m_registry(registry), m_appLinks(std::make_unique<AppLinks>())
{
    // A later start without a link brings the running window forward.
    connect(m_appLinks.get(), &AppLinks::activationRequested, this, [this] {
        if (QQuickWindow *w = window()) {
            w->show();
            w->raise();
            w->requestActivate();
        }
    });
}

CorvaneApp::~CorvaneApp()
{
    // Pages go before the objects they bind to.
    m_engine.reset();
}

Router *CorvaneApp::router()
{
    if (!m_router) {
        AuthNotifier *auth = m_registry->authProvider();
        BoolState *gate = m_registry->splashGateProvider();
        Router::Session session{[auth] { return auth->isLoading(); }, [auth] { return auth->isSignedIn(); },
                                [gate] { return gate->value(); }};
        m_router = std::make_unique<Router>(session);
        // Every change of the session or of the splash gate runs the redirect again.
        connect(auth, &AuthNotifier::changed, m_router.get(), &Router::refresh);
        connect(gate, &BoolState::valueChanged, m_router.get(), &Router::refresh);
    }
    return m_router.get();
}

bool CorvaneApp::load()
{
    m_engine = std::make_unique<QQmlApplicationEngine>();
    // Qt 6.4 does not look for modules in the resources' QML folder by itself;
    // without it "import Corvane" finds the C++ types but none of the QML ones.
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Pictures the QML loads from the network are bounded like every request.
    m_engine->setNetworkAccessManagerFactory(&m_networkFactory);
    m_registry->attachTo(m_engine.get());
    router()->attachTo(m_engine.get());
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
    // App links first: a link handed over during start-up waits for the
    // session and the window by itself.
    Q_ASSERT(!_deepLinkService);
    _deepLinkService = std::make_unique<DeepLinkService>(deepLinkDeps(), m_appLinks.get(), m_registry->settings().appStoreHost);
    _deepLinkService->init();
    // Television detection runs beside the first frames; screens re-render
    // when the flag turns true.
    fireAndForget(detectTvAndSetOrientation(*m_registry));
    initAutoMode(*m_registry);
    // The preset exclusion catalogue lives with the settings screen; core gets it from here.
    m_registry->setPresetCatalogue(presetGroups());
    // The session restore runs right after the current step, ahead of other work.
    QTimer::singleShot(0, this, [this] { restoreSession(); });
}

DeepLinkService::Deps CorvaneApp::deepLinkDeps()
{
    AuthNotifier *auth = m_registry->authProvider();
    VpnNotifier *vpn = m_registry->vpnProvider();
    DeepLinkService::Deps deps;
    deps.isLoading = [auth] { return auth->isLoading(); };
    deps.isSignedIn = [auth] { return auth->isSignedIn(); };
    deps.loginWithToken = [auth](QString token) { return auth->loginWithToken(std::move(token)); };
    deps.refreshProfile = [auth] { return auth->refreshProfile(); };
    deps.hasTelegram = [auth] {
        const auto &user = auth->state().user();
        return user && !user->telegramId.isEmpty();
    };
    deps.go = [this](const QString &location) { router()->go(location); };
    deps.connectFromControlCenter = [vpn] { return vpn->connectFromControlCenter(); };
    deps.context = [this]() -> QObject * { return window(); };
    deps.showSuccess = [this](const QString &text) {
        if (QQuickWindow *w = window())
            QMetaObject::invokeMethod(w, "showSuccess", Q_ARG(QVariant, text));
    };
    deps.confirm = [this](QString title, QString text, QString confirmText) -> QCoro::Task<bool> {
        QPointer<QQuickWindow> w(window());
        if (!w)
            co_return false;
        auto answered = std::make_shared<AsyncLatch>();
        connect(w.data(), SIGNAL(linkPromptAnswered()), answered.get(), SIGNAL(fired()));
        QMetaObject::invokeMethod(w.data(), "askConfirm", Q_ARG(QVariant, title), Q_ARG(QVariant, text),
                                  Q_ARG(QVariant, confirmText));
        co_await qCoro(answered.get(), &AsyncLatch::fired);
        co_return w && w->property("linkPromptAccepted").toBool();
    };
    return deps;
}

QCoro::Task<> CorvaneApp::restoreSession()
{
    QPointer<CorvaneApp> self(this);
    co_await m_registry->authProvider()->restoreSession();
    if (!self)
        co_return;
    co_await _syncVpnStatus();
    if (self)
        emit startupFinished();
}

QCoro::Task<> CorvaneApp::_syncVpnStatus()
{
    QPointer<CorvaneApp> self(this);
    try {
        const QJsonValue status = co_await m_registry->tunnelChannel()->invoke(QStringLiteral("status"));
        if (self && status.isString() && status.toString() == QLatin1String("connected")) {
            emit engineReportsConnected();
            fireAndForget(m_registry->vpnProvider()->markConnectedFromBackground());
        } else if (self && status.toString() == QLatin1String("blocked")) {
            m_registry->vpnProvider()->markBlocked();
        }
    } catch (...) {
        // No engine or a failing one: the controller keeps its initial state.
    }
}

QJsonObject CorvaneApp::automationState()
{
    AuthNotifier *auth = m_registry->authProvider();
    const QJsonValue error = auth->state().error() ? QJsonValue(*auth->state().error()) : QJsonValue();
    QJsonObject authState{{QStringLiteral("signedIn"), auth->isSignedIn()},
                          {QStringLiteral("email"), auth->isSignedIn() ? QJsonValue(auth->email()) : QJsonValue()},
                          {QStringLiteral("planName"), auth->state().subscription() ? QJsonValue(auth->planName()) : QJsonValue()},
                          {QStringLiteral("isLoading"), auth->isLoading()},
                          {QStringLiteral("error"), error}};
    VpnNotifier *vpnNotifier = m_registry->vpnProvider();
    QJsonObject vpn{{QStringLiteral("status"), vpnNotifier->statusName()},
                    {QStringLiteral("server"), vpnNotifier->hasServer() ? QJsonValue(vpnNotifier->serverId()) : QJsonValue()},
                    {QStringLiteral("error"), vpnNotifier->error().isEmpty() ? QJsonValue() : QJsonValue(vpnNotifier->error())}};
    return {{QStringLiteral("auth"), authState},
            {QStringLiteral("vpn"), vpn},
            {QStringLiteral("latencies"), QJsonObject::fromVariantMap(m_registry->pingProvider()->latencies())},
            {QStringLiteral("isTv"), m_registry->isTvProvider()->value()},
            {QStringLiteral("autoMode"), m_registry->autoModeProvider()->value()},
            {QStringLiteral("engine"), m_registry->tunnelChannel()->engineCaps().toJson()}};
}

} // namespace corvane
