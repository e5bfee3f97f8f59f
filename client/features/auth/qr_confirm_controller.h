#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace corvane {

class Registry;

// The signed-in side of QR sign-in: confirms the scanned session with the
// backend and tells which device was admitted.
class QrConfirmController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool confirmed READ confirmed NOTIFY changed)
    Q_PROPERTY(QString admittedText READ admittedText NOTIFY changed)
    Q_PROPERTY(QString subscriptionText READ subscriptionText NOTIFY changed)
public:
    // Where every way out of the screen leads.
    static inline const QString exitLocation = QStringLiteral("/");

    explicit QrConfirmController(QObject *parent = nullptr);

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }

    QString token() const { return m_token; }
    void setToken(const QString &token);
    bool loading() const { return m_loading; }
    QString error() const { return m_error; }
    bool confirmed() const { return !m_loading && m_error.isEmpty() && m_hasResult; }
    // "<device> получило доступ к вашему аккаунту."
    QString admittedText() const;
    // "Подписка: <plan> · <days> дн.", empty without a subscription.
    QString subscriptionText() const;

    // Runs once, when the screen first shows (and its token is known).
    QCoro::Task<> _confirm();
    // "Готово", "Назад", the close icon and the system back action.
    Q_INVOKABLE void close() { emit navigate(exitLocation); }

    void classBegin() override {}
    void componentComplete() override;

signals:
    void tokenChanged();
    void changed();
    void navigate(const QString &location);

private:
    QPointer<Registry> m_registry;
    QString m_token;
    bool m_loading = true;
    QString m_error;
    bool m_hasResult = false;
    QJsonObject m_result;
    bool m_started = false;
};

} // namespace corvane
