// Accounts, their devices and their session tokens.
#pragma once

#include "db.h"
#include "http_server.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace devserver {

struct Account {
    QString id;
    QString email;
    QString name;
    QString vlessUuid;
    QString telegramId;
    bool emailVerified = false;
    bool hasSubscription = false;
    QString planName;
    bool activeFlag = false;
    qint64 endAt = 0;  // ms since the epoch
    int devicesLimit = 5;

    int daysLeft(qint64 now) const;
    bool isActive(qint64 now) const;
    bool isPaid(qint64 now) const;  // an active plan other than the free trial

    QJsonObject userJson() const;
    QJsonValue subscriptionJson(qint64 now) const;  // null without a subscription
    QJsonObject profileJson(qint64 now) const;     // user keys plus "subscription"
};

struct Device {
    QString id;        // record id
    QString deviceId;  // the client's own identifier
    QString name;
    QString platform;
    qint64 lastSeen = 0;

    QJsonObject json() const;
};

// The caller of a protected endpoint.
struct Caller {
    Account account;
    QString deviceId;  // empty while the token is not bound to a device
};

inline constexpr const char *freeTrialPlan = "Free Trial";

class Accounts {
public:
    using UuidSource = std::function<QString()>;

    Accounts(Db &db, UuidSource uuids) : _db(db), _uuids(std::move(uuids)) {}

    std::optional<Account> byId(const QString &id);
    std::optional<Account> byEmail(const QString &email);
    std::optional<Account> byTelegramId(const QString &telegramId);
    // A new account starts with an active three-day free trial and five devices.
    Account create(const QString &email);
    void save(const Account &account);

    QList<Device> devices(const QString &accountId);
    int deviceCount(const QString &accountId);
    std::optional<Device> device(const QString &accountId, const QString &deviceId);

    // Adds the device or refreshes it; false when the account is full and the device is new.
    bool registerDevice(const Account &account, const QString &deviceId, const QString &name,
                        const QString &platform, QString *recordId = nullptr);
    // Removes a device record of the account and revokes every token of that device.
    bool removeDevice(const QString &accountId, const QString &recordId);

    QString createSession(const QString &accountId, const QString &deviceId);

    // Checks "Authorization: Bearer" and returns the caller, or the answer to send.
    std::variant<Caller, HttpResponse> authenticate(const HttpRequest &request);

    static QString deviceLimitCode(int limit) { return QStringLiteral("DEVICE_LIMIT_REACHED:%1").arg(limit); }
    static QString headerDeviceName(const HttpRequest &request);
    static QString headerPlatform(const HttpRequest &request);

private:
    static Account fromRow(const QVariantMap &row);
    Db &_db;
    UuidSource _uuids;
};

}  // namespace devserver
