#include "bind_email_controller.h"

#include "core/api/api_client.h"
#include "core/platform/clock.h"
#include "core/platform/failure.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"

#include <QLoggingCategory>
#include <QQmlEngine>

Q_LOGGING_CATEGORY(lcBindEmail, "corvane.bind_email")

namespace corvane {

namespace {
const QString kSendFailed = QStringLiteral("Ошибка отправки кода");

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

BindEmailController::BindEmailController(QObject *parent) : CodeStep(parent) {}
BindEmailController::~BindEmailController() = default;

void BindEmailController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
}

QDateTime BindEmailController::_now() const
{
    return m_registry ? m_registry->clock()->now() : QDateTime::currentDateTime();
}

void BindEmailController::submitCode()
{
    if (loading() || !codeSent())
        return;
    setLoading(true);
    _verifyCode();
}

QCoro::Task<QString> BindEmailController::_requestCode(const QString &email)
{
    if (!m_registry)
        throw PlainFailure(QStringLiteral("no registry"));
    co_await m_registry->apiClient()->bindEmailSendCode(email);
    co_return QString();
}

QString BindEmailController::_sendFailureText(std::exception_ptr failure) const
{
    qCInfo(lcBindEmail).noquote() << "send-code failed:" << textOf(failure);
    return kSendFailed;
}

QCoro::Task<> BindEmailController::_verifyCode()
{
    QPointer<BindEmailController> self(this);
    const QString email = this->email().trimmed();
    const std::optional<QString> code = _typedCode();
    if (!code)
        co_return;
    setLoading(true);
    setError(QString());
    std::exception_ptr failure;
    try {
        if (!m_registry)
            throw PlainFailure(QStringLiteral("no registry"));
        QPointer<AuthNotifier> auth = m_registry->authProvider();
        co_await m_registry->apiClient()->bindEmailVerify(email, *code);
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
        setError(wrongCodeText);
        setLoading(false);
        co_return;
    }
    stopResendTimer();
    emit navigate(doneLocation);
}

} // namespace corvane
