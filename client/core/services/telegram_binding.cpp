#include "telegram_binding.h"

#include "../api/api_client.h"
#include "../platform/browser_launcher.h"
#include "../platform/failure.h"
#include "../platform/settings.h"
#include "registry.h"

#include <QPointer>
#include <QUrl>

namespace corvane {

namespace {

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

bool openTelegramAuthorization(Registry &registry, const QString &state, bool withLang)
{
    // The state is a one-time secret: the address is never logged.
    return registry.browserLauncher()->open(telegramAuthorizationUrl(registry.settings(), state, withLang));
}

QCoro::Task<bool> startTelegramBinding(Registry *registry, bool withLang)
{
    QPointer<Registry> r(registry);
    if (!r)
        throw PlainFailure(QStringLiteral("no registry"));
    const QString state = co_await r->apiClient()->getTelegramBindToken();
    if (!r)
        co_return false;
    co_return openTelegramAuthorization(*r, state, withLang);
}

} // namespace corvane
