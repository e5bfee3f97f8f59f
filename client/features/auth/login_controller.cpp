/*
 * Signs the user in by e-mail code on top of the inherited code step. The triggers set loading
 * before they start a coroutine, so a second press is refused at once. _verifyCode() obtains a
 * device id, sends the code, checks the whole answer, stores token and profile, and only then
 * starts the session. When the server reports a full account, address and code are kept while a
 * device is removed, and _retryAfterDeviceRemoved() runs the verification again.
 */
#include "login_controller.h"

#include "core/api/api_client.h"
#include "core/models/models.h"
#include "core/platform/async.h"
#include "core/platform/browser_launcher.h"
#include "core/platform/clock.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"
#include "core/storage/storage_service.h"
#include "core/utils/device_info_helper.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QUuid>

Q_LOGGING_CATEGORY(lcLogin, "corvane.login")

namespace corvane {

namespace {

const QString kBadEmail = QStringLiteral("Введите корректный email");
const QString kSlowMail = QStringLiteral("Письмо идёт дольше обычного — проверьте почту");
const QString kCheckNetwork = QStringLiteral("Проверьте подключение к интернету и повторите");
const QString kSendFailed = QStringLiteral("Ошибка отправки кода. Попробуйте снова");
const QString kNotSaved = QStringLiteral("Вход не сохранился: ");

// The profile cache of a sign-in answer: its user with the subscription inside.
QJsonObject profileOf(const QJsonObject &data)
{
    // The user is required, since the profile is built from it.
    const QJsonValue user = data.value(QLatin1String("user"));
    if (!user.isObject())
        throw TypeFailure(QStringLiteral("user: expected object"));
    QJsonObject profile = user.toObject();
    // A missing subscription is stored as null: inserting an undefined value into a QJsonObject
    // would remove the key instead.
    profile.insert(QStringLiteral("subscription"), data.value(QLatin1String("subscription")).isUndefined()
                                                       ? QJsonValue()
                                                       : data.value(QLatin1String("subscription")));
    // Parse now, so a malformed answer fails before anything is stored.
    User::fromJson(profile);
    // Three cases: an object must parse, null passes as no subscription, and anything else, such
    // as a number, is refused.
    if (profile.value(QLatin1String("subscription")).isObject())
        Subscription::fromJson(profile.value(QLatin1String("subscription")).toObject());
    else if (!profile.value(QLatin1String("subscription")).isNull())
        throw TypeFailure(QStringLiteral("subscription: expected object"));
    return profile;
}

} // namespace

LoginController::LoginController(QObject *parent) : CodeStep(parent) {}

LoginController::~LoginController() = default;

const QRegularExpression &LoginController::_emailRegex()
{
    // Compiled once and shared. Both anchors make the whole text count, and the last part of the
    // domain needs at least two letters: ".c" is refused, ".co" passes.
    static const QRegularExpression re(QStringLiteral("^[a-zA-Z0-9._%+\\-]+@[a-zA-Z0-9.\\-]+\\.[a-zA-Z]{2,}$"));
    return re;
}

QString LoginController::_getDeviceName() const
{
    // Uses the registry's device data when there is some, otherwise what the helper finds by
    // itself.
    if (m_registry && m_registry->deviceInfo())
        return DeviceInfoHelper::getDeviceName(*m_registry->deviceInfo());
    return DeviceInfoHelper::getDeviceName();
}

void LoginController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
    // A fresh screen starts without an error. The one exception says why the
    // session ended up here: a keyring that could not be read at start. The
    // text of an earlier attempt elsewhere (a device limit, the network) is
    // not carried over.
    if (m_registry && error().isEmpty() && m_registry->authProvider()->error() == AuthNotifier::keyringUnavailableText)
        setError(AuthNotifier::keyringUnavailableText);
}

QDateTime LoginController::_now() const
{
    return m_registry ? m_registry->clock()->now() : QDateTime::currentDateTime();
}

// ---------------------------------------------------------------- triggers

void LoginController::submitEmail()
{
    // Only opens the code step. Once a code was sent it does nothing, and a resend goes through
    // requestCode(), which lacks that check.
    if (codeSent() || loading())
        return;
    setLoading(true);
    _sendCode();
}

