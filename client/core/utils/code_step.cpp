/*
 * Drives a two-step form: mainAction requests a code for the address, or verifies the typed one
 * once a code was sent. Derived classes supply the request, the failure text and the verification.
 * A successful send moves to the code step and starts the resend countdown. The loading flag keeps
 * mainAction and resend from starting a second operation, and a generation number lets changeEmail
 * abandon a send that is still awaited.
 */
#include "code_step.h"

#include <QPointer>
#include <QTimer>

#include <cmath>

namespace corvane {

CodeStep::CodeStep(QObject *parent) : QObject(parent) {}

CodeStep::~CodeStep() = default;

void CodeStep::setEmail(const QString &email)
{
    if (email == m_email)
        return;
    m_email = email;
    emit emailChanged();
}

void CodeStep::setCode(const QString &code)
{
    if (code == m_code)
        return;
    m_code = code;
    emit codeChanged();
}

QString CodeStep::resendLabel() const
{
    if (canResend())
        return QStringLiteral("Отправить снова");
    return QStringLiteral("Повторить через %1с").arg(m_resendSeconds);
}

bool CodeStep::resendTimerActive() const { return m_resendTimer && m_resendTimer->isActive(); }

void CodeStep::setLoading(bool on)
{
    if (on == m_loading)
        return;
    m_loading = on;
    emit loadingChanged();
}

void CodeStep::setError(const QString &error)
{
    if (error == m_error)
        return;
    m_error = error;
    emit errorChanged();
}

void CodeStep::setCodeSent(bool on)
{
    if (on == m_codeSent)
        return;
    m_codeSent = on;
    emit stepChanged();
}

void CodeStep::setResendSeconds(int seconds)
{
    if (seconds == m_resendSeconds)
        return;
    m_resendSeconds = seconds;
    emit resendChanged();
}

void CodeStep::mainAction()
{
    if (m_loading)
        return;
    // Set before the branch, so verification starts in the busy state; _typedCode ends it again
    // when the length is wrong.
    setLoading(true);
    if (m_codeSent)
        _verifyCode();
    else
        _sendCode();
}

void CodeStep::changeEmail()
{
    // The busy state is left alone here: an abandoned send ends it when it returns and finds its
    // generation outdated.
    ++m_sendGeneration;
    setCodeSent(false);
    setCode(QString());
    setError(QString());
    stopResendTimer();
    setResendSeconds(0);
}

void CodeStep::resend()
{
    if (!canResend() || m_loading)
        return;
    setCode(QString());
    _sendCode();
}

QString CodeStep::_emailProblem(const QString &email) const
{
    return email.isEmpty() ? enterEmailText : QString();
}

QCoro::Task<> CodeStep::_sendCode()
{
    // The object may be destroyed while the request is awaited. This guard lives in the coroutine,
    // so it can be checked before any member is touched.
    QPointer<CodeStep> self(this);
    const QString email = m_email.trimmed();
    if (const QString problem = _emailProblem(email); !problem.isEmpty()) {
        setError(problem);
        setLoading(false);
        co_return;
    }
    setLoading(true);
    setError(QString());
    // If this send takes generation 1 and changeEmail moves the counter to 2, the comparison after
    // the await fails and the answer is dropped.
    const quint64 generation = ++m_sendGeneration;

    // Held until after the await, so a failure passes the same checks for a destroyed object and
    // an outdated send as a success does.
    std::exception_ptr failure;
    QString note;
    try {
        note = co_await _requestCode(email);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (generation != m_sendGeneration) {
        // The user went back to the address meanwhile: only the busy state ends.
        setLoading(false);
        co_return;
    }
    if (failure) {
        setError(_sendFailureText(failure));
        setLoading(false);
        co_return;
    }
    setCodeSent(true);
    setLoading(false);
    setError(note);
    _startResendTimer();
}

void CodeStep::_startResendTimer()
{
    setResendSeconds(kResendSeconds);
    stopResendTimer();
    if (!m_resendTimer) {
        m_resendTimer = new QTimer(this);
        m_resendTimer->setTimerType(Qt::PreciseTimer);
        connect(m_resendTimer, &QTimer::timeout, this, &CodeStep::_onResendTick);
    }
    // Taken from _now(), as in the tick, so a derived class that overrides the clock controls the
    // whole countdown.
    m_resendStartedAt = _now();
    m_resendTimer->start(m_resendTick);
}

void CodeStep::_onResendTick()
{
    if (m_resendSeconds <= 0) {
        stopResendTimer();
        return;
    }
    // Counted from the clock, so a stalled loop or a late tick cannot stretch it.
    const qint64 elapsedMs = qMax<qint64>(0, m_resendStartedAt.msecsTo(_now()));
    // Rounded to the nearest second, so a tick at 996 ms already counts as 1 and shows 29. A tick
    // delayed to 2600 ms gives 3 and shows 27.
    const int elapsed = int(std::lround(double(elapsedMs) / 1000.0));
    setResendSeconds(qMax(0, kResendSeconds - elapsed));
    if (m_resendSeconds <= 0)
        stopResendTimer();
}

void CodeStep::stopResendTimer()
{
    if (m_resendTimer)
        m_resendTimer->stop();
}

std::optional<QString> CodeStep::_typedCode()
{
    const QString code = m_code.trimmed();
    // Only the length is checked, after trimming: " 123456 " yields "123456".
    if (code.size() == kCodeLength)
        return code;
    setError(enterCodeText);
    setLoading(false);
    return std::nullopt;
}

} // namespace corvane
