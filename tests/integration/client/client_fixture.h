#pragma once

// A client registry for one test: real ApiClient and AuthNotifier against a
// loopback backend, in-memory stores that can be made to fail, and short
// intervals so that nothing waits through production timings.

#include "core/api/api_client.h"
#include "core/platform/device_info.h"
#include "core/platform/failure.h"
#include "core/platform/tunnel_channel.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_store.h"
#include "core/storage/storage_service.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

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

class FixedDeviceInfo final : public DeviceInfo {
public:
    explicit FixedDeviceInfo(QString name, bool refuse = false) : m_name(std::move(name)), m_refuse(refuse) {}
    QString computerName() const override
    {
        if (m_refuse)
            throw PlainFailure(QStringLiteral("refused"));
        return m_name;
    }

private:
    QString m_name;
    bool m_refuse;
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
        auto s = std::make_unique<MemorySecureStore>();
        secure = s.get();
        registry->setSecureStore(std::move(s));
        if (preferences) {
            registry->setPreferences(std::move(preferences));
        } else {
            auto p = std::make_unique<MemoryPreferences>();
            prefs = p.get();
            registry->setPreferences(std::move(p));
        }
        auto c = std::make_unique<RecordingChannel>();
        channel = c.get();
        registry->setTunnelChannel(std::move(c));
        registry->setDeviceInfo(std::make_unique<FixedDeviceInfo>(deviceName));

        ApiClient *client = api();
        client->setRetryBaseDelay(std::chrono::milliseconds(20));
        client->setReceiveTimeout(std::chrono::milliseconds(3000));
        client->setConnectTimeout(std::chrono::milliseconds(3000));
        client->setStoreReadLimit(std::chrono::milliseconds(300));
    }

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

// Plain HTTP calls to the development service's API and dev controls, outside
// the client under test.
inline QJsonValue devRequest(const QString &base, const QByteArray &method, const QString &pathAndQuery,
                             const QJsonObject &body = {}, int *status = nullptr)
{
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(base + pathAndQuery));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *reply = method == "GET"
        ? nam.get(request)
        : nam.sendCustomRequest(request, method, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray bytes = reply->readAll();
    reply->deleteLater();
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

inline void devFail(const QString &base, const QJsonObject &rule)
{
    devRequest(base, "POST", QStringLiteral("/dev/fail"), rule);
}

inline QString latestCode(const QString &base, const QString &email)
{
    const QJsonValue v = devRequest(base, "GET",
                                    QStringLiteral("/dev/outbox?email=") + QString::fromLatin1(QUrl::toPercentEncoding(email)));
    return v.toObject().value(QLatin1String("data")).toArray().at(0).toObject().value(QLatin1String("code")).toString();
}

// Signs `email` in on a device of its own and gives the "data" of the answer
// ("token", "user", "subscription").
inline QJsonObject signInByCode(const QString &base, const QString &email,
                                const QString &deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    devRequest(base, "POST", QStringLiteral("/api/auth/send-code"), QJsonObject{{"email", email}});
    const QString code = latestCode(base, email);
    const QJsonObject device{{"name", "helper"}, {"platform", "windows"}, {"deviceId", deviceId}};
    const QJsonValue v = devRequest(base, "POST", QStringLiteral("/api/auth/verify-code"),
                                    QJsonObject{{"email", email}, {"code", code}, {"device", device}});
    return v.toObject().value(QLatin1String("data")).toObject();
}

} // namespace corvane::testing
