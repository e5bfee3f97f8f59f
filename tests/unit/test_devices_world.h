/*
 * Builds a signed-in client on an in-memory backend, so that device screens can be driven end to
 * end without a network. The world fills the backend's list in its constructor, a test then calls
 * `signIn()`, and `open()` or `sheet()` hands out a controller bound to the same registry.
 * Requests end in `answer()`, which reads and changes the public fields that the test sets, so a
 * changed field affects the next request.
 */
#pragma once

// What the devices tests share: a loopback backend with a device list, its
// removal and invitation tokens, and the client world signed in on it.

#include "client_world.h"

#include "core/services/devices_provider.h"
#include "core/storage/storage_service.h"
#include "features/devices/devices_controller.h"
#include "features/devices/share_sheet_controller.h"

#include <QJsonArray>

namespace corvane::testing {

inline QJsonObject deviceJson(const QString &id, const QString &name, const QString &platform,
                              const QString &deviceId, const QString &lastSeen)
{
    QJsonObject o{{"id", id}, {"name", name}, {"platform", platform}, {"lastSeen", lastSeen}};
    // An empty id leaves the key out altogether, so a test can play a backend entry that carries
    // no `deviceId`.
    if (!deviceId.isEmpty())
        o.insert(QStringLiteral("deviceId"), deviceId);
    return o;
}

class DevicesApi : public LoopbackBackend {
public:
    QJsonArray list;
    // Status of the next answers per path (200 when absent); a fault body's "error".
    QHash<QString, int> failStatus;
    QString failError = QStringLiteral("boom");
    // What "/auth/share" hands out.
    QString shareToken = QStringLiteral("tok-1");
    QString shareExpiresAt;

protected:
    Reply answer(const QString &path, const QUrlQuery &) override
    {
        // Item paths fold into one key, so a single `failStatus` entry covers each device. The
        // plain "/api/devices" has no trailing slash and keeps its own key.
        const QString key = path.startsWith(QLatin1String("/api/devices/")) ? QStringLiteral("/api/devices/:id") : path;
        // Checked before the list is touched, so a removal told to fail leaves `list` as it was.
        // The entry is not used up and stays until the test takes it out.
        if (failStatus.contains(key))
            return {failStatus.value(key), QJsonObject{{QStringLiteral("error"), failError}}};
        if (path == QLatin1String("/api/devices"))
            return data(list);
        if (key == QLatin1String("/api/devices/:id")) {
            // "/api/devices/r2" splits into "", "api", "devices", "r2", so section 3 to the end is
            // "r2".
            const QString id = path.section(QLatin1Char('/'), 3);
            for (int i = 0; i < list.size(); ++i)
                if (list.at(i).toObject().value(QStringLiteral("id")).toString() == id) {
                    // Returning at once keeps the loop from going on with shifted indexes.
                    list.removeAt(i);
                    return data(QJsonObject{{QStringLiteral("removed"), true}});
                }
            return notFound();
        }
        if (path == QLatin1String("/api/auth/share"))
            return data(QJsonObject{{QStringLiteral("token"), shareToken}, {QStringLiteral("expiresAt"), shareExpiresAt}});
        return notFound();
    }
};

struct DevicesWorld : ClientWorld<DevicesApi> {
    // 2026-06-01 12:00 UTC.
    static QDateTime start() { return QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC); }

    DevicesWorld() : ClientWorld(start())
    {
        registry->apiClient()->setRetryBaseDelay(std::chrono::milliseconds(5));
        // Five minutes after `start()`, so a fresh share token has 300 seconds to count.
        api.shareExpiresAt = QStringLiteral("2026-06-01T12:05:00Z");
        // "r3" carries the id from this client's own storage, which makes it the current device.
        // Reading that id needs the registry, so the list is filled here, after the base is built.
        api.list = QJsonArray{deviceJson("r1", "Pixel 8", "android", "dev-pixel", "2026-06-01T11:58:00Z"),
                              deviceJson("r2", "iPhone 15", "ios", "dev-iphone", "2026-05-31T09:00:00Z"),
                              deviceJson("r3", "Рабочий ноутбук", "windows", ownDeviceId(), "2026-06-01T11:59:30Z")};
    }

    // This client's own id, as the store keeps it.
    QString ownDeviceId() { return await(registry->storage()->getDeviceId()); }

    // A subscription with that limit (active or not), or none at all.
    void signIn(std::optional<bool> active = true, int devicesLimit = 5)
    {
        // Tests whether a value is there, not whether it is true: `false` still signs in with a
        // subscription, an inactive one.
        if (!active) {
            signInWith(std::nullopt);
            return;
        }
        QJsonObject s = subscription(QStringLiteral("Премиум"), 30, *active, QStringLiteral("2030-01-01T00:00:00Z"));
        s.insert(QStringLiteral("devicesLimit"), devicesLimit);
        signInWith(s);
    }

    std::unique_ptr<DevicesController> open()
    {
        auto c = std::make_unique<DevicesController>();
        // The controller gets a plain pointer, so the world has to outlive it, and the registry
        // must be set before opening.
        c->setRegistry(registry.get());
        c->_onOpened();
        return c;
    }

    std::unique_ptr<ShareSheetController> sheet()
    {
        auto c = std::make_unique<ShareSheetController>();
        c->setRegistry(registry.get());
        c->setCountdownTick(std::chrono::milliseconds(5));
        return c;
    }
};

} // namespace corvane::testing
