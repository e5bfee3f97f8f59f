#include "qr_login_sheet_controller.h"

#include "core/platform/json_number.h"
#include "core/api/api_client.h"
#include "core/platform/clock.h"
#include "core/platform/failure.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QTimer>

#include <cmath>

Q_LOGGING_CATEGORY(lcQrLogin, "corvane.qrlogin")

namespace corvane {

namespace {
const QString kChoose = QStringLiteral("choose");
const QString kShow = QStringLiteral("show");
const QString kLoading = QStringLiteral("loading");
const QString kReady = QStringLiteral("ready");
const QString kExpired = QStringLiteral("expired");
const QString kError = QStringLiteral("error");
} // namespace

QrLoginController::QrLoginController(QObject *parent) : QObject(parent) {}

QrLoginController::~QrLoginController() = default;

void QrLoginController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
}

QDateTime QrLoginController::now() const
{
    return m_registry ? m_registry->clock()->now() : QDateTime::currentDateTime();
}

bool QrLoginController::pollTimerActive() const
{
    return m_pollTimer && m_pollTimer->isActive();
}

bool QrLoginController::expireTimerActive() const
{
    return m_expireTimer && m_expireTimer->isActive();
}

void QrLoginController::setMode(const QString &mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    emit modeChanged();
}

void QrLoginController::setStatus(const QString &status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
}

void QrLoginController::setSecondsLeft(int seconds)
{
    if (seconds == m_secondsLeft)
        return;
    m_secondsLeft = seconds;
    emit secondsLeftChanged();
}

void QrLoginController::stopTimers()
{
    if (m_pollTimer)
        m_pollTimer->stop();
    if (m_expireTimer)
        m_expireTimer->stop();
}

void QrLoginController::showMyCode()
{
    setMode(kShow);
    _createSession();
}

void QrLoginController::refresh()
{
    // One session at a time: while one is being created the button waits.
    if (m_mode != kShow || m_status == kLoading)
        return;
    _createSession();
}

void QrLoginController::backToChoose()
{
    stopTimers();
    ++m_session;
    setMode(kChoose);
}

QCoro::Task<> QrLoginController::_createSession()
{
    QPointer<QrLoginController> self(this);
    const quint64 session = ++m_session;
    m_token.clear();
    m_errorDetail.clear();
    m_status = kLoading;
    emit statusChanged();
    setSecondsLeft(kDefaultTtl);
    stopTimers();

    try {
        if (!m_registry)
            throw PlainFailure(QStringLiteral("no registry"));
        const QJsonObject data = co_await m_registry->apiClient()->createQrSession();
        if (!self || session != m_session)
            co_return;
        const QJsonValue token = data.value(QLatin1String("token"));
        if (!token.isString() || token.toString().isEmpty())
            throw TypeFailure(QStringLiteral("token: expected text"));
        const QJsonValue ttl = data.value(QLatin1String("ttl"));
        m_ttl = jsonTruncated<int>(ttl, 1, 24 * 3600).value_or(kDefaultTtl);
        m_token = token.toString();
        m_status = kReady;
        emit statusChanged();
        setSecondsLeft(m_ttl);
        _startPolling(m_token);
        _startExpireTimer();
    } catch (const std::exception &e) {
        if (!self || session != m_session)
            co_return;
        qCInfo(lcQrLogin).noquote() << "QR session not created:" << failureText(e);
        m_errorDetail = failureText(e);
        m_status = kError;
        emit statusChanged();
    }
}

void QrLoginController::_startExpireTimer()
{
    if (!m_expireTimer) {
        m_expireTimer = new QTimer(this);
        m_expireTimer->setTimerType(Qt::PreciseTimer);
        connect(m_expireTimer, &QTimer::timeout, this, &QrLoginController::_expireTick);
    }
    m_readyAt = now();
    m_expireTimer->start(m_timings.countdownTick);
}

void QrLoginController::_expireTick()
{
    if (m_secondsLeft <= 0) {
        stopTimers();
        setStatus(kExpired);
        return;
    }
    // Counted from the clock, so a stalled loop cannot stretch the validity.
    const qint64 elapsedMs = qMax<qint64>(0, m_readyAt.msecsTo(now()));
    const int elapsed = int(std::lround(double(elapsedMs) / 1000.0));
    setSecondsLeft(qMax(0, m_ttl - elapsed));
}

void QrLoginController::_startPolling(const QString &token)
{
    if (!m_pollTimer) {
        m_pollTimer = new QTimer(this);
        connect(m_pollTimer, &QTimer::timeout, this, &QrLoginController::_pollTick);
    }
    m_pollTimer->setProperty("token", token);
    m_pollTimer->start(m_timings.pollInterval);
}

QCoro::Task<> QrLoginController::_pollTick()
{
    if (m_pollInFlight || !m_pollTimer || !m_registry)
        co_return;
    QPointer<QrLoginController> self(this);
    QPointer<Registry> registry = m_registry;
    const quint64 session = m_session;
    const QString token = m_pollTimer->property("token").toString();
    m_pollInFlight = true;
    try {
        const QJsonObject data = co_await registry->apiClient()->getQrStatus(token);
        if (!self || !registry) {
            co_return;
        }
        const QString status = data.value(QLatin1String("status")).toString();
        if (status == QLatin1String("confirmed")) {
            const QJsonValue sessionToken = data.value(QLatin1String("token"));
            if (!sessionToken.isString() || sessionToken.toString().isEmpty())
                throw TypeFailure(QStringLiteral("token: expected text"));
            stopTimers();
            qCInfo(lcQrLogin) << "QR sign-in confirmed by another device";
            co_await registry->authProvider()->loginWithToken(sessionToken.toString());
            if (self)
                emit finished();
        } else if (status == QLatin1String("expired")) {
            if (session == m_session) {
                stopTimers();
                setStatus(kExpired);
            }
        }
    } catch (const std::exception &e) {
        // The next tick tries again.
        qCDebug(lcQrLogin).noquote() << "QR status poll failed:" << failureText(e);
    }
    if (self)
        m_pollInFlight = false;
}

} // namespace corvane
