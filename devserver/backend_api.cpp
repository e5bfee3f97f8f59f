// The backend API under "/api": sign-in, devices, QR sessions, invitations,
// account bindings, promo codes, billing hand-off, servers and configurations.
#include "app.h"
#include "installer.h"
#include "core_config.h"
#include "util.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace devserver {

namespace {

constexpr qint64 minuteMs = 60LL * 1000;
// Compared with the attempts column: after five wrong guesses a code no longer matches, even when
// it is then entered correctly.
constexpr int maxCodeAttempts = 5;
constexpr int maxCodesPerMinute = 10;

// One text for a wrong, expired, used up or exhausted code, since checkCode() does not tell its
// caller which it was.
const QString wrongCode = QStringLiteral("Неверный или просроченный код");

// Runs a handler for a signed-in caller only.
template <typename F>
HttpResponse withCaller(App &app, HttpRequest &request, F &&f)
{
    // The variant holds either the caller or a finished refusal, which is passed on without
    // running f. The Caller handed to f lives in this local result, so f must not keep a reference
    // to it after it returns.
    auto result = app.accounts.authenticate(request);
    if (auto *response = std::get_if<HttpResponse>(&result))
        return *response;
    return f(std::get<Caller>(result));
}

// Meant for ids from the X-Device-Id header, which do not pass through the length checks of
// Fields. An id of blanks counts as missing.
bool validDeviceId(const QString &id)
{
    return !id.trimmed().isEmpty() && id.size() <= 128;
}

// Counts the outbox rows of the last 60 seconds for this address and purpose; with ten of them the
// next request gets 429. Login and binding codes are counted apart. An empty result means go on,
// and the check has to come before issueCode(), which adds a row.
std::optional<HttpResponse> rateLimitCodes(App &app, const QString &email, const QString &purpose)
{
    const int recent = app.db.scalar(QStringLiteral("SELECT COUNT(*) FROM outbox WHERE email = ? AND purpose = ? AND at > ?"),
                                     {email, purpose, nowMs() - minuteMs})
                           .toInt();
    if (recent >= maxCodesPerMinute)
        return HttpResponse::error(429, QStringLiteral("Слишком много запросов кода. Попробуйте позже."));
    return std::nullopt;
}

// Stores the code and then "mails" it. Codes issued earlier are left alone, so several can be live
// for one address at a time. Without an account id the column is NULL, as for a login, where the
// account may not exist yet. A codeTtl of 600 puts the expiry 600,000 ms ahead.
void issueCode(App &app, const QString &email, const QString &purpose, const QString &accountId = {})
{
    const QString code = randomDigits(6);
    const qint64 now = nowMs();
    app.db.exec(QStringLiteral("INSERT INTO codes(email, code, purpose, account_id, created_at, expires_at) VALUES(?, ?, ?, ?, ?, ?)"),
                {email, code, purpose, accountId.isEmpty() ? QVariant() : QVariant(accountId), now,
                 now + qint64(app.options.codeTtl) * 1000});
    app.sendMail(email, code, purpose);
}

// Finds a live code; a wrong guess counts against every live code of that address.
std::optional<qint64> checkCode(App &app, const QString &email, const QString &code, const QString &purpose,
                                const QString &accountId = {})
{
    // The account clause is appended after the fixed conditions, so its value has to be the last
    // one bound. It keeps a binding code from being redeemed by an account other than the one that
    // asked for it.
    const QString accountClause = accountId.isEmpty() ? QString() : QStringLiteral(" AND account_id = ?");
    QVariantList binds{email, purpose, nowMs(), maxCodeAttempts, code};
    if (!accountId.isEmpty())
        binds.append(accountId);
    // When the same digits were issued twice, the newest row is taken. The code is only found
    // here, not used up: the caller sets used = 1 when the whole operation has succeeded.
    auto row = app.db.row(QStringLiteral("SELECT id FROM codes WHERE email = ? AND purpose = ? AND used = 0"
                                         " AND expires_at > ? AND attempts < ? AND code = ?")
                              + accountClause + QStringLiteral(" ORDER BY id DESC LIMIT 1"),
                          binds);
    if (row)
        return row->value("id").toLongLong();
    // This raises the counter of older unused codes too, so asking for several codes does not
    // multiply the guesses for those already issued.
    app.db.exec(QStringLiteral("UPDATE codes SET attempts = attempts + 1 WHERE email = ? AND purpose = ? AND used = 0"),
                {email, purpose});
    return std::nullopt;
}

// The common answer of verifyCode() and join(), so both ways of signing in give a client the same
// shape. The subscription is null for an account without one.
QJsonObject signInData(const Account &account, const QString &token)
{
    const qint64 now = nowMs();
    return QJsonObject{{"token", token}, {"user", account.userJson()}, {"subscription", account.subscriptionJson(now)}};
}

// Normalises before it validates, so that lookups and stored codes share one spelling of the
// address. Errors are recorded in f, and the returned string may be used only after the caller has
// checked f.ok(). A missing field keeps its own error because the format is then not checked.
QString readEmail(Fields &f)
{
    const QString email = normalizeEmail(f.requiredString(QStringLiteral("email"), 254));
    if (f.ok() && !isValidEmail(email))
        f.fail(QStringLiteral("Некорректный email"));
    return email;
}

// ---------------------------------------------------------------- e-mail sign-in

HttpResponse sendCode(App &app, HttpRequest &request)
{
    // Does not look up the account and answers alike for known and unknown addresses; a new
    // account is created only in verifyCode(), once the code has been entered.
    QJsonObject body;
    if (auto bad = parseJsonObject(request, &body))
        return *bad;
    Fields f(body);
    const QString email = readEmail(f);
    if (!f.ok())
        return f.errorResponse();
    if (auto limited = rateLimitCodes(app, email, QStringLiteral("login")))
        return *limited;
    issueCode(app, email, QStringLiteral("login"));
    return HttpResponse::data(QJsonObject{{"sent", true}, {"ttl", app.options.codeTtl}});
}

// Signs in by code, creating the account on first use. The steps share one transaction and run in
// a fixed order: check the code, find or create the account, register the device, use up the code,
// open the session.
HttpResponse verifyCode(App &app, HttpRequest &request)
{
    QJsonObject body;
    if (auto bad = parseJsonObject(request, &body))
        return *bad;
    Fields f(body);
    const QString email = readEmail(f);
    const QString code = f.requiredString(QStringLiteral("code"), 32);
    const QJsonObject device = f.requiredObject(QStringLiteral("device"));
    if (!f.ok())
        return f.errorResponse();
    // The nested device object gets a Fields of its own, which has a separate error state and must
    // be checked separately.
    Fields d(device);
    const QString deviceId = d.requiredString(QStringLiteral("deviceId"), 128);
    const QString name = d.requiredString(QStringLiteral("name"), 128);
    const QString platform = d.requiredString(QStringLiteral("platform"), 32);
    if (!d.ok())
        return d.errorResponse();

    return inTransaction(app.db, [&]() -> HttpResponse {
        const auto codeId = checkCode(app, email, code.trimmed(), QStringLiteral("login"));
        if (!codeId)
            return HttpResponse::error(400, wrongCode);
        // An Account with an empty id stands for "not found" here, which is what triggers the
        // creation.
        Account account = app.accounts.byEmail(email).value_or(Account{});
        if (account.id.isEmpty())
            account = app.accounts.create(email);
        // A device that is already registered passes even when the account is full. Otherwise the
        // client gets the limit in the code, such as DEVICE_LIMIT_REACHED:2 for the seeded account
        // with two places.
        if (!app.accounts.registerDevice(account, deviceId, name, platform))
            return HttpResponse::error(403, Accounts::deviceLimitCode(account.devicesLimit));
        // The code stays usable after a refusal so that the device list can be trimmed with it.
        app.db.exec(QStringLiteral("UPDATE codes SET used = 1 WHERE id = ?"), {*codeId});
        // Entering the mailed code proves control of the address. The local copy is changed as
        // well, so the answer below already shows it as verified.
        if (!account.emailVerified) {
            account.emailVerified = true;
            app.accounts.save(account);
        }
        return HttpResponse::data(signInData(account, app.accounts.createSession(account.id, deviceId)));
    });
}

// Lets someone refused by the device limit see and trim the list before having a token; the login
// code stands in for it. The code is not used up, so the same one can go to verifyCode()
// afterwards, but a wrong one counts as a failed guess. DELETE removes a device, and the other
// method routed here, POST, lists them.
HttpResponse devicesPreview(App &app, HttpRequest &request)
{
    QJsonObject body;
    if (auto bad = parseJsonObject(request, &body))
        return *bad;
    Fields f(body);
    const QString email = readEmail(f);
    const QString code = f.requiredString(QStringLiteral("code"), 32);
    const bool removing = request.method == "DELETE";
    // Despite the field's name this is the record id, the "id" of a Device, because removeDevice()
    // looks devices up by record.
    const QString recordId = removing ? f.requiredString(QStringLiteral("deviceId"), 128) : QString();
    if (!f.ok())
        return f.errorResponse();
    if (!checkCode(app, email, code.trimmed(), QStringLiteral("login")))
        return HttpResponse::error(400, wrongCode);
    const auto account = app.accounts.byEmail(email);
    if (removing) {
        if (!account || !app.accounts.removeDevice(account->id, recordId))
            return HttpResponse::error(404, QStringLiteral("Устройство не найдено"));
        return HttpResponse::data(QJsonObject{{"removed", true}});
    }
    QJsonArray list;
    // A valid code for an address without an account gives an empty list, not an error.
    if (account)
        for (const auto &d : app.accounts.devices(account->id))
            list.append(d.json());
    return HttpResponse::data(QJsonObject{{"devices", list}});
}

HttpResponse profile(App &app, HttpRequest &request)
{
    return withCaller(app, request, [](const Caller &caller) {
        return HttpResponse::data(caller.account.profileJson(nowMs()));
    });
}

// ---------------------------------------------------------------- devices

HttpResponse registerDevice(App &app, HttpRequest &request)
{
    // Registers the calling device and returns its record id. For a token already bound to a
    // device, the deviceId in the body is still required but has no effect.
    return withCaller(app, request, [&](const Caller &caller) -> HttpResponse {
        QJsonObject body;
        if (auto bad = parseJsonObject(request, &body))
            return *bad;
        Fields f(body);
        const QString name = f.requiredString(QStringLiteral("name"), 128);
        const QString deviceId = f.requiredString(QStringLiteral("deviceId"), 128);
        const QString platform = f.requiredString(QStringLiteral("platform"), 32);
        if (!f.ok())
            return f.errorResponse();
        // The token's own device is the one registered; the body only names it.
        QString id = caller.deviceId.isEmpty() ? deviceId : caller.deviceId;
        // An unbound token is tied to the device named in the body. Sessions are stored by token
        // hash, so the token is taken from the header again: mid(7) skips the seven characters of
        // "Bearer ".
        if (caller.deviceId.isEmpty())
            app.db.exec(QStringLiteral("UPDATE sessions SET device_id = ? WHERE token_hash = ?"),
                        {id, tokenHash(QString::fromUtf8(request.header("authorization").mid(7).trimmed()))});
        QString recordId;
        if (!app.accounts.registerDevice(caller.account, id, name, platform, &recordId))
            return HttpResponse::error(403, Accounts::deviceLimitCode(caller.account.devicesLimit));
        return HttpResponse::data(QJsonObject{{"id", recordId}});
    });
}

HttpResponse heartbeat(App &app, HttpRequest &request)
{
    return withCaller(app, request, [&](const Caller &caller) -> HttpResponse {
        QJsonObject body;
        if (auto bad = parseJsonObject(request, &body, true))
            return *bad;
        Fields f(body);
        // Checked for type and length only; the value is not used, since the device comes from the
        // token.
        f.optionalString(QStringLiteral("deviceId"), 128);
        if (!f.ok())
            return f.errorResponse();
        // authenticate() has already refreshed the device's last-seen time.
        return HttpResponse::data(QJsonObject{{"ok", true}, {"serverTime", isoTime(nowMs())}});
    });
}

HttpResponse listDevices(App &app, HttpRequest &request)
{
    return withCaller(app, request, [&](const Caller &caller) {
        QJsonArray list;
        for (const auto &d : app.accounts.devices(caller.account.id))
            list.append(d.json());
        return HttpResponse::data(list);
    });
}

// The lookup is limited to the caller's account, so a record id of another account gives 404.
// Removing the device in use also revokes the token that made this request.
HttpResponse removeDevice(App &app, HttpRequest &request)
{
    return withCaller(app, request, [&](const Caller &caller) {
        if (!app.accounts.removeDevice(caller.account.id, request.params.value("id")))
            return HttpResponse::error(404, QStringLiteral("Устройство не найдено"));
        return HttpResponse::data(QJsonObject{{"removed", true}});
    });
}

// ---------------------------------------------------------------- servers and configuration

HttpResponse listServers(App &app, HttpRequest &request)
{
    // Needs a signed-in caller but no active subscription, and does not filter the list: servers
    // that are down or use another protocol are included, though config() may refuse or pass over
    // them.
    return withCaller(app, request, [&](const Caller &) {
        QJsonArray list;
        for (const auto &s : app.servers.list())
            list.append(s.json());
        return HttpResponse::data(list);
    });
}

// Builds the client configuration for a named server, or for one chosen here when serverId is
// empty. The checks run from the subscription through the flags to the server, and the first that
// fails decides the answer.
HttpResponse config(App &app, HttpRequest &request)
{
    return withCaller(app, request, [&](const Caller &caller) -> HttpResponse {
        const qint64 now = nowMs();
        if (!caller.account.isActive(now))
            return HttpResponse::error(403, QStringLiteral("Подписка истекла"));
        const QString serverId = request.queryValue(QStringLiteral("serverId")).trimmed();
        // A flag may be left out, but when present it must be exactly "true" or "false";
        // killSwitch=1 gives 400 instead of silently counting as false.
        for (const QString &flag : {QStringLiteral("killSwitch"), QStringLiteral("auto")}) {
            const QString v = request.queryValue(flag);
            if (request.hasQuery(flag) && v != QLatin1String("true") && v != QLatin1String("false"))
                return HttpResponse::error(400, QStringLiteral("Параметр \"%1\" должен быть true или false").arg(flag));
        }
        const VpnServer *server = nullptr;
        if (!serverId.isEmpty()) {
            // For a server named by the client only its existence and protocol are checked;
            // whether it is up matters only to the automatic choice below.
            server = app.servers.find(serverId);
            if (!server)
                return HttpResponse::error(404, QStringLiteral("Сервер не найден"));
            if (!server->isVless())
                return HttpResponse::error(409, QStringLiteral("Протокол сервера %1 не поддерживается этим клиентом").arg(server->protocol));
        } else {
            // The backend's own choice: the first working server outside Russia.
            const auto list = app.servers.list();
            // The list is a local copy that ends with this block, so the match is looked up again
            // through find() to get a pointer that does not point into it. The order of the list
            // decides which server is preferred.
            for (const auto &s : list) {
                if (s.isVless() && s.up && s.countryCode.toUpper() != QLatin1String("RU")) {
                    server = app.servers.find(s.id);
                    break;
                }
            }
            if (!server)
                return HttpResponse::error(503, QStringLiteral("Нет доступных серверов"));
        }
        CoreConfigRequest r;
        r.vlessUuid = caller.account.vlessUuid;
        r.socksPort = app.options.socksPort;
        r.httpPort = app.options.httpPort;
        // The raw query values are cleaned first, and both the configuration and the record below
        // use the cleaned lists. A missing killSwitch reads as false.
        r.excludedDomains = cleanDomains(request.queryValue(QStringLiteral("excluded")));
        r.packages = cleanPackages(request.queryValue(QStringLiteral("packages")));
        r.killSwitch = request.queryValue(QStringLiteral("killSwitch")) == QLatin1String("true");
        // Recorded after the checks, so a refused request leaves the previous entry in place.
        // There is one entry per e-mail address, and a newer request replaces it. The server id is
        // the resolved one, even when the client named none.
        app.lastConfigRequests.insert(caller.account.email,
                                      QJsonObject{{"excluded", QJsonArray::fromStringList(r.excludedDomains)},
                                                  {"packages", QJsonArray::fromStringList(r.packages)},
                                                  {"killSwitch", r.killSwitch},
                                                  {"serverId", server->id}});
        return HttpResponse::data(QJsonObject{{"config", composeCoreConfig(*server, r)},
                                              {"serverInfo", server->serverInfoJson()}});
    });
}

// ---------------------------------------------------------------- QR sign-in

HttpResponse qrCreate(App &app, HttpRequest &request)
{
    // Starts a sign-in for a device that has no token yet, so the device is identified by headers
    // alone. Its id, name and platform are stored now because qrConfirm() runs in a request from
    // another device and registers this one from the row.
    const QString deviceId = QString::fromUtf8(request.header("x-device-id")).trimmed();
    if (!validDeviceId(deviceId))
        return HttpResponse::error(400, QStringLiteral("Не передан заголовок X-Device-Id"));
    const qint64 now = nowMs();
    // Rows stay for an hour past their expiry, so that a device still polling is told "expired"
    // and not 404.
    app.db.exec(QStringLiteral("DELETE FROM qr_sessions WHERE expires_at < ?"), {now - 60 * minuteMs});
    const QString token = randomHex(16);
    app.db.exec(QStringLiteral("INSERT INTO qr_sessions(token, device_id, device_name, platform, created_at, expires_at, status)"
                               " VALUES(?, ?, ?, ?, ?, ?, 'pending')"),
                {token, deviceId, Accounts::headerDeviceName(request), Accounts::headerPlatform(request), now,
                 now + qint64(app.options.qrTtl) * 1000});
    return HttpResponse::data(QJsonObject{{"token", token}, {"ttl", app.options.qrTtl}});
}

// Polled by the device that shows the QR code. The row goes from pending to confirmed in
// qrConfirm() and to delivered here; knowing the QR token is enough to collect the session, so no
// sign-in is asked for.
HttpResponse qrStatus(App &app, HttpRequest &request)
{
    const QString token = request.queryValue(QStringLiteral("token")).trimmed();
    if (token.isEmpty() || token.size() > 128)
        return HttpResponse::error(400, QStringLiteral("Не передан token"));
    auto row = app.db.row(QStringLiteral("SELECT * FROM qr_sessions WHERE token = ?"), {token});
    if (!row)
        return HttpResponse::error(404, QStringLiteral("QR-код недействителен"));
    const QString status = row->value("status").toString();
    // Tested before the expiry, so a confirmation given just in time is still delivered when the
    // next poll comes after the deadline.
    if (status == QLatin1String("confirmed")) {
        // The session token is handed out exactly once.
        const QString sessionToken = row->value("session_token").toString();
        // The row was read before this update, so sessionToken keeps its value while the stored
        // copy is cleared. Later polls find "delivered" and are told "expired".
        app.db.exec(QStringLiteral("UPDATE qr_sessions SET status = 'delivered', session_token = NULL WHERE token = ?"), {token});
        return HttpResponse::data(QJsonObject{{"status", "confirmed"}, {"token", sessionToken}});
    }
    if (status == QLatin1String("delivered") || row->value("expires_at").toLongLong() <= nowMs())
        return HttpResponse::data(QJsonObject{{"status", "expired"}});
    return HttpResponse::data(QJsonObject{{"status", "pending"}});
}

// Called by a signed-in device to let the device behind the QR code into the same account. The new
// session belongs to that other device; the caller receives only its name and, if there is one, a
// summary of the subscription.
HttpResponse qrConfirm(App &app, HttpRequest &request)
{
    return withCaller(app, request, [&](const Caller &caller) -> HttpResponse {
        QJsonObject body;
        if (auto bad = parseJsonObject(request, &body))
            return *bad;
        Fields f(body);
        const QString token = f.requiredString(QStringLiteral("token"), 128).trimmed();
        if (!f.ok())
            return f.errorResponse();
        return inTransaction(app.db, [&]() -> HttpResponse {
            auto row = app.db.row(QStringLiteral("SELECT * FROM qr_sessions WHERE token = ?"), {token});
            if (!row)
                return HttpResponse::error(404, QStringLiteral("QR-код недействителен"));
            // The status is tested before the expiry, so a code that was both used and outlived
            // gives 409 and not 410. The transaction keeps this test and the change to "confirmed"
            // together.
            if (row->value("status").toString() != QLatin1String("pending"))
                return HttpResponse::error(409, QStringLiteral("QR-код уже использован"));
            if (row->value("expires_at").toLongLong() <= nowMs())
                return HttpResponse::error(410, QStringLiteral("QR-код истёк. Обновите код на другом устройстве"));
            const QString deviceId = row->value("device_id").toString();
            const QString deviceName = row->value("device_name").toString();
            const Account &account = caller.account;
            // Comes before the session is created, so a full account yields no token. The row
            // stays pending after the refusal, and the same QR code can be confirmed again once a
            // place is free, until it expires.
            if (!app.accounts.registerDevice(account, deviceId, deviceName, row->value("platform").toString()))
                return HttpResponse::error(403, QStringLiteral("Достигнут лимит устройств (%1). Удалите лишнее устройство в разделе \"Устройства\".")
                                                    .arg(account.devicesLimit));
            const QString sessionToken = app.accounts.createSession(account.id, deviceId);
            // The plain session token is parked in the row because the other device has yet to
            // fetch it; qrStatus() clears it on delivery.
            app.db.exec(QStringLiteral("UPDATE qr_sessions SET status = 'confirmed', account_id = ?, session_token = ? WHERE token = ?"),
                        {account.id, sessionToken, token});
            QJsonObject data{{"deviceName", deviceName}};
            if (account.hasSubscription)
                data.insert("subscription", QJsonObject{{"planName", account.planName}, {"daysLeft", account.daysLeft(nowMs())}});
            return HttpResponse::data(data);
        });
    });
}

// ---------------------------------------------------------------- invitations

HttpResponse share(App &app, HttpRequest &request)
{
    return withCaller(app, request, [&](const Caller &caller) -> HttpResponse {
        const qint64 now = nowMs();
        // An active free trial is not enough here: inviting needs a paid plan.
        if (!caller.account.isPaid(now))
            return HttpResponse::error(403, QStringLiteral("SUBSCRIPTION_REQUIRED"));
        // An early refusal that reserves nothing. Places can fill up while the invitation is open,
        // so join() relies on registerDevice() to check the limit again.
        if (app.accounts.deviceCount(caller.account.id) >= caller.account.devicesLimit)
            return HttpResponse::error(403, Accounts::deviceLimitCode(caller.account.devicesLimit));
        const QString token = randomUuid();
        const qint64 expires = now + qint64(app.options.inviteTtl) * 1000;
        app.db.exec(QStringLiteral("INSERT INTO invites(token, account_id, created_at, expires_at) VALUES(?, ?, ?, ?)"),
                    {token, caller.account.id, now, expires});
        return HttpResponse::data(QJsonObject{{"token", token}, {"expiresAt", isoTime(expires)}});
    });
}

// Signs a device without a token into the inviter's account; no new account is made. The
// invitation works once and for a limited time, and the device is described by its headers.
HttpResponse join(App &app, HttpRequest &request)
{
    QJsonObject body;
    if (auto bad = parseJsonObject(request, &body))
        return *bad;
    Fields f(body);
    const QString token = f.requiredString(QStringLiteral("token"), 128).trimmed();
    if (!f.ok())
        return f.errorResponse();
    const QString deviceId = QString::fromUtf8(request.header("x-device-id")).trimmed();
    if (!validDeviceId(deviceId))
        return HttpResponse::error(400, QStringLiteral("Не передан заголовок X-Device-Id"));
    return inTransaction(app.db, [&]() -> HttpResponse {
        // The token is matched in lower case, so a link whose letters were changed to capitals
        // still works. This depends on share() storing lower-case tokens.
        auto invite = app.db.row(QStringLiteral("SELECT * FROM invites WHERE token = ?"), {token.toLower()});
        if (!invite)
            return HttpResponse::error(404, QStringLiteral("Недействительная ссылка"));
        // A NULL used_at marks an unused invitation. It is tested before the expiry, so a used and
        // expired link is reported as used.
        if (!invite->value("used_at").isNull())
            return HttpResponse::error(410, QStringLiteral("Ссылка уже была использована"));
        if (invite->value("expires_at").toLongLong() <= nowMs())
            return HttpResponse::error(410, QStringLiteral("Ссылка истекла"));
        const auto account = app.accounts.byId(invite->value("account_id").toString());
        if (!account)
            return HttpResponse::error(404, QStringLiteral("Недействительная ссылка"));
        if (!app.accounts.registerDevice(*account, deviceId, Accounts::headerDeviceName(request), Accounts::headerPlatform(request)))
            return HttpResponse::error(403, Accounts::deviceLimitCode(account->devicesLimit));
        // Marked after the device was accepted, so a refusal at the device limit leaves the
        // invitation open for another try until it expires.
        app.db.exec(QStringLiteral("UPDATE invites SET used_at = ? WHERE token = ?"), {nowMs(), token.toLower()});
        return HttpResponse::data(signInData(*account, app.accounts.createSession(account->id, deviceId)));
    });
}

// ---------------------------------------------------------------- account bindings

HttpResponse bindEmailSendCode(App &app, HttpRequest &request)
{
    // Sends a code to the address the caller wants to bind. An address owned by another account is
    // refused before anything is sent; the caller's own address is accepted, which allows it to be
    // verified.
    return withCaller(app, request, [&](const Caller &caller) -> HttpResponse {
        QJsonObject body;
        if (auto bad = parseJsonObject(request, &body))
            return *bad;
        Fields f(body);
        const QString email = readEmail(f);
        if (!f.ok())
            return f.errorResponse();
        const auto owner = app.accounts.byEmail(email);
        if (owner && owner->id != caller.account.id)
            return HttpResponse::error(409, QStringLiteral("Этот email уже привязан к другому аккаунту"));
        if (auto limited = rateLimitCodes(app, email, QStringLiteral("bind")))
            return *limited;
        // The account id ties the code to this caller; bindEmailVerify() passes the same id to
        // checkCode().
        issueCode(app, email, QStringLiteral("bind"), caller.account.id);
        return HttpResponse::data(QJsonObject{{"sent", true}, {"ttl", app.options.codeTtl}});
    });
}

HttpResponse bindEmailVerify(App &app, HttpRequest &request)
{
    return withCaller(app, request, [&](const Caller &caller) -> HttpResponse {
        QJsonObject body;
        if (auto bad = parseJsonObject(request, &body))
            return *bad;
        Fields f(body);
        const QString email = readEmail(f);
        const QString code = f.requiredString(QStringLiteral("code"), 32);
        if (!f.ok())
            return f.errorResponse();
        return inTransaction(app.db, [&]() -> HttpResponse {
            const auto codeId = checkCode(app, email, code.trimmed(), QStringLiteral("bind"), caller.account.id);
            if (!codeId)
                return HttpResponse::error(400, wrongCode);
            // Checked again because another account may have taken the address after the code was
            // sent. The refusal comes before the code is marked as used.
            const auto owner = app.accounts.byEmail(email);
            if (owner && owner->id != caller.account.id)
                return HttpResponse::error(409, QStringLiteral("Этот email уже привязан к другому аккаунту"));
            app.db.exec(QStringLiteral("UPDATE codes SET used = 1 WHERE id = ?"), {*codeId});
            // The caller is const, so a copy is changed and saved. The address is replaced and
            // marked as verified in one step, since the code was sent to that very address.
            Account account = caller.account;
            account.email = email;
            account.emailVerified = true;
            app.accounts.save(account);
            return HttpResponse::data(QJsonObject{{"email", email}, {"emailVerified", true}});
        });
    });
}

HttpResponse telegramBindToken(App &app, HttpRequest &request)
{
    return withCaller(app, request, [&](const Caller &caller) {
        const qint64 now = nowMs();
        // Clears the expired states of all accounts, not just the caller's. The new state is valid
        // for ten minutes and its row links it to the account.
        app.db.exec(QStringLiteral("DELETE FROM telegram_states WHERE expires_at < ?"), {now});
        const QString state = randomHex(16);
        app.db.exec(QStringLiteral("INSERT INTO telegram_states(state, account_id, expires_at) VALUES(?, ?, ?)"),
                    {state, caller.account.id, now + 10 * minuteMs});
        return HttpResponse::data(QJsonObject{{"state", state}});
    });
}

// ---------------------------------------------------------------- subscription

HttpResponse applyPromo(App &app, HttpRequest &request)
{
    // Extends the subscription by the days of a promo code. The lookup, the redemption check and
    // both writes share one transaction, so that the days and the record of their use belong
    // together.
    return withCaller(app, request, [&](const Caller &caller) -> HttpResponse {
        QJsonObject body;
        if (auto bad = parseJsonObject(request, &body))
            return *bad;
        Fields f(body);
        // Compared in upper case without outer blanks, so " welcome7 " finds WELCOME7. Codes
        // therefore have to be stored in upper case.
        const QString code = f.requiredString(QStringLiteral("code"), 64).trimmed().toUpper();
        if (!f.ok())
            return f.errorResponse();
        return inTransaction(app.db, [&]() -> HttpResponse {
            auto promo = app.db.row(QStringLiteral("SELECT * FROM promo_codes WHERE code = ?"), {code});
            const qint64 now = nowMs();
            if (!promo)
                return HttpResponse::error(404, QStringLiteral("Промокод не найден"));
            const qint64 expires = promo->value("expires_at").toLongLong();
            // Zero stands for no expiry and must be excluded first, as it would otherwise look
            // long past.
            if (expires != 0 && expires <= now)
                return HttpResponse::error(410, QStringLiteral("Срок действия промокода истёк"));
            // The limit is one redemption per account and code; other accounts can still use the
            // same code.
            if (app.db.row(QStringLiteral("SELECT 1 FROM promo_redemptions WHERE code = ? AND account_id = ?"),
                           {code, caller.account.id}))
                return HttpResponse::error(409, QStringLiteral("Промокод уже использован"));
            const int days = promo->value("days").toInt();
            Account account = caller.account;
            // Remaining time is kept: an active plan with 12 days left and a 30-day code ends in
            // 42 days. One that ended two days ago restarts from now and gets the full 30 days,
            // not 28.
            const qint64 from = account.isActive(now) ? account.endAt : now;
            // The product needs 64 bits: 30 days are 2,592,000,000 ms, more than a 32-bit int can
            // hold.
            account.endAt = from + qint64(days) * 24 * 60 * minuteMs;
            // An account whose plan has ended may have this flag cleared, as the seeded expired
            // one does, so a new end date alone does not restore it.
            account.activeFlag = true;
            // An existing subscription keeps its plan name, so a free trial extended by a code is
            // still called a free trial.
            if (!account.hasSubscription) {
                account.hasSubscription = true;
                account.planName = QStringLiteral("Премиум");
            }
            app.accounts.save(account);
            app.db.exec(QStringLiteral("INSERT INTO promo_redemptions(code, account_id, at) VALUES(?, ?, ?)"),
                        {code, account.id, now});
            return HttpResponse::data(QJsonObject{{"daysAdded", days}});
        });
    });
}

HttpResponse webSession(App &app, HttpRequest &request)
{
    return withCaller(app, request, [&](const Caller &caller) {
        // Only the hash is stored, so the plain token exists just in the returned URL. The link
        // lasts five minutes and points at the web server when that has its own port, or else at
        // the API.
        const QString token = randomToken();
        app.db.exec(QStringLiteral("INSERT INTO web_sessions(token_hash, account_id, kind, expires_at) VALUES(?, ?, 'link', ?)"),
                    {tokenHash(token), caller.account.id, nowMs() + 5 * minuteMs});
        return HttpResponse::data(QJsonObject{{"url", app.webBase() + QStringLiteral("/billing?session=") + token}});
    });
}

// Changes nothing: "synced" merely tells whether the account has a Telegram id, and the
// subscription is the one already stored.
HttpResponse syncBotSubscription(App &app, HttpRequest &request)
{
    return withCaller(app, request, [&](const Caller &caller) {
        const qint64 now = nowMs();
        return HttpResponse::data(QJsonObject{{"synced", !caller.account.telegramId.isEmpty()},
                                              {"subscription", caller.account.subscriptionJson(now)}});
    });
}

// ---------------------------------------------------------------- version service

HttpResponse appVersion(App &app, HttpRequest &)
{
    // Needs no sign-in, so a client can look for updates before it has a token.
    const VersionInfo &v = app.version;
    QJsonObject windows{{"build", double(v.build)}, {"latest", v.latest}, {"mandatory", v.mandatory},
                        {"notes", v.notes}, {"url", v.url}};
    // The installer's checksum, publisher signature and size, so that a client
    // can bound its download and verify the file before it runs it. Computed
    // from the bytes /downloads/ serves: a real package from --downloads or a
    // stand-in.
    const QUrl url(v.url.toString());
    const QString prefix = QStringLiteral("/downloads/");
    QByteArray content;
    // The port is not compared, and a host name such as "localhost" does not parse as an address
    // and so does not count as this service. For other hosts the content stays empty, and no
    // checksum or signature is computed.
    const bool ours = url.host() == QLatin1String("127.0.0.1") || QHostAddress(url.host()) == app.options.listen;
    if (ours && url.path().startsWith(prefix))
        content = app.installer(url.path().mid(prefix.size()));
    // Undefined means "compute it", while a value set from outside is passed on as it is, even a
    // wrong one or null. Without content the computed value is null, which keeps the key in the
    // answer.
    QJsonValue sha256 = v.sha256, signature = v.signature;
    if (sha256.isUndefined())
        sha256 = content.isEmpty() ? QJsonValue() : QJsonValue(sha256Hex(content));
    if (signature.isUndefined())
        signature = content.isEmpty() ? QJsonValue() : QJsonValue(signDigestBase64(content));
    windows.insert(QStringLiteral("sha256"), sha256);
    windows.insert(QStringLiteral("signature"), signature);
    // Left out when the bytes are unknown, so a client does not take a zero for the real size.
    if (!content.isEmpty())
        windows.insert(QStringLiteral("size"), double(content.size()));
    return HttpResponse::data(QJsonObject{{"windows", windows}});
}

}  // namespace

