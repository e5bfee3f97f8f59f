/*
 * Fetches a binding token and opens the browser with it, once when the screen is first shown and
 * again on each retry. _initAndLaunch() gets the token and hands it to _launchOAuth(); exceptions
 * from either end up as the error text of the former. Loading ends when the browser has been asked
 * to open, not when the binding is done.
 */
#include "bind_telegram_controller.h"

#include "core/api/api_client.h"
#include "core/platform/failure.h"
#include "core/services/registry.h"
#include "core/services/telegram_binding.h"

#include <QLoggingCategory>
#include <QQmlEngine>

Q_LOGGING_CATEGORY(lcBindTelegram, "corvane.bind_telegram")

namespace corvane {

namespace {
const QString kNoBrowser = QStringLiteral("Не удалось открыть браузер");
} // namespace

BindTelegramController::BindTelegramController(QObject *parent) : QObject(parent) {}

void BindTelegramController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
}

void BindTelegramController::set(bool loading, const QString &error)
{
    // Without a real change no signal goes out, so bindings are not evaluated for nothing.
    if (loading == m_loading && error == m_error)
        return;
    m_loading = loading;
    m_error = error;
    emit changed();
}

void BindTelegramController::shown()
{
    if (m_started)
        return;
    m_started = true;
    _initAndLaunch();
}

void BindTelegramController::retry()
{
    // Also set here, so a shown() arriving after a retry does not start a second flow.
    m_started = true;
    _initAndLaunch();
}

QCoro::Task<> BindTelegramController::_initAndLaunch()
{
    QPointer<BindTelegramController> self(this);
    // If a retry raises the number from 1 to 2, the first start still holds 1, sees the mismatch
    // after its wait and stops without opening a browser.
    const quint64 generation = ++m_generation;
    set(true, QString());
    QString failure;
    try {
        if (!m_registry)
            throw PlainFailure(QStringLiteral("no registry"));
        const QString state = co_await m_registry->apiClient()->getTelegramBindToken();
        if (!self || generation != m_generation)
            co_return;
        co_await _launchOAuth(state);
    } catch (const std::exception &e) {
        failure = failureText(e);
    }
    // A late failure of an older start must not overwrite the newer one's state.
    if (!self || generation != m_generation || failure.isEmpty())
        co_return;
    qCInfo(lcBindTelegram).noquote() << "binding not started:" << failure;
    set(false, QStringLiteral("Ошибка: ") + failure);
}

QCoro::Task<> BindTelegramController::_launchOAuth(QString state)
{
    set(true, QString());
    if (!m_registry)
        throw PlainFailure(QStringLiteral("no registry"));
    const bool opened = openTelegramAuthorization(*m_registry, state, false);
    set(false, opened ? QString() : kNoBrowser);
    co_return;
}

} // namespace corvane
