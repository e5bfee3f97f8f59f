#pragma once

#include "http.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

namespace corvane {

class DeviceInfo;
class StorageService;

// Machine error codes: the backend's come in the "error" value of an error
// body, the client's own travel as failure texts. Device-limit codes are
// matched by prefix (they may end with ":" and the limit), the rest exactly.
namespace errorcodes {
inline const QString deviceLimitReached = QStringLiteral("DEVICE_LIMIT_REACHED");
inline const QString deviceRemoved = QStringLiteral("DEVICE_REMOVED");
inline const QString subscriptionRequired = QStringLiteral("SUBSCRIPTION_REQUIRED");
inline const QString subscriptionExpired = QStringLiteral("SUBSCRIPTION_EXPIRED");
inline const QString noNetwork = QStringLiteral("NO_NETWORK");
} // namespace errorcodes

// The single client of the service's backend. Every request carries the bearer
// token and the device id; network failures are retried twice; three 401
// answers in a row outside sign-in end the session through onUnauthorized.
class ApiClient : public QObject {
    Q_OBJECT
public:
    // The platform this client reports to the backend.
    static inline const QString platform = QStringLiteral("windows");

    ApiClient(QString baseAddress, StorageService *storage, DeviceInfo *deviceInfo, QObject *parent = nullptr);
    ~ApiClient() override;

    HttpClient *http() const { return m_http; }

    // Tuning, mainly for tests: the first retry waits `base`, the second twice that.
    void setConnectTimeout(std::chrono::milliseconds t) { m_http->setConnectTimeout(t); }
    void setReceiveTimeout(std::chrono::milliseconds t) { m_http->setReceiveTimeout(t); }
    void setTotalTimeout(std::chrono::milliseconds t) { m_http->setTotalTimeout(t); }
    void setRetryBaseDelay(std::chrono::milliseconds base) { m_retryBase = base; }
    // How long a request waits for the token and for the device id.
    void setStoreReadLimit(std::chrono::milliseconds limit) { m_storeReadLimit = limit; }

    // Raised by the sign-in flows around their own requests: a 401 then does
    // not count toward the automatic sign-out.
    bool suppress401() const { return m_suppress401; }
    void setSuppress401(bool on) { m_suppress401 = on; }
    // 401 answers in a row that counted.
    int unauthorizedCount() const { return m_unauthorizedCount; }
    // Run (not waited for) after the third 401 in a row.
    void setOnUnauthorized(std::function<void()> callback) { m_onUnauthorized = std::move(callback); }

    // Endpoints. Each fails with the HttpFailure of its request (after the
    // retries), or with a TypeFailure when the answer has an unexpected shape.
    QCoro::Task<> sendEmailCode(QString email);
    // The whole body; its "data" holds "token", "user", "subscription".
    QCoro::Task<QJsonObject> verifyEmailCode(QString email, QString code, QString deviceId, QString deviceName);
    QCoro::Task<QJsonObject> getDevicesPreview(QString email, QString code);
    // `deviceId` is the backend's record id of the device to remove.
    QCoro::Task<> deleteDevicePreview(QString email, QString code, QString deviceId);
    // The whole body; its "data" is the profile.
    QCoro::Task<QJsonObject> getProfile();
    QCoro::Task<> registerDevice(QString deviceId, QString name);
    QCoro::Task<> heartbeat(QString deviceId);
    // The device objects, to be read with Device::fromJson.
    QCoro::Task<QJsonArray> getDevices();
    QCoro::Task<> removeDevice(QString id);
    // The server objects, to be read with Server::fromJson.
    QCoro::Task<QJsonArray> getServers();
    // `serverId` empty: no server chosen.
    QCoro::Task<QJsonObject> getConfig(bool autoMode, QStringList excluded, QStringList packages, bool killSwitch,
                                       QString serverId);
    QCoro::Task<QJsonObject> createQrSession();
    QCoro::Task<QJsonObject> getQrStatus(QString token);
    QCoro::Task<QJsonObject> confirmQr(QString token);
    // The whole body; its "data" holds "token", "user", "subscription".
    QCoro::Task<QJsonObject> joinWithShareToken(QString token, QString deviceId, QString deviceName);
    QCoro::Task<QJsonObject> generateShareToken();
    QCoro::Task<> bindEmailSendCode(QString email);
    QCoro::Task<> bindEmailVerify(QString email, QString code);
    QCoro::Task<QString> getTelegramBindToken();
    QCoro::Task<QJsonObject> applyPromoCode(QString code);
    QCoro::Task<QString> getWebSessionUrl();
    QCoro::Task<> syncBotSubscription();

    // Folds a text to ASCII for a header value: typographic dashes, quotes and
    // apostrophes to their ASCII forms, every other non-ASCII code unit to "?".
    static QString _sanitizeHeaderValue(const QString &value);

private:
    QCoro::Task<HttpResponse> send(HttpRequest request);
    HttpRequest qrCreateRequest(const QString &deviceId) const;
    QCoro::Task<QString> deviceIdOrUnknown();

    QCoro::Task<> onRequest(HttpRequest &request);
    void onResponse(const HttpResponse &response);
    QCoro::Task<HttpResponse> onFailure(HttpRequest request, HttpFailure failure);

    HttpClient *m_http;
    StorageService *m_storage;
    DeviceInfo *m_deviceInfo;
    std::chrono::milliseconds m_retryBase{800};
    std::chrono::milliseconds m_storeReadLimit{5000};
    bool m_suppress401 = false;
    int m_unauthorizedCount = 0;
    std::function<void()> m_onUnauthorized;
};

} // namespace corvane
