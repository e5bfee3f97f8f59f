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
#include <QTimer>
#include <QUuid>

#include <cmath>

Q_LOGGING_CATEGORY(lcLogin, "corvane.login")

namespace corvane {

namespace {

const QString kEnterEmail = QStringLiteral("Введите email");
const QString kBadEmail = QStringLiteral("Введите корректный email");
const QString kSlowMail = QStringLiteral("Письмо идёт дольше обычного — проверьте почту");
const QString kCheckNetwork = QStringLiteral("Проверьте подключение к интернету и повторите");
const QString kSendFailed = QStringLiteral("Ошибка отправки кода. Попробуйте снова");
const QString kEnterCode = QStringLiteral("Введите 6-значный код");
const QString kWrongCode = QStringLiteral("Неверный код");
const QString kNotSaved = QStringLiteral("Вход не сохранился: ");

QString textOf(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return failureText(e);
    } catch (...) {
        return QStringLiteral("Exception: unknown failure");
    }
}

// The profile cache of a sign-in answer: its user with the subscription inside.
QJsonObject profileOf(const QJsonObject &data)
{
    const QJsonValue user = data.value(QLatin1String("user"));
    if (!user.isObject())
        throw TypeFailure(QStringLiteral("user: expected object"));
    QJsonObject profile = user.toObject();
    profile.insert(QStringLiteral("subscription"), data.value(QLatin1String("subscription")).isUndefined()
                                                       ? QJsonValue()
                                                       : data.value(QLatin1String("subscription")));
    // Parse now, so a malformed answer fails before anything is stored.
    User::fromJson(profile);
    if (profile.value(QLatin1String("subscription")).isObject())
        Subscription::fromJson(profile.value(QLatin1String("subscription")).toObject());
    else if (!profile.value(QLatin1String("subscription")).isNull())
        throw TypeFailure(QStringLiteral("subscription: expected object"));
    return profile;
}

} // namespace

LoginController::LoginController(QObject *parent) : QObject(parent) {}

LoginController::~LoginController() = default;

const QRegularExpression &LoginController::_emailRegex()
{
    static const QRegularExpression re(QStringLiteral("^[a-zA-Z0-9._%+\\-]+@[a-zA-Z0-9.\\-]+\\.[a-zA-Z]{2,}$"));
    return re;
}

QString LoginController::_getDeviceName() const
{
    if (m_registry && m_registry->deviceInfo())
        return DeviceInfoHelper::getDeviceName(*m_registry->deviceInfo());
    return DeviceInfoHelper::getDeviceName();
}

void LoginController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
    // Why the session ended up here, e.g. a keyring that could not be read at start.
    if (m_registry && m_error.isEmpty())
        setError(m_registry->authProvider()->error());
}

QDateTime LoginController::now() const
{
    return m_registry ? m_registry->clock()->now() : QDateTime::currentDateTime();
}

void LoginController::setEmail(const QString &email)
{
    if (email == m_email)
        return;
    m_email = email;
    emit emailChanged();
}

void LoginController::setCode(const QString &code)
{
    if (code == m_code)
        return;
    m_code = code;
    emit codeChanged();
}

QString LoginController::sentToText() const
{
    return QStringLiteral("Код отправлен на ") + m_email.trimmed();
}

QString LoginController::resendLabel() const
{
    if (canResend())
        return QStringLiteral("Отправить снова");
    return QStringLiteral("Повторить через %1с").arg(m_resendSeconds);
}

bool LoginController::resendTimerActive() const
{
    return m_resendTimer && m_resendTimer->isActive();
}

void LoginController::setLoading(bool on)
{
    if (on == m_loading)
        return;
    m_loading = on;
    emit loadingChanged();
}

void LoginController::setError(const QString &error)
{
    if (error == m_error)
        return;
    m_error = error;
    emit errorChanged();
}

void LoginController::setCodeSent(bool on)
{
    if (on == m_codeSent)
        return;
    m_codeSent = on;
    emit stepChanged();
}

void LoginController::setResendSeconds(int seconds)
{
    if (seconds == m_resendSeconds)
        return;
    m_resendSeconds = seconds;
    emit resendChanged();
}

// ---------------------------------------------------------------- triggers

void LoginController::submitEmail()
{
    if (m_codeSent || m_loading)
        return;
    setLoading(true);
    _sendCode();
}

void LoginController::requestCode()
{
    if (m_loading)
        return;
    setLoading(true);
    _sendCode();
}

void LoginController::submitCode()
{
    if (m_loading)
        return;
    setLoading(true);
    _verifyCode();
}

bool LoginController::codeTyped(const QString &code)
{
    setCode(code);
    if (code.size() != kCodeLength || m_loading)
        return false;
    submitCode();
    return true;
}

void LoginController::mainAction()
{
    if (m_loading)
        return;
    setLoading(true);
    if (m_codeSent)
        _verifyCode();
    else
        _sendCode();
}

void LoginController::changeEmail()
{
    // A send still under way must not bring the code step back.
    ++m_sendGeneration;
    setCodeSent(false);
    setCode(QString());
    setError(QString());
    stopResendTimer();
    setResendSeconds(0);
}

void LoginController::resend()
{
    // Idle only: a send or a verification already runs otherwise.
    if (!canResend() || m_loading)
        return;
    setCode(QString());
    _sendCode();
}

bool LoginController::openLegal(const QString &path)
{
    if (!m_registry || !path.startsWith(QLatin1Char('/')))
        return false;
    QString base = m_registry->settings().webBase;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return m_registry->browserLauncher()->open(base + path);
}

// ---------------------------------------------------------------- sending