void LoginController::requestCode()
{
    if (loading())
        return;
    setLoading(true);
    _sendCode();
}

void LoginController::submitCode()
{
    if (loading())
        return;
    setLoading(true);
    _verifyCode();
}

bool LoginController::codeTyped(const QString &code)
{
    // The text is stored even when it is not submitted, so the field and the controller stay in
    // step.
    setCode(code);
    // Only the exact length submits. The result says whether this keystroke started the
    // verification.
    if (code.size() != kCodeLength || loading())
        return false;
    submitCode();
    return true;
}

bool LoginController::openLegal(const QString &path)
{
    // The leading slash is required because the path is appended directly to the base.
    if (!m_registry || !path.startsWith(QLatin1Char('/')))
        return false;
    QString base = m_registry->settings().webBase;
    // Stripping the base leaves one slash at the joint: a base ending in "//" with "/terms" ends
    // in a single "/terms".
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return m_registry->browserLauncher()->open(base + path);
}

// ---------------------------------------------------------------- sending

QString LoginController::_emailProblem(const QString &email) const
{
    // An empty result means the address is fine.
    if (email.isEmpty())
        return enterEmailText;
    return isValidEmail(email) ? QString() : kBadEmail;
}

QCoro::Task<QString> LoginController::_requestCode(const QString &email)
{
    if (!m_registry)
        throw PlainFailure(QStringLiteral("no registry"));
    // Running out of time is not treated as a failure: the mail may still arrive, so the user gets
    // a notice and can enter the code. A request that fails within the limit throws instead.
    const bool inTime = co_await withTimeoutVoid(m_registry->apiClient()->sendEmailCode(email), m_timings.sendLimit);
    if (inTime)
        co_return QString();
    qCInfo(lcLogin) << "the send-code request is slow; opening the code step anyway";
    co_return kSlowMail;
}

QString LoginController::_sendFailureText(std::exception_ptr failure) const
{
    const QString text = failureText(failure);
    qCInfo(lcLogin).noquote() << "send-code failed:" << text;
    const QString lower = text.toLower();
    // The cause is recognised by words in the lower-cased text, so "Connection refused" leads to
    // the network hint. Rewording those failures changes what the user is told.
    const bool network = lower.contains(QLatin1String("connection")) || lower.contains(QLatin1String("network"))
        || lower.contains(QLatin1String("socket"));
    return network ? kCheckNetwork : kSendFailed;
}

// ---------------------------------------------------------------- verifying

