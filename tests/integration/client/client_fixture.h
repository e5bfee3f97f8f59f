#pragma once

// A client registry for one test: real ApiClient and AuthNotifier against a
// loopback backend, in-memory stores that can be made to fail, and short
// intervals so that nothing waits through production timings.

#include "dev_http.h"
#include "registry_parts.h"

#include "core/api/api_client.h"
#include "core/platform/device_info.h"
#include "core/platform/failure.h"
#include "core/platform/tunnel_channel.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_store.h"
#include "core/storage/storage_service.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QTcpServer>
#include <QUrlQuery>

#include <memory>

namespace corvane::testing {

// The native channel is out of scope here: it records what was asked and
// fails like a missing engine.
class RecordingChannel final : public TunnelChannel {
public:
    QStringList calls;
    QCoro::Task<QJsonValue> invoke(QString method, QJsonValue) override
    {
        calls << method;
        throw PlatformFailure(QStringLiteral("UNAVAILABLE"), QStringLiteral("no engine in this test"));
        co_return QJsonValue();
    }
};

struct ClientFixture {
    std::unique_ptr<Registry> registry;
    MemorySecureStore *secure = nullptr;
    MemoryPreferences *prefs = nullptr;
    RecordingChannel *channel = nullptr;

    explicit ClientFixture(const QString &apiBase, std::unique_ptr<PreferencesStore> preferences = nullptr,
                           const QString &deviceName = QStringLiteral("test-box"))
    {
        AppSettings settings;
        settings.apiBase = apiBase;
        registry = std::make_unique<Registry>(settings);
        secure = give<MemorySecureStore>(*registry, &Registry::setSecureStore);
        if (preferences)
            registry->setPreferences(std::move(preferences));
        else
            prefs = give<MemoryPreferences>(*registry, &Registry::setPreferences);
        channel = give<RecordingChannel>(*registry, &Registry::setTunnelChannel);
        registry->setDeviceInfo(std::make_unique<FixedDeviceInfo>(deviceName));

        ApiClient *client = api();
        client->setRetryBaseDelay(std::chrono::milliseconds(20));
        client->setReceiveTimeout(std::chrono::milliseconds(3000));
        client->setConnectTimeout(std::chrono::milliseconds(3000));
        client->setStoreReadLimit(std::chrono::milliseconds(300));
    }

    // Abandoned store operations (a hung keyring) resume into the store and
    // their callers; let them end while everything is still there.
    ~ClientFixture()
    {
        QDeadlineTimer limit(10000);
        while (secure->pending() > 0 && !limit.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    ClientFixture(const ClientFixture &) = delete;
    ClientFixture &operator=(const ClientFixture &) = delete;

    ApiClient *api() { return registry->apiClient(); }
    StorageService *storage() { return registry->storage(); }
    AuthNotifier *auth()
    {
        AuthNotifier *a = registry->authProvider();
        if (!m_tuned) {
            m_tuned = true;
            AuthTimings t;
            t.heartbeatInterval = std::chrono::milliseconds(100);
            t.tokenCheckLimit = std::chrono::milliseconds(300);
            t.profileLimit = std::chrono::milliseconds(2000);
            t.deletionLimit = std::chrono::milliseconds(300);
            t.startupLimit = std::chrono::milliseconds(4000);
            a->setTimings(t);
        }
        return a;
    }

    void setToken(const QString &token) { secure->entries.insert(securekeys::authToken, token); }
    bool hasToken() const { return secure->entries.contains(securekeys::authToken); }
    bool hasProfileCache() const { return secure->entries.contains(securekeys::profileCache); }

private:
    bool m_tuned = false;
};

} // namespace corvane::testing
