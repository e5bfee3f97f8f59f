/*
 * Binds an e-mail address to the account by supplying the request, the failure text and the clock
 * to the inherited code step, and by verifying the code itself. submitCode() marks the step busy
 * and starts _verifyCode(), which sends address and code, refreshes the session and then navigates
 * home. Only a failed verification keeps the user on the screen.
 */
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
} // namespace

BindEmailController::BindEmailController(QObject *parent) : CodeStep(parent) {}
BindEmailController::~BindEmailController() = default;

void BindEmailController::componentComplete()
{
    // A registry set beforehand, as in tests, is kept.
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
}

QDateTime BindEmailController::_now() const
{
    return m_registry ? m_registry->clock()->now() : QDateTime::currentDateTime();
}

void BindEmailController::submitCode()
{
    // Ignores a repeated press during a request and a submit before a code was sent.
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
    // Empty text means there is nothing to tell the user; failures travel as exceptions.
    co_return QString();
}

QString BindEmailController::_sendFailureText(std::exception_ptr failure) const
{
    // The cause goes to the log only; the user sees one fixed text.
    qCInfo(lcBindEmail).noquote() << "send-code failed:" << failureText(failure);
    return kSendFailed;
}

QCoro::Task<> BindEmailController::_verifyCode()
{
    QPointer<BindEmailController> self(this);
    // Copied before the request, so editing the field meanwhile does not change what is verified.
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
        co_await m_registry->apiClient()->bindEmailVerify(email, *code);
    } catch (...) {
        // Kept for after the block, where the guard is tested before members are touched.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        qCInfo(lcBindEmail).noquote() << "binding failed:" << failureText(failure);
        setError(wrongCodeText);
        setLoading(false);
        co_return;
    }
    // The address is bound whatever the refresh gives: a refresh that finds
    // no session is no wrong code, and the router takes a signed-out user to
    // sign-in from "/".
    try {
        QPointer<AuthNotifier> auth = m_registry ? m_registry->authProvider() : nullptr;
        if (auth && !co_await auth->tryAutoLogin())
            qCInfo(lcBindEmail) << "bound; the session refresh found no session";
    } catch (...) {
        qCInfo(lcBindEmail).noquote() << "bound; the session refresh failed:" << failureText(std::current_exception());
    }
    if (!self)
        co_return;
    // Loading stays on, since this screen is being left.
    stopResendTimer();
    emit navigate(doneLocation);
}

} // namespace corvane
