// Controls under "/dev/" that let tests drive every path of the client:
// the outbox, accounts in any state, injected failures, servers going down,
// support replies, the offered update and a full reset.
#include "app.h"
#include "installer.h"
#include "support_chat.h"
#include "util.h"

#include <QJsonArray>

namespace devserver {

namespace {

// Being 64-bit, it keeps day arithmetic from overflowing: 30 days is already 2,592,000,000 ms,
// more than a 32-bit int holds.
constexpr qint64 dayMs = 24LL * 60 * 60 * 1000;

// Lists the codes recorded for one address, newest first, so a test can take the first element as
// the latest. Sorting by id keeps the order definite even when two codes share a timestamp. An
// address without codes gets an empty array and not a 404.
HttpResponse outbox(App &app, HttpRequest &request)
{
    const QString email = normalizeEmail(request.queryValue(QStringLiteral("email")));
    if (email.isEmpty())
        return HttpResponse::error(400, QStringLiteral("Query parameter \"email\" is required"));
    QJsonArray list;
    for (const auto &row : app.db.rows(QStringLiteral("SELECT code, purpose, at FROM outbox WHERE email = ? ORDER BY id DESC"), {email}))
        list.append(QJsonObject{{"code", row.value("code").toString()},
                                {"at", isoTime(row.value("at").toLongLong())},
                                {"purpose", row.value("purpose").toString()}});
    return HttpResponse::data(list);
}

// Creates the account if the email is new and otherwise changes only the fields present in the
// body. All fields are read and checked before the database is touched, so a malformed request
// changes nothing.
HttpResponse upsertAccount(App &app, HttpRequest &request)
{
    QJsonObject body;
    if (auto bad = parseJsonObject(request, &body))
        return *bad;
    Fields f(body);
    const QString email = normalizeEmail(f.requiredString(QStringLiteral("email"), 254));
    // Null and absent mean different things: null clears the plan, while a missing key leaves it
    // alone. The same holds for telegramId below.
    const bool clearPlan = f.isNull(QStringLiteral("planName"));
    const auto planName = f.optionalString(QStringLiteral("planName"), 128);
    const auto daysLeft = f.optionalInt(QStringLiteral("daysLeft"), -36500, 36500);
    const auto isActive = f.optionalBool(QStringLiteral("isActive"));
    const auto devicesLimit = f.optionalInt(QStringLiteral("devicesLimit"), 0, 1000);
    const bool clearTelegram = f.isNull(QStringLiteral("telegramId"));
    const auto telegramId = f.optionalString(QStringLiteral("telegramId"), 32);
    const auto emailVerified = f.optionalBool(QStringLiteral("emailVerified"));
    const auto name = f.optionalString(QStringLiteral("name"), 128);
    // Runs only while the other fields are fine, so a missing email is not reported a second time
    // as a badly formed one.
    if (f.ok() && !isValidEmail(email))
        f.fail(QStringLiteral("Некорректный email"));
    if (!f.ok())
        return f.errorResponse();

    // Lookup, creation and save share one transaction, so an exception in any of these steps
    // undoes them all.
    return inTransaction(app.db, [&]() -> HttpResponse {
        bool created = false;
        // An empty id stands for "not found" here; it leads to creation and later to status 201
        // instead of 200.
        Account account = app.accounts.byEmail(email).value_or(Account{});
        if (account.id.isEmpty()) {
            account = app.accounts.create(email);
            created = true;
        }
        const qint64 now = nowMs();
        if (clearPlan) {
            account.hasSubscription = false;
            account.planName.clear();
        } else if (planName) {
            account.hasSubscription = true;
            account.planName = *planName;
        }
        // Comes after the plan branch and can switch the subscription back on: a null planName
        // with daysLeft 30 ends as a subscription with an empty plan name that expires in 30 days.
        // Negative values give one that has already ended, so -1 puts endAt a day in the past.
        if (daysLeft) {
            account.hasSubscription = true;
            account.endAt = now + *daysLeft * dayMs;
        }
        // Stored apart from hasSubscription and endAt, so a test can combine an inactive flag with
        // an end date still in the future.
        if (isActive)
            account.activeFlag = *isActive;
        if (devicesLimit)
            account.devicesLimit = int(*devicesLimit);
        if (clearTelegram) {
            account.telegramId.clear();
        } else if (telegramId) {
            // telegram_id is UNIQUE in the accounts table, so a clash is looked up first and
            // answered with a 409 that names the owner. Comparing ids lets a request repeat the
            // value the account already has.
            const auto owner = app.accounts.byTelegramId(*telegramId);
            if (owner && owner->id != account.id)
                return HttpResponse::error(409, QStringLiteral("telegramId already belongs to %1").arg(owner->email));
            account.telegramId = *telegramId;
        }
        if (emailVerified)
            account.emailVerified = *emailVerified;
        if (name)
            account.name = *name;
        app.accounts.save(account);
        return HttpResponse::data(account.profileJson(now), created ? 201 : 200);
    });
}

// Stores a rule in app.fails that makes requests to one path misbehave. A rule carries exactly one
// kind of failure: a status, a hang, a dropped connection or a delay.
HttpResponse fail(App &app, HttpRequest &request)
{
    QJsonObject body;
    if (auto bad = parseJsonObject(request, &body))
        return *bad;
    Fields f(body);
    const QString path = f.requiredString(QStringLiteral("path"), 512);
    const auto status = f.optionalInt(QStringLiteral("status"), 100, 599);
    const auto hang = f.optionalBool(QStringLiteral("hang"));
    const auto drop = f.optionalBool(QStringLiteral("drop"));
    const auto delayMs = f.optionalInt(QStringLiteral("delayMs"), 1, 600000);
    const auto count = f.optionalInt(QStringLiteral("count"), 0, 100000);
    const auto error = f.optionalString(QStringLiteral("error"), 1000);
    if (!f.ok())
        return f.errorResponse();
    // Paths under "/dev/" are refused so that an injected failure cannot block these controls,
    // including the call that removes the rule.
    if (!path.startsWith(u'/') || path.startsWith(QLatin1String("/dev/")))
        return HttpResponse::error(400, QStringLiteral("\"path\" must be a path such as /api/config (not under /dev/)"));
    // Handled before the kinds are counted, so clearing needs nothing but the path and a count of
    // 0.
    if (count && *count == 0) {
        app.fails.remove(path);
        return HttpResponse::data(QJsonObject{{"path", path}, {"cleared", true}});
    }
    // A false hang or drop counts as not given: status 503 with "hang": false adds up to 1 and is
    // accepted, while status 503 with a delayMs of 200 adds up to 2 and is refused.
    const int kinds = (status ? 1 : 0) + (hang.value_or(false) ? 1 : 0) + (drop.value_or(false) ? 1 : 0) + (delayMs ? 1 : 0);
    if (kinds != 1)
        return HttpResponse::error(400, QStringLiteral("Give exactly one of \"status\", \"hang\": true, \"drop\": true, \"delayMs\""));
    FailRule rule;
    rule.status = int(status.value_or(0));
    rule.error = error.value_or(QString());
    // Tests for the key and not its value, so an explicit null is a body too. Any JSON type is
    // accepted, which lets a test serve a response of the wrong shape.
    if (body.contains(QLatin1String("body"))) {
        if (!status)
            return HttpResponse::error(400, QStringLiteral("\"body\" goes with \"status\""));
        rule.body = body.value(QLatin1String("body"));
    }
    rule.hang = hang.value_or(false);
    rule.drop = drop.value_or(false);
    rule.delayMs = int(delayMs.value_or(0));
    // Without a count the rule starts with one use remaining.
    rule.remaining = int(count.value_or(1));
    app.fails.insert(path, rule);
    return HttpResponse::data(QJsonObject{{"path", path}, {"count", rule.remaining}});
}

HttpResponse serverState(App &app, HttpRequest &request)
{
    const QString id = request.params.value("id");
    const QString action = request.params.value("action");
    // The route pattern accepts any word as the action, so anything but "up" and "down" has to be
    // turned away here.
    if (action != QLatin1String("down") && action != QLatin1String("up"))
        return HttpResponse::error(404, QStringLiteral("Не найдено"));
    if (!app.servers.setUp(id, action == QLatin1String("up")))
        return HttpResponse::error(404, QStringLiteral("Сервер не найден"));
    // The result of find can be dereferenced without a check because setUp has just succeeded for
    // the same id.
    return HttpResponse::data(app.servers.find(id)->json());
}

// Changes the update offer held in app.version. Every check comes before the first assignment, so
// a refused request leaves the offer as it was. Absent keys keep their values, so an empty object
// just reads most of the current state back.
HttpResponse setVersion(App &app, HttpRequest &request)
{
    QJsonObject body;
    if (auto bad = parseJsonObject(request, &body))
        return *bad;
    Fields f(body);
    const auto build = f.optionalInt(QStringLiteral("build"), 0, 1000000000);
    // Checked by hand because null is a legal value to store here, distinct from a missing key.
    if (body.contains("latest") && !body.value("latest").isString() && !body.value("latest").isNull())
        f.fail(QStringLiteral("\"latest\" must be a string or null"));
    if (body.contains("mandatory") && !body.value("mandatory").isBool() && !body.value("mandatory").isNull())
        f.fail(QStringLiteral("\"mandatory\" must be a boolean or null"));
    if (body.contains("url") && !body.value("url").isString() && !body.value("url").isNull())
        f.fail(QStringLiteral("\"url\" must be a string or null"));
    if (!f.ok())
        return f.errorResponse();
    if (build)
        app.version.build = *build;
    if (body.contains("latest"))
        app.version.latest = body.value("latest");
    if (body.contains("mandatory"))
        app.version.mandatory = body.value("mandatory");
    if (body.contains("url"))
        app.version.url = body.value("url");
    // "notes" passes through as given, so that clients can be shown a malformed entry.
    if (body.contains("notes"))
        app.version.notes = body.value("notes");
    // Walks pairs of a JSON key and a pointer to the matching VersionInfo member. Like "notes",
    // these values are stored without a type check; another unchecked field needs only one more
    // pair.
    for (auto [key, field] : {std::pair{"sha256", &VersionInfo::sha256}, std::pair{"signature", &VersionInfo::signature}}) {
        if (body.contains(QLatin1String(key)))
            app.version.*field = body.value(QLatin1String(key));
    }
    // Adds the publisher's public key to the answer, but does not echo sha256 or signature.
    return HttpResponse::data(QJsonObject{{"build", double(app.version.build)}, {"latest", app.version.latest},
                                          {"mandatory", app.version.mandatory}, {"notes", app.version.notes},
                                          {"url", app.version.url}, {"publisherKey", publisherPublicKeyBase64()}});
}

// Changes lifetimes in app.options while the server runs. All three are range-checked before any
// is assigned, so one bad value leaves the others unchanged too. Zero is refused, and an empty
// object returns the current values.
HttpResponse settings(App &app, HttpRequest &request)
{
    QJsonObject body;
    if (auto bad = parseJsonObject(request, &body))
        return *bad;
    Fields f(body);
    const auto qrTtl = f.optionalInt(QStringLiteral("qrTtl"), 1, 86400);
    const auto inviteTtl = f.optionalInt(QStringLiteral("inviteTtl"), 1, 86400 * 30);
    const auto codeTtl = f.optionalInt(QStringLiteral("codeTtl"), 1, 86400);
    if (!f.ok())
        return f.errorResponse();
    if (qrTtl)
        app.options.qrTtl = int(*qrTtl);
    if (inviteTtl)
        app.options.inviteTtl = int(*inviteTtl);
    if (codeTtl)
        app.options.codeTtl = int(*codeTtl);
    return HttpResponse::data(QJsonObject{{"qrTtl", app.options.qrTtl}, {"inviteTtl", app.options.inviteTtl},
                                          {"codeTtl", app.options.codeTtl}});
}

// A session token for an account without the sign-in ceremony, as the web
// sign-in hands to the client through "corvane://auth?token=".
HttpResponse session(App &app, HttpRequest &request)
{
    QJsonObject body;
    if (auto bad = parseJsonObject(request, &body))
        return *bad;
    Fields f(body);
    const QString email = normalizeEmail(f.requiredString(QStringLiteral("email"), 254));
    const QString deviceId = f.optionalString(QStringLiteral("deviceId"), 128).value_or(QString());
    if (!f.ok())
        return f.errorResponse();
    // The account must exist already; unlike upsertAccount, this handler never creates one.
    const auto account = app.accounts.byEmail(email);
    if (!account)
        return HttpResponse::error(404, QStringLiteral("No account %1").arg(email));
    // A missing deviceId arrives here as an empty string, and a given one loses its surrounding
    // spaces before it is tied to the session.
    return HttpResponse::data(QJsonObject{{"token", app.accounts.createSession(account->id, deviceId.trimmed())}});
}

HttpResponse lastConfig(App &app, HttpRequest &request)
{
    const QString email = normalizeEmail(request.queryValue(QStringLiteral("email")));
    if (email.isEmpty())
        return HttpResponse::error(400, QStringLiteral("Query parameter \"email\" is required"));
    // Keys are compared with the normalized email, so whatever fills this map has to normalize in
    // the same way. constFind looks the entry up without adding one for an unknown address.
    const auto it = app.lastConfigRequests.constFind(email);
    if (it == app.lastConfigRequests.constEnd())
        return HttpResponse::error(404, QStringLiteral("No configuration request from %1").arg(email));
    return HttpResponse::data(*it);
}

HttpResponse reset(App &app, HttpRequest &)
{
    app.reset();
    return HttpResponse::data(QJsonObject{{"reset", true}});
}

}  // namespace

// Must run after app.chat has been created, because its pointer is read once here and not again
// for each request.
void registerDevRoutes(App &app, Router &router)
{
    // Adapts a handler taking App and request to the router's one-argument form. The function
    // pointer is copied but app is held by reference, so the App has to outlive the router.
    auto bind = [&app](HttpResponse (*f)(App &, HttpRequest &)) {
        return [&app, f](HttpRequest &request) { return f(app, request); };
    };
    router.add("GET", "/dev/outbox", bind(outbox));
    router.add("POST", "/dev/accounts", bind(upsertAccount));
    router.add("POST", "/dev/fail", bind(fail));
    router.add("POST", "/dev/servers/:id/:action", bind(serverState));
    router.add("POST", "/dev/version", bind(setVersion));
    router.add("POST", "/dev/settings", bind(settings));
    router.add("POST", "/dev/session", bind(session));
    router.add("GET", "/dev/last-config", bind(lastConfig));
    router.add("POST", "/dev/reset", bind(reset));
    // The three support handlers copy this raw pointer, which does not keep the object alive. The
    // same SupportChat must therefore stay in place while the routes are in use; replacing it,
    // even during a reset, would leave them pointing at a destroyed object.
    SupportChat *chat = app.chat.get();
    router.add("POST", "/dev/support/message", [chat](HttpRequest &r) { return chat->postSupportMessage(r); });
    router.add("POST", "/dev/support/file", [chat](HttpRequest &r) { return chat->uploadFile(r); });
    router.add("POST", "/dev/support/close-streams", [chat](HttpRequest &r) { return chat->closeStreams(r); });
}

}  // namespace devserver