// Binds the handlers above to their paths. They are plain functions that take the App, and the
// wrapper holds it by reference, so the App must outlive the router; here the router is its own
// member.
void registerBackendRoutes(App &app, Router &router)
{
    auto bind = [&app](HttpResponse (*f)(App &, HttpRequest &)) {
        return [&app, f](HttpRequest &request) { return f(app, request); };
    };
    router.add("POST", "/api/auth/send-code", bind(sendCode));
    router.add("POST", "/api/auth/verify-code", bind(verifyCode));
    router.add("POST", "/api/auth/devices-preview", bind(devicesPreview));
    // The same handler as for POST; it tells listing from removal by the request method.
    router.add("DELETE", "/api/auth/devices-preview", bind(devicesPreview));
    router.add("GET", "/api/auth/profile", bind(profile));
    router.add("POST", "/api/devices/register", bind(registerDevice));
    router.add("POST", "/api/devices/heartbeat", bind(heartbeat));
    router.add("GET", "/api/devices", bind(listDevices));
    // ":id" also fits the fixed words above, but the methods differ. Among these routes a GET for
    // "/api/devices/register" matches this path and the POST one, and gets 405 with "POST, DELETE"
    // in Allow.
    router.add("DELETE", "/api/devices/:id", bind(removeDevice));
    router.add("GET", "/api/servers", bind(listServers));
    router.add("GET", "/api/config", bind(config));
    router.add("POST", "/api/qr/create", bind(qrCreate));
    router.add("GET", "/api/qr/status", bind(qrStatus));
    router.add("POST", "/api/qr/confirm", bind(qrConfirm));
    router.add("POST", "/api/auth/join", bind(join));
    router.add("POST", "/api/auth/share", bind(share));
    router.add("POST", "/api/auth/bind-email/send-code", bind(bindEmailSendCode));
    router.add("POST", "/api/auth/bind-email/verify", bind(bindEmailVerify));
    router.add("POST", "/api/auth/telegram-bind-token", bind(telegramBindToken));
    router.add("POST", "/api/promo/apply", bind(applyPromo));
    router.add("POST", "/api/auth/web-session", bind(webSession));
    router.add("POST", "/api/auth/sync-bot-subscription", bind(syncBotSubscription));
    router.add("GET", "/api/app-version", bind(appVersion));
}

}  // namespace devserver
