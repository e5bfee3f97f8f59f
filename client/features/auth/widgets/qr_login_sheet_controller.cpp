/*
 * Shows a QR code for signing in from another device and waits until that device confirms it.
 * _createSession asks the backend for a token, hands it to m_session, which runs the countdown,
 * and starts the poll timer; _pollTick then asks for the status until it is confirmed or expired.
 * A confirmed reply carries the sign-in token, which goes to the auth provider before finished is
 * emitted. Both coroutines note the session's number before waiting, so that a late creation
 * result or expiry does not disturb a newer session.
 */
#include "qr_login_sheet_controller.h"

#include "core/platform/json_number.h"
#include "core/api/api_client.h"
#include "core/platform/clock.h"
#include "core/platform/failure.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"
#include "core/utils/expiring_token.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QTimer>

Q_LOGGING_CATEGORY(lcQrLogin, "corvane.qrlogin")

namespace corvane {

namespace {
// The first two are values of m_mode, the other four of m_status.
const QString kChoose = QStringLiteral("choose");
const QString kShow = QStringLiteral("show");
const QString kLoading = QStringLiteral("loading");
const QString kReady = QStringLiteral("ready");
const QString kExpired = QStringLiteral("expired");
const QString kError = QStringLiteral("error");
} // namespace

QrLoginController::QrLoginController(QObject *parent)
    // The count is local and its last second shows "0" for one tick.
    : QObject(parent), m_session(new ExpiringToken(ExpiringToken::Rounding::Nearest,
                                                   ExpiringToken::Ending::TickAfterZero, this))
{
    m_session->setSecondsLeft(kDefaultTtl);
    // Asks now() each time instead of keeping a clock, so a registry found later in
    // componentComplete takes effect.
    m_session->setClock([this] { return now(); });
    connect(m_session, &ExpiringToken::secondsLeftChanged, this, &QrLoginController::secondsLeftChanged);
    connect(m_session, &ExpiringToken::ranOut, this, [this] {
        // Polling must end with the countdown, or requests would go on for a code already shown as
        // expired.
        stopTimers();
        setStatus(kExpired);
    });
}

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

bool QrLoginController::expireTimerActive() const { return m_session->countdownActive(); }

void QrLoginController::setTimings(const QrLoginTimings &t)
{
    // A poll timer already running keeps its interval; the new one is read at the next
    // _startPolling.
    m_timings = t;
    m_session->setTick(t.countdownTick);
}

QString QrLoginController::token() const { return m_session->token(); }

QString QrLoginController::payload() const
{
    // Without a token there is no payload at all, rather than a bare prefix.
    return token().isEmpty() ? QString() : payloadPrefix + token();
}

int QrLoginController::secondsLeft() const { return m_session->secondsLeft(); }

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

// Prevents further ticks only; a status request already awaited in _pollTick still resumes.
void QrLoginController::stopTimers()
{
    if (m_pollTimer)
        m_pollTimer->stop();
    m_session->stop();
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

// The status keeps its last value here; showMyCode sets it to loading again through
// _createSession.
void QrLoginController::backToChoose()
{
    stopTimers();
    m_session->cancel();
    setMode(kChoose);
}

QCoro::Task<> QrLoginController::_createSession()
{
    QPointer<QrLoginController> self(this);
    stopTimers();
    const quint64 session = m_session->renew();
    m_errorDetail.clear();
    // Set directly instead of through setStatus, which is silent on an equal value, so every new
    // attempt is announced.
    m_status = kLoading;
    emit statusChanged();
    m_session->setSecondsLeft(kDefaultTtl);

    try {
        if (!m_registry)
            throw PlainFailure(QStringLiteral("no registry"));
        const QJsonObject data = co_await m_registry->apiClient()->createQrSession();
        // An answer for a session that has been replaced is dropped, and so is its failure below.
        if (!self || !m_session->isCurrent(session))
            co_return;
        const QJsonValue token = data.value(QLatin1String("token"));
        if (!token.isString() || token.toString().isEmpty())
            throw TypeFailure(QStringLiteral("token: expected text"));
        // The accepted bounds are 1 and 24 * 3600 = 86400 seconds, with the default when no value
        // results. A ttl of 120 received at 10:00:00 expires at 10:02:00 by the same clock the
        // countdown uses.
        const int ttl = jsonTruncated<int>(data.value(QLatin1String("ttl")), 1, 24 * 3600).value_or(kDefaultTtl);
        // The token is handed over before ready is announced, so a listener reading payload() then
        // finds it.
        m_session->start(token.toString(), now().addSecs(ttl));
        m_status = kReady;
        emit statusChanged();
        _startPolling(token.toString());
    } catch (const std::exception &e) {
        if (!self || !m_session->isCurrent(session))
            co_return;
        qCInfo(lcQrLogin).noquote() << "QR session not created:" << failureText(e);
        m_errorDetail = failureText(e);
        m_status = kError;
        emit statusChanged();
    }
}

void QrLoginController::_expireTick() { m_session->tick(); }

void QrLoginController::_startPolling(const QString &token)
{
    // One timer serves all sessions; connecting it again for each would multiply the polls.
    if (!m_pollTimer) {
        m_pollTimer = new QTimer(this);
        connect(m_pollTimer, &QTimer::timeout, this, &QrLoginController::_pollTick);
    }
    // The token travels with the timer, so each tick asks about the latest session started. The
    // first request goes out one full interval later.
    m_pollTimer->setProperty("token", token);
    m_pollTimer->start(m_timings.pollInterval);
}

QCoro::Task<> QrLoginController::_pollTick()
{
    // Ticks do not overlap: with a 2 s interval and an answer taking 5 s, the ticks in between are
    // skipped.
    if (m_pollInFlight || !m_pollTimer || !m_registry)
        co_return;
    QPointer<QrLoginController> self(this);
    // A local copy, because m_registry cannot be read once this object is gone.
    QPointer<Registry> registry = m_registry;
    const quint64 session = m_session->generation();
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
            // Stopped before the sign-in is awaited, so the countdown cannot switch the screen to
            // expired meanwhile.
            stopTimers();
            qCInfo(lcQrLogin) << "QR sign-in confirmed by another device";
            co_await registry->authProvider()->loginWithToken(sessionToken.toString());
            // The sign-in may take the sheet down with it, hence a second check.
            if (self)
                emit finished();
        } else if (status == QLatin1String("expired")) {
            // An expiry reported for an earlier token must not stop the timers of the current one.
            if (m_session->isCurrent(session)) {
                stopTimers();
                setStatus(kExpired);
            }
        }
    } catch (const std::exception &e) {
        // The next tick tries again.
        qCDebug(lcQrLogin).noquote() << "QR status poll failed:" << failureText(e);
    }
    // Reached after a failed request too; left set, the flag would block every later tick.
    if (self)
        m_pollInFlight = false;
}

} // namespace corvane