QCoro::Task<> LoginController::_verifyCode()
{
    // A second run would send the same code again. The check is here too because the retry after a
    // device removal calls this directly, past the triggers.
    if (m_verifying)
        co_return;
    QPointer<LoginController> self(this);
    // Address and code are copied, so edits made during the requests do not affect this attempt.
    const QString email = this->email().trimmed();
    const std::optional<QString> typed = _typedCode();
    if (!typed)
        co_return;
    const QString code = *typed;
    m_verifying = true;
    setError(QString());

    // Guarded separately from this screen, because the client's 401 setting has to be restored
    // even when the screen is gone.
    QPointer<ApiClient> api = m_registry ? m_registry->apiClient() : nullptr;
    std::exception_ptr failure;
    try {
        if (!m_registry || !api)
            throw PlainFailure(QStringLiteral("no registry"));
        StorageService *storage = m_registry->storage();
        AuthNotifier *auth = m_registry->authProvider();

        DeviceIdSource source = m_deviceIdSource ? m_deviceIdSource : [storage] { return storage->getDeviceId(); };
        // An empty result means the store did not answer within the limit.
        const std::optional<QString> storedId = co_await withTimeout(source(), m_timings.deviceIdLimit);
        if (!self)
            co_return;
        // A slow store must not hold up the sign-in: this request gets a fresh id.
        const QString deviceId = storedId ? *storedId : QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString deviceName = _getDeviceName();

        // Holds only for the verification request. It is switched off right after a reply and
        // again behind the catch block, which covers a request that throws.
        api->setSuppress401(true);
        const QJsonObject body = co_await api->verifyEmailCode(email, code, deviceId, deviceName);
        // Done before the check of this object: leaving early with the setting on would affect
        // later requests of the shared client.
        if (api)
            api->setSuppress401(false);
        if (!self)
            co_return;

        // The answer is checked completely before the first write, so a malformed one leaves no
        // token behind.
        const QJsonValue dataValue = body.value(QLatin1String("data"));
        if (!dataValue.isObject())
            throw TypeFailure(QStringLiteral("data: expected object"));
        const QJsonObject data = dataValue.toObject();
        const QJsonValue token = data.value(QLatin1String("token"));
        if (!token.isString() || token.toString().isEmpty())
            throw TypeFailure(QStringLiteral("token: expected text"));
        const QJsonObject profile = profileOf(data);

        // Token and profile are stored before the session starts, and an exception from either
        // write keeps loginFromResponse() from running.
        co_await storage->saveToken(token.toString());
        if (!self)
            co_return;
        co_await storage->saveProfileCache(QString::fromUtf8(QJsonDocument(profile).toJson(QJsonDocument::Compact)));
        if (!self)
            co_return;
        co_await auth->loginFromResponse(data);
        if (!self)
            co_return;
        // Signed in: the router replaces this screen; loading stays on until then.
        if (auth->isSignedIn())
            co_return;
        // Returning without a session is turned into a failure, so it reaches the same error
        // handling as an exception. On success m_verifying stays set, which blocks another attempt
        // while the screen is being replaced.
        throw PlainFailure(auth->error().isEmpty() ? QStringLiteral("the session did not start") : auth->error());
    } catch (...) {
        failure = std::current_exception();
    }
    if (api)
        api->setSuppress401(false);
    if (!self)
        co_return;
    m_verifying = false;

    try {
        // Thrown again here to sort the failure by type, now that this object is known to exist
        // and the client is back to normal.
        std::rethrow_exception(failure);
    } catch (const HttpFailure &f) {
        const QString serverText = f.errorCode().value_or(QString());
        // Matched by prefix, so a code followed by details still opens the dialog. No error text
        // is set, as the dialog takes its place.
        if (serverText.startsWith(errorcodes::deviceLimitReached)) {
            qCInfo(lcLogin) << "the account is full; offering to remove a device";
            setLoading(false);
            openDeviceLimit(email, code);
            co_return;
        }
        qCInfo(lcLogin).noquote() << "verify-code failed:" << f.text();
        // The server's own text is shown if it sent one; otherwise the code is called wrong.
        setError(serverText.isEmpty() ? wrongCodeText : serverText);
    } catch (const std::exception &e) {
        qCWarning(lcLogin).noquote() << "sign-in not saved:" << failureText(e);
        setError(kNotSaved + failureText(e));
    } catch (...) {
        setError(kNotSaved + failureText(failure));
    }
    setLoading(false);
}

// ---------------------------------------------------------------- device limit

void LoginController::openDeviceLimit(const QString &email, const QString &code)
{
    // Kept as the sign that a retry is possible once a device has been removed.
    m_pendingEmail = email;
    m_pendingCode = code;
    m_deviceLimitOpen = true;
    emit deviceLimitChanged();
}

void LoginController::closeDeviceLimit()
{
    // Leaves the pending values alone; its callers clear them.
    if (!m_deviceLimitOpen)
        return;
    m_deviceLimitOpen = false;
    emit deviceLimitChanged();
}

void LoginController::deviceRemoved()
{
    _retryAfterDeviceRemoved();
}

QCoro::Task<> LoginController::_retryAfterDeviceRemoved()
{
    // A removal reported after the dialog was closed starts nothing.
    if (!m_deviceLimitOpen)
        co_return;
    // Worked out before the values are cleared below.
    const bool retry = !m_pendingEmail.isEmpty() && !m_pendingCode.isEmpty();
    // Cleared before the retry, so that a retry that meets the limit again
    // opens the dialog with its own values.
    m_pendingEmail.clear();
    m_pendingCode.clear();
    closeDeviceLimit();
    if (!retry)
        co_return;
    setLoading(true);
    // The inputs still hold the address and the code of the refused attempt.
    co_await _verifyCode();
}

void LoginController::cancelDeviceLimit()
{
    // Giving up drops the kept values, so a later removal cannot restart this sign-in.
    m_pendingEmail.clear();
    m_pendingCode.clear();
    closeDeviceLimit();
    setLoading(false);
}

} // namespace corvane
