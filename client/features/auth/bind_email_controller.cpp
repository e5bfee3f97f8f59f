#include "bind_email_controller.h"

#include "core/api/api_client.h"
#include "core/platform/clock.h"
#include "core/platform/failure.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"

#include <QLoggingCategory>
#include <QQmlEngine>
#include <QTimer>

#include <cmath>

Q_LOGGING_CATEGORY(lcBindEmail, "corvane.bind_email")

namespace corvane {

namespace {
const QString kEnterEmail = QStringLiteral("Введите email");
const QString kSendFailed = QStringLiteral("Ошибка отправки кода");
const QString kEnterCode = QStringLiteral("Введите 6-значный код");
const QString kWrongCode = QStringLiteral("Неверный код");

QString textOf(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return failureText(e);
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}
} // namespace

BindEmailController::BindEmailController(QObject *parent) : QObject(parent) {}
BindEmailController::~BindEmailController() = default;

void BindEmailController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
}

QDateTime BindEmailController::now() const
{
    return m_registry ? m_registry->clock()->now() : QDateTime::currentDateTime();
}

void BindEmailController::setEmail(const QString &email)
{
    if (email == m_email)
        return;
    m_email = email;
    emit emailChanged();
}

void BindEmailController::setCode(const QString &code)
{
    if (code == m_code)
        return;
    m_code = code;
    emit codeChanged();
}

QString BindEmailController::resendLabel() const
{
    if (canResend())
        return QStringLiteral("Отправить снова");
    return QStringLiteral("Повторить через %1с").arg(m_resendSeconds);
}

bool BindEmailController::resendTimerActive() const { return m_resendTimer && m_resendTimer->isActive(); }

void BindEmailController::setLoading(bool on)
{
    if (on == m_loading)
        return;
    m_loading = on;
    emit loadingChanged();
}

void BindEmailController::setError(const QString &error)
{
    if (error == m_error)
        return;
    m_error = error;
    emit errorChanged();
}

void BindEmailController::setCodeSent(bool on)
{
    if (on == m_codeSent)
        return;
    m_codeSent = on;
    emit stepChanged();
}

void BindEmailController::setResendSeconds(int seconds)
{
    if (seconds == m_resendSeconds)
        return;
    m_resendSeconds = seconds;
    emit resendChanged();
}

// ---------------------------------------------------------------- triggers

void BindEmailController::mainAction()
{
    if (m_loading)
        return;
    setLoading(true);
    if (m_codeSent)
        _verifyCode();
    else
        _sendCode();
}

void BindEmailController::submitCode()
{
    if (m_loading || !m_codeSent)
        return;
    setLoading(true);
    _verifyCode();
}

void BindEmailController::changeEmail()
{
    ++m_sendGeneration;
    setCodeSent(false);
    setCode(QString());
    setError(QString());
    stopResendTimer();
    setResendSeconds(0);
}

void BindEmailController::resend()
{
    // Idle only: otherwise a send or a verification is already under way.
    if (!canResend() || m_loading)
        return;
    setCode(QString());
    _sendCode();
}

// ---------------------------------------------------------------- sending

QCoro::Task<> BindEmailController::_sendCode()
{
    QPointer<BindEmailController> self(this);
    const QString email = m_email.trimmed();
    if (email.isEmpty()) {
        setError(kEnterEmail);
        setLoading(false);
        co_return;
    }
    setLoading(true);
    setError(QString());
    const quint64 generation = ++m_sendGeneration;
    std::exception_ptr failure;
    try {
        if (!m_registry)
            throw PlainFailure(QStringLiteral("no registry"));
        co_await m_registry->apiClient()->bindEmailSendCode(email);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (generation != m_sendGeneration) {
        setLoading(false);
        co_return;
    }
    if (failure) {
        qCInfo(lcBindEmail).noquote() << "send-code failed:" << textOf(failure);
        setError(kSendFailed);
        setLoading(false);
        co_return;
    }
    setCodeSent(true);
    setLoading(false);
    _startResendTimer();
}

void BindEmailController::_startResendTimer()
{
    setResendSeconds(kResendSeconds);
    stopResendTimer();
    if (!m_resendTimer) {
        m_resendTimer = new QTimer(this);
        m_resendTimer->setTimerType(Qt::PreciseTimer);
        connect(m_resendTimer, &QTimer::timeout, this, &BindEmailController::_onResendTick);
    }
    m_resendStartedAt = now();
    m_resendTimer->start(m_resendTick);
}

void BindEmailController::_onResendTick()
{
    if (m_resendSeconds <= 0) {
        stopResendTimer();
        return;
    }
    // Counted from the clock, so late ticks cannot stretch the wait.
    const qint64 elapsedMs = qMax<qint64>(0, m_resendStartedAt.msecsTo(now()));
    const int elapsed = int(std::lround(double(elapsedMs) / 1000.0));
    setResendSeconds(qMax(0, kResendSeconds - elapsed));
    if (m_resendSeconds <= 0)
        stopResendTimer();
}

void BindEmailController::stopResendTimer()
{
    if (m_resendTimer)
        m_resendTimer->stop();
}

// ---------------------------------------------------------------- verifying

QCoro::Task<> BindEmailController::_verifyCode()
{
    QPointer<BindEmailController> self(this);
    const QString email = m_email.trimmed();
    const QString code = m_code.trimmed();
    if (code.size() != kCodeLength) {
        setError(kEnterCode);
        setLoading(false);
        co_return;
    }
    setLoading(true);
    setError(QString());
    std::exception_ptr failure;
    try {
        if (!m_registry)
            throw PlainFailure(QStringLiteral("no registry"));
        QPointer<AuthNotifier> auth = m_registry->authProvider();
        co_await m_registry->apiClient()->bindEmailVerify(email, code);
        if (!self || !auth)
            co_return;
        const bool refreshed = co_await auth->tryAutoLogin();
        if (!refreshed)
            throw PlainFailure(QStringLiteral("session refresh failed"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        qCInfo(lcBindEmail).noquote() << "binding failed:" << textOf(failure);
        setError(kWrongCode);
        setLoading(false);
        co_return;
    }
    stopResendTimer();
    emit navigate(doneLocation);
}

} // namespace corvane
