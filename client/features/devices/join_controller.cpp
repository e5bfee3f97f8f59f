/*
 * Exchanges an invitation token for a signed-in session and turns failures into messages for the
 * screen. join() starts the coroutine _join(), which reads the device id, asks the backend, checks
 * the reply, stores token and profile and then hands over to the session's loginWithToken().
 * Failures are thrown as exceptions, caught in one place and translated by _messageFor(). Loading
 * flag and error text share the changed signal, so both are set before it is emitted.
 */
#include "join_controller.h"

#include "core/api/api_client.h"
#include "core/platform/failure.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"
#include "core/storage/storage_service.h"
#include "core/utils/device_info_helper.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QQmlEngine>

Q_LOGGING_CATEGORY(lcJoin, "corvane.join")

namespace corvane {

JoinController::JoinController(QObject *parent) : QObject(parent) {}

void JoinController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
}

void JoinController::setToken(const QString &token)
{
    if (token == m_token)
        return;
    m_token = token;
    emit tokenChanged();
}

QString JoinController::_getDeviceName() const
{
    if (m_registry && m_registry->deviceInfo())
        return DeviceInfoHelper::getDeviceName(*m_registry->deviceInfo());
    return DeviceInfoHelper::getDeviceName();
}

// Rethrows the stored exception to choose by its type, so the pointer must not be null. Known
// backend texts are reworded, another non-empty text is shown as it came, and a failure that is
// not an HttpFailure gives the generic message.
QString JoinController::_messageFor(std::exception_ptr failure)
{
    const QString generic = QStringLiteral("Ошибка");
    try {
        std::rethrow_exception(failure);
    } catch (const HttpFailure &f) {
        const QString text = f.errorCode().value_or(QString());
        if (text == QStringLiteral("Ссылка уже была использована"))
            return QStringLiteral("Эта ссылка уже была использована");
        if (text == QStringLiteral("Ссылка истекла"))
            return QStringLiteral("QR-код истёк. Попросите новый");
        if (text == QStringLiteral("Недействительная ссылка"))
            return QStringLiteral("Недействительная ссылка");
        // Compared by prefix, so a code with further text after it still matches.
        if (text.startsWith(errorcodes::deviceLimitReached))
            return QStringLiteral("На этом аккаунте достигнут лимит устройств");
        return text.isEmpty() ? generic : text;
    } catch (...) {
        return generic;
    }
}

void JoinController::join()
{
    // _join() sets the flag before its first suspension, so a second click is already refused
    // here.
    if (m_loading)
        return;
    _join();
}

QCoro::Task<> JoinController::_join()
{
    // The controller may be destroyed during a co_await, so this pointer is tested after each one
    // before a member is touched.
    QPointer<JoinController> self(this);
    m_loading = true;
    m_error.clear();
    emit changed();
    std::exception_ptr failure;
    try {
        if (!m_registry)
            throw PlainFailure(QStringLiteral("no registry"));
        // A link without a token cannot be valid; the backend is not asked.
        if (m_token.trimmed().isEmpty())
            throw HttpFailure(HttpFailureKind::BadResponse, QStringLiteral("empty invitation token"), 404,
                              QJsonObject{{QStringLiteral("error"), QStringLiteral("Недействительная ссылка")}});
        StorageService *storage = m_registry->storage();
        AuthNotifier *auth = m_registry->authProvider();
        const QString deviceId = co_await storage->getDeviceId();
        if (!self)
            co_return;
        const QJsonObject body =
            co_await m_registry->apiClient()->joinWithShareToken(m_token.trimmed(), deviceId, _getDeviceName());
        if (!self)
            co_return;
        // The whole reply is checked before the first write below, so a malformed one leaves the
        // stored token and profile untouched. These TypeFailure details go to the log; the user
        // sees "Ошибка".
        const QJsonValue dataValue = body.value(QLatin1String("data"));
        if (!dataValue.isObject())
            throw TypeFailure(QStringLiteral("data: expected object"));
        const QJsonObject data = dataValue.toObject();
        const QJsonValue token = data.value(QLatin1String("token"));
        if (!token.isString() || token.toString().isEmpty())
            throw TypeFailure(QStringLiteral("token: expected text"));
        const QJsonValue user = data.value(QLatin1String("user"));
        if (!user.isObject())
            throw TypeFailure(QStringLiteral("user: expected object"));
        QJsonObject profile = user.toObject();
        const QJsonValue subscription = data.value(QLatin1String("subscription"));
        // The cached profile carries the subscription inside it. A reply without one stores an
        // explicit null, so the key is present either way.
        profile.insert(QStringLiteral("subscription"), subscription.isUndefined() ? QJsonValue() : subscription);

        co_await storage->saveToken(token.toString());
        if (!self)
            co_return;
        co_await storage->saveProfileCache(QString::fromUtf8(QJsonDocument(profile).toJson(QJsonDocument::Compact)));
        if (!self)
            co_return;
        qCInfo(lcJoin) << "joined an account by invitation";
        // The session takes over; the router leaves this screen. Its own
        // failures show in the session state.
        const bool signedIn = co_await auth->loginWithToken(token.toString());
        // After a successful sign-in loading stays true on purpose of the check in join(): no
        // second join can start before the screen goes away.
        if (!self || signedIn)
            co_return;
        // Still here after a refused session: say so instead of spinning on.
        m_error = auth->error().isEmpty() ? QStringLiteral("Ошибка") : auth->error();
        m_loading = false;
        emit changed();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached only through the catch above, since the try block ends in co_return; failure is
    // therefore set.
    if (!self)
        co_return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        qCInfo(lcJoin).noquote() << "join failed:" << failureText(e);
    } catch (...) {
    }
    m_error = _messageFor(failure);
    m_loading = false;
    emit changed();
}

} // namespace corvane
