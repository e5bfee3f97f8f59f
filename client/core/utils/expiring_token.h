#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

class QTimer;

namespace corvane {

// A token that is valid until a moment: its seconds left, counted on the
// clock by a timer of an injectable interval, and a generation that every new
// request and every cancel moves on, so an answer about an older token is
// recognised and dropped. The timer runs only while there is time to count.
class ExpiringToken : public QObject {
    Q_OBJECT
public:
    // How the time left becomes whole seconds: to the nearest one (a count
    // started here, which a late tick must not skip a number of), or cut
    // down (an expiry set by someone else).
    enum class Rounding { Nearest, Truncated };
    // When the token counts as run out: on the tick that reaches 0, or on
    // the tick after it (the 0 is shown for one tick first).
    enum class Ending { AtZero, TickAfterZero };

    explicit ExpiringToken(Rounding rounding, Ending ending, QObject *parent = nullptr);
    ~ExpiringToken() override;

    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }
    void setTick(std::chrono::milliseconds tick) { m_tick = tick; }

    QString token() const { return m_token; }
    QDateTime expiresAt() const { return m_expiresAt; }
    int secondsLeft() const { return m_secondsLeft; }
    void setSecondsLeft(int seconds);
    bool countdownActive() const;

    // A new token is being asked for: the old one and its count go; the
    // answer belongs to the generation returned.
    quint64 renew();
    bool isCurrent(quint64 generation) const { return generation == m_generation; }
    quint64 generation() const { return m_generation; }
    // The token is no longer wanted: the count stops and answers still on
    // their way are dropped.
    void cancel();
    // Only the count stops (the token stays).
    void stop();
    // The answer: the token and when it runs out; the count starts.
    void start(const QString &token, const QDateTime &expiresAt);
    // One tick of the count; the timer calls it, tests may too.
    void tick();

signals:
    void secondsLeftChanged();
    // The count is over (the timer has stopped).
    void ranOut();

private:
    int countNow() const;

    Rounding m_rounding;
    Ending m_ending;
    std::function<QDateTime()> m_now;
    std::chrono::milliseconds m_tick{1000};
    QString m_token;
    QDateTime m_expiresAt;
    int m_secondsLeft = 0;
    QTimer *m_timer = nullptr;
    quint64 m_generation = 0;
};

} // namespace corvane
