/*
 * Sends notices to the desktop over the session bus without blocking the caller. Each successful
 * reply carries the id the server gave the notice; it is stored by kind and sent along with the
 * next notice of that kind, which then replaces the earlier one. Failures are only logged at debug
 * level.
 */
#include "desktop_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QVariantMap>

Q_LOGGING_CATEGORY(lcNotify, "corvane.notify")

namespace corvane {

void DesktopNotifications::notify(const QString &kind, const QString &summary, const QString &body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("corvane")}};
    // Argument order and types follow the Notify signature. An id of 0 asks for a new notice, and
    // the final -1 leaves the display time to the server.
    call << QStringLiteral("Corvane") << m_shown.value(kind, 0u) << QStringLiteral("corvane") << summary << body
         << QStringList() << hints << -1;
    // Never auto-start a service for a notice; a desktop without one simply has none.
    call.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, kind, watcher] {
        watcher->deleteLater();
        // An error leaves the stored id as it was.
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            qCDebug(lcNotify) << "no notification service:" << reply.error().name();
            return;
        }
        m_shown.insert(kind, reply.value());
    });
    qCInfo(lcNotify) << "notice" << kind;
}

} // namespace corvane
