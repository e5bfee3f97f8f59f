/*
 * Keeps accounts, their devices and their sessions in the database, and works out who is calling
 * from a request's bearer token. An Account is a plain copy of a row: a change to it is stored
 * only by save(). authenticate() goes from the token's hash to the session, then to the account
 * and the device, and registers a device it has no row for if the account's limit allows.
 * removeDevice() marks sessions as revoked, which authenticate() then turns into a refusal. A
 * device has two ids: that of its row, and the one the client goes by.
 */
#include "accounts.h"

#include "util.h"

#include <QJsonArray>

namespace devserver {

namespace {
constexpr qint64 dayMs = 24LL * 60 * 60 * 1000;
}

int Account::daysLeft(qint64 now) const
{
    if (!hasSubscription || endAt <= now)
        return 0;
    // Rounds up, so a started day counts in full: one millisecond left gives 1, exactly two days
    // give 2, and a millisecond more gives 3. The active flag plays no part here.
    return int((endAt - now + dayMs - 1) / dayMs);
}

bool Account::isActive(qint64 now) const
{
    return hasSubscription && activeFlag && endAt > now;
}

bool Account::isPaid(qint64 now) const
{
    return isActive(now) && planName != QLatin1String(freeTrialPlan);
}

QJsonObject Account::userJson() const
{
    QJsonObject o;
    o.insert("id", id);
    o.insert("email", email);
    o.insert("name", name.isEmpty() ? QJsonValue() : QJsonValue(name));
    o.insert("vlessUuid", vlessUuid);
    o.insert("telegramId", telegramId.isEmpty() ? QJsonValue() : QJsonValue(telegramId));
    o.insert("emailVerified", emailVerified);
    return o;
}

QJsonValue Account::subscriptionJson(qint64 now) const
{
    if (!hasSubscription)
        return QJsonValue();
    QJsonObject o;
    o.insert("isActive", isActive(now));
    o.insert("endDate", isoTime(endAt));
    o.insert("planName", planName);
    o.insert("daysLeft", daysLeft(now));
    o.insert("devicesLimit", devicesLimit);
    return o;
}

QJsonObject Account::profileJson(qint64 now) const
{
    QJsonObject o = userJson();
    // The key is present even without a subscription; its value is then null.
    o.insert("subscription", subscriptionJson(now));
    return o;
}

QJsonObject Device::json() const
{
    return QJsonObject{{"id", id}, {"name", name}, {"platform", platform}, {"deviceId", deviceId},
                       {"lastSeen", isoTime(lastSeen)}};
}

Account Accounts::fromRow(const QVariantMap &row)
{
    Account a;
    a.id = row.value("id").toString();
    a.email = row.value("email").toString();
    a.name = row.value("name").toString();
    a.vlessUuid = row.value("vless_uuid").toString();
    a.telegramId = row.value("telegram_id").toString();
    a.emailVerified = row.value("email_verified").toInt() != 0;
    // No column says outright whether there is a subscription: a NULL plan_name means none, and
    // save() writes NULL back for it.
    a.hasSubscription = !row.value("plan_name").isNull();
    a.planName = row.value("plan_name").toString();
    a.activeFlag = row.value("sub_active").toInt() != 0;
    a.endAt = row.value("end_at").toLongLong();
    a.devicesLimit = row.value("devices_limit").toInt();
    return a;
}

std::optional<Account> Accounts::byId(const QString &id)
{
    auto row = _db.row(QStringLiteral("SELECT * FROM accounts WHERE id = ?"), {id});
    return row ? std::optional(fromRow(*row)) : std::nullopt;
}

std::optional<Account> Accounts::byEmail(const QString &email)
{
    // Addresses are looked up in normal form. create() stores them so, but save() writes what it
    // is given, so a changed address must be normalised by whoever sets it.
    auto row = _db.row(QStringLiteral("SELECT * FROM accounts WHERE email = ?"), {normalizeEmail(email)});
    return row ? std::optional(fromRow(*row)) : std::nullopt;
}

std::optional<Account> Accounts::byTelegramId(const QString &telegramId)
{
    // save() stores a missing Telegram id as NULL, which "=" in SQL does not match, so accounts
    // without one are not found here.
    auto row = _db.row(QStringLiteral("SELECT * FROM accounts WHERE telegram_id = ?"), {telegramId});
    return row ? std::optional(fromRow(*row)) : std::nullopt;
}

Account Accounts::create(const QString &email)
{
    Account a;
    a.id = randomUuid();
    a.email = normalizeEmail(email);
    a.vlessUuid = _uuids();
    a.hasSubscription = true;
    a.planName = QString::fromLatin1(freeTrialPlan);
    a.activeFlag = true;
    a.endAt = nowMs() + 3 * dayMs;
    a.devicesLimit = 5;
    // save() is an UPDATE, so the row has to exist before it can fill in the plan. vless_uuid and
    // created_at are set here because save() leaves them out.
    _db.exec(QStringLiteral("INSERT INTO accounts(id, email, vless_uuid, created_at) VALUES(?, ?, ?, ?)"),
             {a.id, a.email, a.vlessUuid, nowMs()});
    save(a);
    return a;
}

void Accounts::save(const Account &a)
{
    _db.exec(QStringLiteral("UPDATE accounts SET email = ?, name = ?, telegram_id = ?, email_verified = ?,"
                            " plan_name = ?, sub_active = ?, end_at = ?, devices_limit = ? WHERE id = ?"),
             {a.email, a.name.isEmpty() ? QVariant() : QVariant(a.name),
              a.telegramId.isEmpty() ? QVariant() : QVariant(a.telegramId), a.emailVerified ? 1 : 0,
              a.hasSubscription ? QVariant(a.planName) : QVariant(), a.activeFlag ? 1 : 0, a.endAt, a.devicesLimit,
              a.id});
}

static Device deviceFromRow(const QVariantMap &row)
{
    Device d;
    d.id = row.value("id").toString();
    d.deviceId = row.value("device_id").toString();
    d.name = row.value("name").toString();
    d.platform = row.value("platform").toString();
    d.lastSeen = row.value("last_seen").toLongLong();
    return d;
}

QList<Device> Accounts::devices(const QString &accountId)
{
    QList<Device> out;
    // The rowid settles ties, so that devices added in the same millisecond keep a fixed order.
    for (const auto &row : _db.rows(QStringLiteral("SELECT * FROM devices WHERE account_id = ? ORDER BY created_at, rowid"),
                                    {accountId}))
        out.append(deviceFromRow(row));
    return out;
}

int Accounts::deviceCount(const QString &accountId)
{
    return _db.scalar(QStringLiteral("SELECT COUNT(*) FROM devices WHERE account_id = ?"), {accountId}).toInt();
}

std::optional<Device> Accounts::device(const QString &accountId, const QString &deviceId)
{
    auto row = _db.row(QStringLiteral("SELECT * FROM devices WHERE account_id = ? AND device_id = ?"),
                       {accountId, deviceId});
    return row ? std::optional(deviceFromRow(*row)) : std::nullopt;
}

bool Accounts::registerDevice(const Account &account, const QString &deviceId, const QString &name,
                              const QString &platform, QString *recordId)
{
    const qint64 now = nowMs();
    // A known device gets through even at the limit, since it takes no new place. Its created_at
    // stays, and so does its position in devices().
    if (auto existing = device(account.id, deviceId)) {
        _db.exec(QStringLiteral("UPDATE devices SET name = ?, platform = ?, last_seen = ? WHERE id = ?"),
                 {name, platform, now, existing->id});
        if (recordId)
            *recordId = existing->id;
        return true;
    }
    // With a limit of 5, a count of 4 lets one more in, and a count of 5 refuses it and leaves
    // recordId untouched.
    if (deviceCount(account.id) >= account.devicesLimit)
        return false;
    const QString id = randomUuid();
    _db.exec(QStringLiteral("INSERT INTO devices(id, account_id, device_id, name, platform, last_seen, created_at)"
                            " VALUES(?, ?, ?, ?, ?, ?, ?)"),
             {id, account.id, deviceId, name, platform, now, now});
    if (recordId)
        *recordId = id;
    return true;
}

bool Accounts::removeDevice(const QString &accountId, const QString &recordId)
{
    // Asking for both ids keeps one account from removing another's device. The device_id is
    // fetched now because the sessions are found by it after the row is gone.
    auto row = _db.row(QStringLiteral("SELECT device_id FROM devices WHERE id = ? AND account_id = ?"),
                       {recordId, accountId});
    if (!row)
        return false;
    _db.exec(QStringLiteral("DELETE FROM devices WHERE id = ?"), {recordId});
    // Tokens stay known so that the device learns why it was signed out.
    _db.exec(QStringLiteral("UPDATE sessions SET revoked = 'DEVICE_REMOVED' WHERE account_id = ? AND device_id = ?"
                            " AND revoked IS NULL"),
             {accountId, row->value("device_id")});
    return true;
}

QString Accounts::createSession(const QString &accountId, const QString &deviceId)
{
    // Only the hash is stored, so the return value is the one chance to hand the token out.
    const QString token = randomToken();
    _db.exec(QStringLiteral("INSERT INTO sessions(token_hash, account_id, device_id, created_at) VALUES(?, ?, ?, ?)"),
             {tokenHash(token), accountId, deviceId.isNull() ? QStringLiteral("") : deviceId, nowMs()});
    return token;
}

QString Accounts::headerDeviceName(const HttpRequest &request)
{
    const QString name = QString::fromUtf8(request.header("x-device-name")).trimmed();
    return name.isEmpty() ? QStringLiteral("Unknown Device") : name.left(128);
}

QString Accounts::headerPlatform(const HttpRequest &request)
{
    const QString platform = QString::fromUtf8(request.header("x-device-platform")).trimmed();
    return platform.isEmpty() ? QStringLiteral("windows") : platform.left(32);
}

std::variant<Caller, HttpResponse> Accounts::authenticate(const HttpRequest &request)
{
    const QByteArray authorization = request.header("authorization").trimmed();
    // The scheme is matched in any letter case; the 7 below is the length of "bearer " with its
    // space.
    if (!authorization.toLower().startsWith("bearer "))
        return HttpResponse::error(401, QStringLiteral("Требуется авторизация"));
    const QString token = QString::fromUtf8(authorization.mid(7).trimmed());
    if (token.isEmpty() || token.size() > 256)
        return HttpResponse::error(401, QStringLiteral("Требуется авторизация"));

    const QString hash = tokenHash(token);
    auto session = _db.row(QStringLiteral("SELECT * FROM sessions WHERE token_hash = ?"), {hash});
    if (!session)
        return HttpResponse::error(401, QStringLiteral("Сессия недействительна. Войдите снова."));
    // The stored reason becomes the error text, so a client whose device went through
    // removeDevice() gets DEVICE_REMOVED here instead of the general message.
    if (!session->value("revoked").isNull())
        return HttpResponse::error(401, session->value("revoked").toString());
    auto account = byId(session->value("account_id").toString());
    if (!account)
        return HttpResponse::error(401, QStringLiteral("Сессия недействительна. Войдите снова."));

    Caller caller{*account, session->value("device_id").toString()};
    if (caller.deviceId.isEmpty()) {
        // A token issued without a device (a web sign-in) belongs to the first device that uses it.
        const QString headerId = QString::fromUtf8(request.header("x-device-id")).trimmed();
        // A header that is empty, "unknown" or over 128 characters binds nothing; the caller then
        // passes with an empty deviceId, and no device row is made or checked.
        if (!headerId.isEmpty() && headerId != QLatin1String("unknown") && headerId.size() <= 128) {
            caller.deviceId = headerId;
            // Bound before the limit is checked: a 403 below leaves the binding in place, and a
            // later request with this token tries to register the device again, which works once a
            // place is free.
            _db.exec(QStringLiteral("UPDATE sessions SET device_id = ? WHERE token_hash = ?"), {headerId, hash});
        }
    }
    if (!caller.deviceId.isEmpty()) {
        // A known device only has its last_seen renewed; its name and platform stay. One without a
        // row goes through registerDevice() and can hit the limit.
        if (auto d = device(account->id, caller.deviceId)) {
            _db.exec(QStringLiteral("UPDATE devices SET last_seen = ? WHERE id = ?"), {nowMs(), d->id});
        } else if (!registerDevice(*account, caller.deviceId, headerDeviceName(request), headerPlatform(request))) {
            return HttpResponse::error(403, deviceLimitCode(account->devicesLimit));
        }
    }
    return caller;
}

}  // namespace devserver
