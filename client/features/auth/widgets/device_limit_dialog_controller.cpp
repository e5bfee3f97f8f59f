/*
 * Loads the devices of an account at its limit, shapes them into rows for the list and removes the
 * ones the user picks. Both requests carry m_email and m_code, which QML must assign before
 * componentComplete starts the load, since a later change only signals and does not reload.
 * m_devices keeps the raw JSON and m_deleting the ids being removed; rows() joins the two at every
 * read, so each change to either is followed by changed.
 */
#include "device_limit_dialog_controller.h"

#include "core/api/api_client.h"
#include "core/platform/failure.h"
#include "core/services/registry.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QQmlEngine>

Q_LOGGING_CATEGORY(lcDeviceLimit, "corvane.devicelimit")

namespace corvane {

DeviceLimitController::DeviceLimitController(QObject *parent) : QObject(parent) {}

void DeviceLimitController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
    _loadDevices();
}

void DeviceLimitController::setEmail(const QString &email)
{
    if (email == m_email)
        return;
    m_email = email;
    emit argumentsChanged();
}

void DeviceLimitController::setCode(const QString &code)
{
    if (code == m_code)
        return;
    m_code = code;
    emit argumentsChanged();
}

QString DeviceLimitController::_formatDate(const QJsonValue &value, const QTimeZone &zone)
{
    if (value.isUndefined() || value.isNull())
        return {};
    const QString text = value.toVariant().toString().trimmed();
    if (text.isEmpty())
        return {};
    QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!at.isValid())
        at = QDateTime::fromString(text, Qt::ISODate);
    if (!at.isValid())
        return {};
    // The instant is converted to the zone before formatting: "2024-03-05T09:07:00Z" shown at
    // UTC+3 gives "05.03 12:07".
    return at.toTimeZone(zone).toString(QStringLiteral("dd.MM HH:mm"));
}

QString DeviceLimitController::platformMark(const QJsonValue &platform)
{
    // A value that is not text becomes empty here and ends at the last mark; the match is
    // case-sensitive.
    const QString p = platform.toString();
    if (p == QLatin1String("android"))
        return QStringLiteral("📱");
    if (p == QLatin1String("ios"))
        return QStringLiteral("🍎");
    if (p == QLatin1String("windows"))
        return QStringLiteral("💻");
    return QStringLiteral("📟");
}

QString DeviceLimitController::idOf(const QJsonObject &device)
{
    const QJsonValue id = device.value(QLatin1String("id"));
    if (id.isUndefined() || id.isNull())
        return {};
    // Seventeen digits keep long ids apart: the default six would turn 1234567 into "1.23457e+06".
    // This text is also what the removal request sends and what rows are matched by.
    if (id.isDouble())
        return QString::number(id.toDouble(), 'g', 17);
    return id.toVariant().toString();
}

QVariantList DeviceLimitController::rows() const
{
    QVariantList out;
    for (const QJsonValue &v : m_devices) {
        const QJsonObject d = v.toObject();
        const QJsonValue name = d.value(QLatin1String("name"));
        const QString id = idOf(d);
        out.append(QVariantMap{
            {QStringLiteral("id"), id},
            {QStringLiteral("name"),
             name.isString() && !name.toString().isEmpty() ? name.toString() : QStringLiteral("Устройство")},
            {QStringLiteral("mark"), platformMark(d.value(QLatin1String("platform")))},
            {QStringLiteral("date"), _formatDate(d.value(QLatin1String("lastSeen")))},
            {QStringLiteral("deleting"), m_deleting.contains(id)},
        });
    }
    return out;
}

QCoro::Task<> DeviceLimitController::_loadDevices()
{
    QPointer<DeviceLimitController> self(this);
    m_loading = true;
    m_error.clear();
    emit changed();
    try {
        if (!m_registry)
            throw PlainFailure(QStringLiteral("no registry"));
        const QJsonObject data = co_await m_registry->apiClient()->getDevicesPreview(m_email, m_code);
        if (!self)
            co_return;
        // A reply without a device array yields an empty list, not an error.
        const QJsonValue list = data.value(QLatin1String("devices"));
        m_devices = QJsonArray();
        // Anything but device objects is left out rather than shown broken.
        for (const QJsonValue &v : list.toArray())
            if (v.isObject())
                m_devices.append(v);
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        // The cause goes to the log only; the user sees one fixed sentence.
        qCInfo(lcDeviceLimit).noquote() << "device preview failed:" << failureText(e);
        m_error = QStringLiteral("Не удалось загрузить устройства");
    }
    m_loading = false;
    emit changed();
}

// The id is taken by value because the coroutine outlives the call in deleteDevice, whose
// reference may be dead after the first suspension.
QCoro::Task<> DeviceLimitController::_deleteDevice(QString id)
{
    // A second press on the same row is ignored while its removal runs; other rows are not
    // blocked.
    if (m_deleting.contains(id) || !m_registry)
        co_return;
    QPointer<DeviceLimitController> self(this);
    m_deleting.append(id);
    emit changed();
    try {
        co_await m_registry->apiClient()->deleteDevicePreview(m_email, m_code, id);
        if (!self)
            co_return;
        QJsonArray kept;
        // Filters the list as it is after the wait, so overlapping removals add up: with 1, 2, 3
        // listed and 1 and 2 in flight, the first answer leaves 2, 3 and the second leaves 3.
        for (const QJsonValue &v : m_devices)
            if (idOf(v.toObject()) != id)
                kept.append(v);
        m_devices = kept;
        m_deleting.removeAll(id);
        emit changed();
        // Comes last, when the rows are already consistent, because the owner closes the dialog on
        // it.
        emit deviceRemoved();
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        qCInfo(lcDeviceLimit).noquote() << "device removal failed:" << failureText(e);
        // Frees the row for another try; the device stays listed and m_error is left alone.
        m_deleting.removeAll(id);
        emit changed();
    }
}

} // namespace corvane
