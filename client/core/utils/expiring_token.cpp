/*
 * Counts down a token's validity from the clock and signals when it is over. A caller takes a
 * generation from renew, requests a token, checks isCurrent when the answer arrives and then calls
 * start. Each tick recomputes the seconds from the expiry time, and the Ending mode decides which
 * tick stops the timer and emits ranOut.
 */
#include "expiring_token.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane {

ExpiringToken::ExpiringToken(Rounding rounding, Ending ending, QObject *parent)
    : QObject(parent), m_rounding(rounding), m_ending(ending)
{
}

ExpiringToken::~ExpiringToken() = default;

void ExpiringToken::setSecondsLeft(int seconds)
{
    if (seconds == m_secondsLeft)
        return;
    m_secondsLeft = seconds;
    emit secondsLeftChanged();
}

bool ExpiringToken::countdownActive() const { return m_timer && m_timer->isActive(); }

quint64 ExpiringToken::renew()
{
    stop();
    m_token.clear();
    m_expiresAt = QDateTime();
    return ++m_generation;
}

void ExpiringToken::cancel()
{
    stop();
    // The token and expiry stay readable; only renew clears them.
    ++m_generation;
}

void ExpiringToken::stop()
{
    if (m_timer)
        m_timer->stop();
}

// With 2600 ms left, Nearest gives 3 and Truncated gives 2. A moment already past gives 0.
int ExpiringToken::countNow() const
{
    const QDateTime now = m_now ? m_now() : QDateTime::currentDateTime();
    const qint64 ms = now.msecsTo(m_expiresAt);
    const qint64 s = m_rounding == Rounding::Nearest ? std::llround(double(ms) / 1000.0) : ms / 1000;
    return int(std::clamp<qint64>(s, 0, std::numeric_limits<int>::max()));
}

void ExpiringToken::start(const QString &token, const QDateTime &expiresAt)
{
    stop();
    m_token = token;
    m_expiresAt = expiresAt;
    setSecondsLeft(countNow());
    // Nothing to count for a token already out of time.
    if (m_secondsLeft <= 0 && m_ending == Ending::AtZero)
        return;
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setObjectName(objectName());
        connect(m_timer, &QTimer::timeout, this, &ExpiringToken::tick);
    }
    m_timer->start(m_tick);
}

void ExpiringToken::tick()
{
    if (m_ending == Ending::TickAfterZero && m_secondsLeft <= 0) {
        // Stopped before the signal, so a slot that calls start from ranOut keeps its new
        // countdown running.
        stop();
        emit ranOut();
        return;
    }
    // Counted from the clock, so a stalled loop cannot stretch the validity.
    setSecondsLeft(countNow());
    if (m_ending == Ending::AtZero && m_secondsLeft <= 0) {
        stop();
        emit ranOut();
    }
}

} // namespace corvane
