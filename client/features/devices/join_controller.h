#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <exception>

namespace corvane {

class Registry;

// Joining an account by invitation: exchanges the link's token, with this
// device's identity, for a session. Nothing happens until the user asks.
class JoinController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
public:
    // Where "Отмена" leads.
    static inline const QString cancelLocation = QStringLiteral("/login");

    explicit JoinController(QObject *parent = nullptr);

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }

    QString token() const { return m_token; }
    void setToken(const QString &token);
    bool loading() const { return m_loading; }
    QString error() const { return m_error; }

    // The message for a failed join.
    static QString _messageFor(std::exception_ptr failure);
    // The computer name, or "Unknown Device".
    QString _getDeviceName() const;

    // "Подключиться": ignored while a join runs.
    Q_INVOKABLE void join();
    QCoro::Task<> _join();
    // "Отмена".
    Q_INVOKABLE void cancel() { emit navigate(cancelLocation); }

    void classBegin() override {}
    void componentComplete() override;

signals:
    void tokenChanged();
    void changed();
    void navigate(const QString &location);

private:
    QPointer<Registry> m_registry;
    QString m_token;
    bool m_loading = false;
    QString m_error;
};

} // namespace corvane
