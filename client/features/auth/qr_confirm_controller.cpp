/*
 * Confirms a scanned QR token with the backend and turns the reply into the sentences the screen
 * shows. QML assigns the token first; componentComplete then finds the registry and starts
 * _confirm, whose coroutine fills either m_result or m_error. Both text getters compute from
 * m_result at every read, so the changed signal at the end refreshes them together with loading,
 * error and confirmed.
 */
#include "qr_confirm_controller.h"

#include "core/api/api_client.h"
#include "core/platform/failure.h"
#include "core/services/registry.h"

#include <QLoggingCategory>
#include <QQmlEngine>

Q_LOGGING_CATEGORY(lcQrConfirm, "corvane.qrconfirm")

namespace corvane {

QrConfirmController::QrConfirmController(QObject *parent) : QObject(parent) {}

void QrConfirmController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
    _confirm();
}

void QrConfirmController::setToken(const QString &token)
{
    if (token == m_token)
        return;
    m_token = token;
    emit tokenChanged();
}

QString QrConfirmController::admittedText() const
{
    const QJsonValue name = m_result.value(QLatin1String("deviceName"));
    // A missing, non-text or blank name falls back to the generic word; other names are shown
    // untrimmed.
    const QString shown = name.isString() && !name.toString().trimmed().isEmpty() ? name.toString()
                                                                                  : QStringLiteral("Устройство");
    return shown + QStringLiteral(" получило доступ к вашему аккаунту.");
}

QString QrConfirmController::subscriptionText() const
{
    const QJsonValue sub = m_result.value(QLatin1String("subscription"));
    if (!sub.isObject())
        return {};
    const QJsonObject s = sub.toObject();
    const QJsonValue days = s.value(QLatin1String("daysLeft"));
    // JSON numbers are read as doubles, so 12 prints as "12"; text passes through, and a missing
    // value leaves its place empty.
    const QString daysText = days.isDouble() ? QString::number(days.toDouble()) : days.toVariant().toString();
    return QStringLiteral("Подписка: ") + s.value(QLatin1String("planName")).toVariant().toString()
        + QStringLiteral(" · ") + daysText + QStringLiteral(" дн.");
}

QCoro::Task<> QrConfirmController::_confirm()
{
    if (m_started)
        co_return;
    // Stays set after a failure too, so a second call does nothing.
    m_started = true;
    QPointer<QrConfirmController> self(this);
    m_loading = true;
    m_error.clear();
    emit changed();
    try {
        if (!m_registry)
            throw PlainFailure(QStringLiteral("no registry"));
        // A link without a token is refused here rather than sent.
        if (m_token.trimmed().isEmpty())
            throw HttpFailure(HttpFailureKind::Other, QStringLiteral("no token"));
        const QJsonObject data = co_await m_registry->apiClient()->confirmQr(m_token.trimmed());
        // The screen may be gone when the request returns; members are touched only while the
        // QPointer still holds.
        if (!self)
            co_return;
        m_result = data;
        m_hasResult = true;
        qCInfo(lcQrConfirm) << "a device was admitted by QR code";
    } catch (const HttpFailure &f) {
        if (!self)
            co_return;
        const QString text = f.errorCode().value_or(QString());
        m_error = text.isEmpty() ? QStringLiteral("Ошибка подтверждения") : text;
        qCInfo(lcQrConfirm).noquote() << "QR confirmation refused:" << f.text();
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        m_error = failureText(e);
    }
    m_loading = false;
    emit changed();
}

} // namespace corvane
