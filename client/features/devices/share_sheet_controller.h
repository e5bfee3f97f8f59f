#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <exception>

namespace corvane {

class ExpiringToken;
class Registry;

// The add-device sheet: choose "show QR", then an invitation token from the
// backend as a QR code with its validity counted down; expired, a new one.
class ShareSheetController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    // "choose" or "show".
    Q_PROPERTY(QString mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString token READ token NOTIFY changed)
    Q_PROPERTY(QString deepLink READ deepLink NOTIFY changed)
    Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY secondsLeftChanged)
    Q_PROPERTY(QString validityText READ validityText NOTIFY secondsLeftChanged)
    Q_PROPERTY(bool validityLow READ validityLow NOTIFY secondsLeftChanged)
    // A code is shown and its time is up.
    Q_PROPERTY(bool expired READ expired NOTIFY secondsLeftChanged)
public:
    static inline const QString linkPrefix = QStringLiteral("corvane://join?token=");
    // Below this many seconds the count turns to the accent colour.
    static constexpr int kLowSeconds = 60;

    explicit ShareSheetController(QObject *parent = nullptr);
    ~ShareSheetController() override;

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }
    void setCountdownTick(std::chrono::milliseconds tick);

    QString mode() const { return m_mode; }
    bool loading() const { return m_loading; }
    QString error() const { return m_error; }
    QString token() const;
    // The QR payload. The token is percent-encoded: it comes from outside and
    // must not be able to add parameters or a fragment to the link.
    QString deepLink() const;
    int secondsLeft() const;
    // "Действителен 4:05".
    QString validityText() const;
    bool validityLow() const { return secondsLeft() < kLowSeconds; }
    bool expired() const { return !m_loading && m_error.isEmpty() && !token().isEmpty() && secondsLeft() <= 0; }
    bool countdownActive() const;

    // The "Показать QR код" tile.
    Q_INVOKABLE void showQr();
    // The back arrow: no countdown, back to choosing.
    Q_INVOKABLE void back();
    // "Обновить" once the code has expired.
    Q_INVOKABLE void refresh();

    // The sheet's message for a failed token request.
    static QString _messageFor(std::exception_ptr failure);
    QCoro::Task<> _generateToken();
    void _tick();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void modeChanged();
    void changed();
    void secondsLeftChanged();

private:
    QDateTime now() const;

    QPointer<Registry> m_registry;
    std::chrono::milliseconds m_tick{1000};
    QString m_mode = QStringLiteral("choose");
    bool m_loading = true;
    QString m_error;
    // The invitation and its count; its generation, moved on by every request
    // and by the back arrow, drops older answers.
    ExpiringToken *m_invitation;
};

} // namespace corvane
