#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace corvane {

class Registry;

// The device-limit dialog: lists the account's devices with the e-mail and
// the one-time code of the refused sign-in, and removes one. It never signs
// in itself; its owner retries after `deviceRemoved`.
class DeviceLimitController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY argumentsChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY argumentsChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // Rows for the list: id, name, mark, date, deleting.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
public:
    explicit DeviceLimitController(QObject *parent = nullptr);

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }

    QString email() const { return m_email; }
    QString code() const { return m_code; }
    void setEmail(const QString &email);
    void setCode(const QString &code);
    bool loading() const { return m_loading; }
    QString error() const { return m_error; }
    const QJsonArray &devices() const { return m_devices; }
    QVariantList rows() const;
    bool isDeleting(const QString &id) const { return m_deleting.contains(id); }

    // Day and month, hour and minute in local time ("05.03 09:07"); empty
    // for a missing or unreadable value.
    static QString _formatDate(const QJsonValue &value, const QTimeZone &zone = QTimeZone::systemTimeZone());
    // The platform's mark: 📱 android, 🍎 ios, 💻 windows, 📟 anything else.
    static QString platformMark(const QJsonValue &platform);
    // The text form of a device object's "id" (empty without one).
    static QString idOf(const QJsonObject &device);

    QCoro::Task<> _loadDevices();
    // The bin button of a row.
    Q_INVOKABLE void deleteDevice(const QString &id) { _deleteDevice(id); }
    QCoro::Task<> _deleteDevice(QString id);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void argumentsChanged();
    void changed();
    // A device is gone: the owner closes the dialog and retries the sign-in.
    void deviceRemoved();

private:
    QPointer<Registry> m_registry;
    QString m_email;
    QString m_code;
    bool m_loading = true;
    QString m_error;
    QJsonArray m_devices;
    // Several removals may run at once; each row shows its own spinner.
    QStringList m_deleting;
};

} // namespace corvane
