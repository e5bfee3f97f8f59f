#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>

class QTimer;

namespace corvane {

class ExpiringToken;
class Registry;

// Intervals of QR sign-in; tests shrink them.
struct QrLoginTimings {
    std::chrono::milliseconds pollInterval{2000};
    std::chrono::milliseconds countdownTick{1000};
};

// The signed-out side of QR sign-in: asks the backend for a short-lived
// session, shows its token as a QR code, counts its validity down and polls
// every 2 seconds until another device confirms it, then signs in.
class QrLoginController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString token READ token NOTIFY statusChanged)
    Q_PROPERTY(QString payload READ payload NOTIFY statusChanged)
    Q_PROPERTY(QString errorDetail READ errorDetail NOTIFY statusChanged)
    Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY secondsLeftChanged)
    Q_PROPERTY(QString validityText READ validityText NOTIFY secondsLeftChanged)
    Q_PROPERTY(bool validityLow READ validityLow NOTIFY secondsLeftChanged)
public:
    static constexpr int kDefaultTtl = 120;
    // Below this many seconds the count turns to the accent colour.
    static constexpr int kLowSeconds = 30;
    static inline const QString payloadPrefix = QStringLiteral("corvane://qr-login?token=");

    explicit QrLoginController(QObject *parent = nullptr);
    ~QrLoginController() override;

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }
    void setTimings(const QrLoginTimings &t);

    QString mode() const { return m_mode; }
    QString status() const { return m_status; }
    QString token() const;
    QString payload() const;
    QString errorDetail() const { return m_errorDetail; }
    int secondsLeft() const;
    QString validityText() const { return QStringLiteral("Код действует %1 сек").arg(secondsLeft()); }
    bool validityLow() const { return secondsLeft() < kLowSeconds; }
    bool pollInFlight() const { return m_pollInFlight; }
    bool pollTimerActive() const;
    bool expireTimerActive() const;

    // The "Показать мой QR" tile: show mode with a new session.
    Q_INVOKABLE void showMyCode();
    // "Обновить" and "Попробовать снова".
    Q_INVOKABLE void refresh();
    // The back arrow of the show mode, and "Отмена" where there is no sheet
    // to close: timers off, back to choosing.
    Q_INVOKABLE void backToChoose();

    QCoro::Task<> _createSession();
    void _startPolling(const QString &token);
    QCoro::Task<> _pollTick();
    void _expireTick();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void modeChanged();
    void statusChanged();
    void secondsLeftChanged();
    // The session was confirmed and the token sign-in has run: a sheet closes.
    void finished();

private:
    void setMode(const QString &mode);
    void setStatus(const QString &status);
    void stopTimers();
    QDateTime now() const;

    QPointer<Registry> m_registry;
    QrLoginTimings m_timings;
    QString m_mode = QStringLiteral("choose");
    QString m_status = QStringLiteral("loading");
    // The session's token and its local count; its generation drops answers
    // about an older session.
    ExpiringToken *m_session;
    QString m_errorDetail;
    QTimer *m_pollTimer = nullptr;
    bool m_pollInFlight = false;
};

} // namespace corvane
