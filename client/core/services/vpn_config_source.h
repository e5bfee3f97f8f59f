#pragma once

#include "../models/models.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace corvane {

class StorageService;

// Where the tunnel configuration comes from: the backend's "/config", with the
// last good answer kept in the secure store for when the backend cannot be
// reached.
class VpnConfigSource : public QObject {
    Q_OBJECT
public:
    using Request = std::function<QCoro::Task<QJsonObject>(bool autoMode, QStringList excluded,
                                                           QStringList packages, bool killSwitch, QString serverId)>;

    struct Limits {
        std::chrono::milliseconds withCache{6000};
        std::chrono::milliseconds withoutCache{15000};
        std::chrono::milliseconds cacheRead{5000};  // the secure store may hang on a locked keyring
    };

    static inline const QString kSubscriptionExpired = QStringLiteral("SUBSCRIPTION_EXPIRED");
    static inline const QString kNoCacheMessage = QStringLiteral(
        "Нет подключения к серверу и нет кэша. Подключитесь к интернету для первого запуска.");

    VpnConfigSource(StorageService *storage, Request request, QObject *parent = nullptr);

    void setLimits(const Limits &limits) { m_limits = limits; }

    // The "data" of "/config", or the cached one when the backend cannot be
    // reached (then `fromCache` is set); fails with "SUBSCRIPTION_EXPIRED"
    // after a 403.
    QCoro::Task<QJsonObject> fetch(bool autoMode, QStringList excluded, QStringList packages, bool killSwitch,
                                   std::optional<Server> server, bool *fromCache = nullptr);
    // The cached answer as stored; nothing when absent, unreadable or slow.
    QCoro::Task<std::optional<QString>> readCache();
    // Drops the log file setting and the per-application exclusions, which
    // the engine must not receive. Everything else stays as it was.
    static QJsonObject patchForPlatform(QJsonObject config);
    // Clears the cache's former location in the preferences store.
    void migrateOldCache();

private:
    StorageService *m_storage;
    Request m_request;
    Limits m_limits;
};

} // namespace corvane
