#pragma once

// Stand-ins for the desktop's session-bus services: a notification server
// that records what it is asked to show, and a StatusNotifier watcher with a
// host, so that tray icons register with it. Tests own them on the private
// bus that scripts/test makes; other clients on that bus may talk to them
// too, so each record carries the sender's process id.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace corvane::testing {

inline uint senderPid(const QDBusMessage &message)
{
    const auto reply = QDBusConnection::sessionBus().interface()->servicePid(message.service());
    return reply.isValid() ? reply.value() : 0;
}

class NotificationStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notice {
        QString summary;
        QString body;
        uint pid = 0;
    };

    bool registerOnBus()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        return bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots)
            && bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    void unregister()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }

    // The summaries shown for the process `pid`.
    QStringList summariesOf(uint pid) const
    {
        QStringList out;
        for (const Notice &n : notices) {
            if (n.pid == pid)
                out << n.summary;
        }
        return out;
    }

    QList<Notice> notices;

public slots:
    uint Notify(const QString &, uint replacesId, const QString &, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &, int, const QDBusMessage &message)
    {
        notices.append({summary, body, senderPid(message)});
        emit shown(summary);
        return replacesId ? replacesId : uint(notices.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    void CloseNotification(uint) {}

signals:
    void shown(const QString &summary);
};

class WatcherStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
public:
    bool registerOnBus()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        return bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties
                                      | QDBusConnection::ExportAllSignals)
            && bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }
    void unregister()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    }

    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList registeredItems() const { return items; }

    // "service" (a bus name, sometimes with an object path) -> sender.
    QStringList items;
    QList<uint> pids;
    QStringList senders;

public slots:
    void RegisterStatusNotifierItem(const QString &service, const QDBusMessage &message)
    {
        items << service;
        pids << senderPid(message);
        senders << message.service();
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString &) {}

signals:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();
};

} // namespace corvane::testing
