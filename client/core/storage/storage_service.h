#pragma once

#include "preferences.h"
#include "secure_store.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace corvane {

namespace securekeys {
inline const QString authToken = QStringLiteral("auth_token");
inline const QString profileCache = QStringLiteral("profile_cache");
inline const QString vpnConfigCache = QStringLiteral("vpn_cfg_cached_config_normal");
} // namespace securekeys

// Secrets and account caches in the secure store, and the device identifier in
// the preferences store. Holds no state of its own beyond the two stores.
class StorageService {
public:
    StorageService(SecureStore *secure, PreferencesStore *preferences)
        : m_secure(secure), m_prefs(preferences) {}

    QCoro::Task<> saveToken(QString token);
    QCoro::Task<std::optional<QString>> getToken();
    QCoro::Task<bool> hasToken();
    QCoro::Task<> deleteToken();

    QCoro::Task<> saveProfileCache(QString json);
    QCoro::Task<std::optional<QString>> getProfileCache();
    QCoro::Task<> deleteProfileCache();

    QCoro::Task<> saveVpnConfigCache(QString json);
    QCoro::Task<std::optional<QString>> getVpnConfigCache();
    // The tunnel configuration holds the account's credentials: it goes at sign-out.
    QCoro::Task<> deleteVpnConfigCache();

    // A random version-4 UUID made on first use and kept for good.
    QCoro::Task<QString> getDeviceId();

    QCoro::Task<> _safeWrite(QString key, QString value);

    SecureStore *secureStore() const { return m_secure; }
    PreferencesStore *preferences() const { return m_prefs; }

private:
    SecureStore *m_secure;
    PreferencesStore *m_prefs;
};

} // namespace corvane