QCoro::Task<> LoginController::_sendCode()
{
    QPointer<LoginController> self(this);
    const QString email = m_email.trimmed();
    if (email.isEmpty()) {
        setError(kEnterEmail);
        setLoading(false);
        co_return;
    }
    if (!isValidEmail(email)) {
        setError(kBadEmail);
        setLoading(false);
        co_return;
    }
    setLoading(true);
    setError(QString());
    const quint64 generation = ++m_sendGeneration;

    std::exception_ptr failure;
    bool inTime = false;
    try {
        if (!m_registry)
            throw PlainFailure(QStringLiteral("no registry"));
        inTime = co_await withTimeoutVoid(m_registry->apiClient()->sendEmailCode(email), m_timings.sendLimit);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (generation != m_sendGeneration) {
        // The user went back to the e-mail step meanwhile: only the busy state ends.
        setLoading(false);
        co_return;
    }
    if (!failure) {
        setCodeSent(true);
        setLoading(false);
        if (!inTime) {
            qCInfo(lcLogin) << "the send-code request is slow; opening the code step anyway";
            setError(kSlowMail);
        }
        _startResendTimer();
        co_return;
    }
    const QString text = textOf(failure).toLower();
    qCInfo(lcLogin).noquote() << "send-code failed:" << textOf(failure);
    const bool network = text.contains(QLatin1String("connection")) || text.contains(QLatin1String("network"))
        || text.contains(QLatin1String("socket"));
    setError(network ? kCheckNetwork : kSendFailed);
    setLoading(false);
}

void LoginController::_startResendTimer()
{
    setResendSeconds(kResendSeconds);
    stopResendTimer();
    if (!m_resendTimer) {
        m_resendTimer = new QTimer(this);
        connect(m_resendTimer, &QTimer::timeout, this, &LoginController::_onResendTick);
    }
    m_resendStartedAt = now();
    m_resendTimer->setTimerType(Qt::PreciseTimer);
    m_resendTimer->start(m_timings.resendTick);
}

void LoginController::_onResendTick()
{
    if (m_resendSeconds <= 0) {
        stopResendTimer();
        return;
    }
    // Counted from the clock, so a stalled loop or a late tick cannot stretch it.
    const qint64 elapsedMs = m_resendStartedAt.msecsTo(now());
    const int elapsed = int(std::lround(double(qMax<qint64>(0, elapsedMs)) / 1000.0));
    setResendSeconds(qMax(0, kResendSeconds - elapsed));
}

void LoginController::stopResendTimer()
{
    if (m_resendTimer)
        m_resendTimer->stop();
}

// ---------------------------------------------------------------- verifying

QCoro::Task<> LoginController::_verifyCode()
{
    if (m_verifying)
        co_return;
    QPointer<LoginController> self(this);
    const QString email = m_email.trimmed();
    const QString code = m_code.trimmed();
    if (code.size() != kCodeLength) {
        setError(kEnterCode);
        setLoading(false);
        co_return;
    }
    m_verifying = true;
    setError(QString());

    QPointer<ApiClient> api = m_registry ? m_registry->apiClient() : nullptr;
    std::exception_ptr failure;
    try {
        if (!m_registry || !api)
            throw PlainFailure(QStringLiteral("no registry"));
        StorageService *storage = m_registry->storage();
        AuthNotifier *auth = m_registry->authProvider();

        DeviceIdSource source = m_deviceIdSource ? m_deviceIdSource : [storage] { return storage->getDeviceId(); };
        const std::optional<QString> storedId = co_await withTimeout(source(), m_timings.deviceIdLimit);
        if (!self)
            co_return;
        // A slow store must not hold up the sign-in: this request gets a fresh id.
        const QString deviceId = storedId ? *storedId : QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString deviceName = _getDeviceName();

        api->setSuppress401(true);
        const QJsonObject body = co_await api->verifyEmailCode(email, code, deviceId, deviceName);
        if (api)
            api->setSuppress401(false);
        if (!self)
            co_return;

        const QJsonValue dataValue = body.value(QLatin1String("data"));
        if (!dataValue.isObject())
            throw TypeFailure(QStringLiteral("data: expected object"));
        const QJsonObject data = dataValue.toObject();
        const QJsonValue token = data.value(QLatin1String("token"));
        if (!token.isString() || token.toString().isEmpty())
            throw TypeFailure(QStringLiteral("token: expected text"));
        const QJsonObject profile = profileOf(data);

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
        std::rethrow_exception(failure);
    } catch (const HttpFailure &f) {
        const QString serverText = f.errorCode().value_or(QString());
        if (serverText.startsWith(errorcodes::deviceLimitReached)) {
            qCInfo(lcLogin) << "the account is full; offering to remove a device";
            setLoading(false);
            openDeviceLimit(email, code);
            co_return;
        }
        qCInfo(lcLogin).noquote() << "verify-code failed:" << f.text();
        setError(serverText.isEmpty() ? kWrongCode : serverText);
    } catch (const std::exception &e) {
        qCWarning(lcLogin).noquote() << "sign-in not saved:" << failureText(e);
        setError(kNotSaved + failureText(e));
    } catch (...) {
        setError(kNotSaved + textOf(failure));
    }
    setLoading(false);
}

// ---------------------------------------------------------------- device limit

void LoginController::openDeviceLimit(const QString &email, const QString &code)
{
    m_pendingEmail = email;
    m_pendingCode = code;
    m_deviceLimitOpen = true;
    emit deviceLimitChanged();
}

void LoginController::closeDeviceLimit()
{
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
    if (!m_deviceLimitOpen)
        co_return;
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
    m_pendingEmail.clear();
    m_pendingCode.clear();
    closeDeviceLimit();
    setLoading(false);
}

} // namespace corvane
