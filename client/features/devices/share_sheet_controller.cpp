#include "share_sheet_controller.h"

#include "core/api/api_client.h"
#include "core/models/models.h"
#include "core/platform/clock.h"
#include "core/platform/failure.h"
#include "core/services/registry.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <limits>

Q_LOGGING_CATEGORY(lcShare, "corvane.devices.share")

namespace corvane {

namespace {
const QString kChoose = QStringLiteral("choose");
const QString kShow = QStringLiteral("show");

// Whole seconds, never below 0.
int clampSeconds(qint64 s)
{
    return int(std::clamp<qint64>(s, 0, std::numeric_limits<int>::max()));
}
} // namespace

ShareSheetController::ShareSheetController(QObject *parent) : QObject(parent) {}

ShareSheetController::~ShareSheetController() = default;

void ShareSheetController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
}

QDateTime ShareSheetController::now() const
{
    return m_registry ? m_registry->clock()->now() : QDateTime::currentDateTime();
}

QString ShareSheetController::deepLink() const
{
    if (m_token.isEmpty())
        return {};
    return linkPrefix + QString::fromLatin1(QUrl::toPercentEncoding(m_token));
}

QString ShareSheetController::validityText() const
{
    const int s = qMax(0, m_secondsLeft);
    return QStringLiteral("Действителен %1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

bool ShareSheetController::countdownActive() const { return m_countdown && m_countdown->isActive(); }

void ShareSheetController::setSecondsLeft(int seconds)
{
    if (seconds == m_secondsLeft)
        return;
    m_secondsLeft = seconds;
    emit secondsLeftChanged();
}

void ShareSheetController::stopCountdown()
{
    if (m_countdown)
        m_countdown->stop();
}

void ShareSheetController::showQr()
{
    if (m_mode == kShow)
        return;
    m_mode = kShow;
    emit modeChanged();
    _generateToken();
}

void ShareSheetController::back()
{
    stopCountdown();
    ++m_generation;
    if (m_mode == kChoose)
        return;
    m_mode = kChoose;
    emit modeChanged();
}

void ShareSheetController::refresh()
{
    // One request at a time.
    if (m_mode != kShow || m_loading)
        return;
    _generateToken();
}

QString ShareSheetController::_messageFor(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HttpFailure &f) {
        const QString code = f.errorCode().value_or(QString());
        if (code == errorcodes::subscriptionRequired)
            return QStringLiteral("Доступно только на платном плане");
        if (code.startsWith(errorcodes::deviceLimitReached))
            return QStringLiteral("Достигнут лимит устройств");
    } catch (...) {
    }
    return QStringLiteral("Ошибка генерации кода");
}

QCoro::Task<> ShareSheetController::_generateToken()
{
    QPointer<ShareSheetController> self(this);
    const quint64 generation = ++m_generation;
    stopCountdown();
    m_loading = true;
    m_error.clear();
    emit changed();
    emit secondsLeftChanged(); // expired depends on loading

    std::exception_ptr failure;
    QString token;
    QDateTime expiresAt;
    try {
        if (!m_registry)
            throw PlainFailure(QStringLiteral("no registry"));
        const QJsonObject data = co_await m_registry->apiClient()->generateShareToken();
        // Outside data: a text token of sane length and a timestamp that parses.
        const QJsonValue t = data.value(QLatin1String("token"));
        if (!t.isString() || t.toString().isEmpty() || t.toString().size() > 512)
            throw TypeFailure(QStringLiteral("token: expected text"));
        const QJsonValue e = data.value(QLatin1String("expiresAt"));
        if (!e.isString())
            throw TypeFailure(QStringLiteral("expiresAt: expected text"));
        expiresAt = parseIsoDateTime(e.toString());
        token = t.toString();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || generation != m_generation)
        co_return;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            qCInfo(lcShare).noquote() << "invitation not created:" << failureText(e);
        } catch (...) {
        }
        m_token.clear();
        m_error = _messageFor(failure);
        m_loading = false;
        emit changed();
        emit secondsLeftChanged();
        co_return;
    }
    m_token = token;
    m_expiresAt = expiresAt;
    m_secondsLeft = clampSeconds(now().secsTo(m_expiresAt));
    m_loading = false;
    emit changed();
    emit secondsLeftChanged();
    _startCountdown();
}

void ShareSheetController::_startCountdown()
{
    stopCountdown();
    // Nothing to count for a code already out of time.
    if (m_secondsLeft <= 0)
        return;
    if (!m_countdown) {
        m_countdown = new QTimer(this);
        m_countdown->setObjectName(QStringLiteral("shareCountdown"));
        connect(m_countdown, &QTimer::timeout, this, &ShareSheetController::_tick);
    }
    m_countdown->start(m_tick);
}

void ShareSheetController::_tick()
{
    // Counted from the clock, so a stalled loop cannot stretch the validity.
    const qint64 b = now().secsTo(m_expiresAt);
    setSecondsLeft(clampSeconds(b));
    if (b < 1)
        stopCountdown();
}

} // namespace corvane
