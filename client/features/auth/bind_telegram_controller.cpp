#include "bind_telegram_controller.h"

#include "core/api/api_client.h"
#include "core/platform/browser_launcher.h"
#include "core/platform/failure.h"
#include "core/platform/settings.h"
#include "core/services/registry.h"

#include <QLoggingCategory>
#include <QQmlEngine>
#include <QUrl>

Q_LOGGING_CATEGORY(lcBindTelegram, "corvane.bind_telegram")

namespace corvane {

namespace {
const QString kNoBrowser = QStringLiteral("Не удалось открыть браузер");

// As a URI component: the unreserved characters and ! * ' ( ) stay, the rest
// (the space included) becomes %XX.
QString component(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value, QByteArrayLiteral("!*'()")));
}

// The backend's callback at the root of the API's host: the API's scheme
// (https in production, http only for the loopback development service),
// host and port, then "/auth/callback".
QString callbackAddress(const AppSettings &settings)
{
    const QUrl api(settings.apiBase);
    QUrl callback;
    callback.setScheme(api.scheme() == QLatin1String("http") ? QStringLiteral("http") : QStringLiteral("https"));
    callback.setHost(api.host());
    callback.setPort(api.port());
    callback.setPath(QStringLiteral("/auth/callback"));
    return callback.toString(QUrl::FullyEncoded);
}
} // namespace

QString telegramAuthorizationUrl(const AppSettings &settings, const QString &state, bool withLang)
{
    QString url = settings.telegramAuthEndpoint + QStringLiteral("?client_id=") + component(settings.telegramClientId)
        + QStringLiteral("&redirect_uri=") + component(callbackAddress(settings))
        + QStringLiteral("&response_type=code&scope=") + component(QStringLiteral("openid profile"));
    if (withLang)
        url += QStringLiteral("&lang=ru");
    return url + QStringLiteral("&state=") + component(state);
}

QCoro::Task<bool> startTelegramBinding(Registry *registry, bool withLang)
{
    QPointer<Registry> r(registry);
    if (!r)
        throw PlainFailure(QStringLiteral("no registry"));
    const QString state = co_await r->apiClient()->getTelegramBindToken();
    if (!r)
        co_return false;
    // The state is a one-time secret: the address is never logged.
    const QString url = telegramAuthorizationUrl(r->settings(), state, withLang);
    co_return r->browserLauncher()->open(url);
}

BindTelegramController::BindTelegramController(QObject *parent) : QObject(parent) {}

void BindTelegramController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
}

void BindTelegramController::set(bool loading, const QString &error)
{
    if (loading == m_loading && error == m_error)
        return;
    m_loading = loading;
    m_error = error;
    emit changed();
}

void BindTelegramController::shown()
{
    if (m_started)
        return;
    m_started = true;
    _initAndLaunch();
}

void BindTelegramController::retry()
{
    m_started = true;
    _initAndLaunch();
}

QCoro::Task<> BindTelegramController::_initAndLaunch()
{
    QPointer<BindTelegramController> self(this);
    const quint64 generation = ++m_generation;
    set(true, QString());
    QString failure;
    try {
        if (!m_registry)
            throw PlainFailure(QStringLiteral("no registry"));
        const QString state = co_await m_registry->apiClient()->getTelegramBindToken();
        if (!self || generation != m_generation)
            co_return;
        co_await _launchOAuth(state);
    } catch (const std::exception &e) {
        failure = failureText(e);
    }
    if (!self || generation != m_generation || failure.isEmpty())
        co_return;
    qCInfo(lcBindTelegram).noquote() << "binding not started:" << failure;
    set(false, QStringLiteral("Ошибка: ") + failure);
}

QCoro::Task<> BindTelegramController::_launchOAuth(QString state)
{
    set(true, QString());
    if (!m_registry)
        throw PlainFailure(QStringLiteral("no registry"));
    const bool opened = m_registry->browserLauncher()->open(telegramAuthorizationUrl(m_registry->settings(), state, false));
    set(false, opened ? QString() : kNoBrowser);
    co_return;
}

} // namespace corvane
