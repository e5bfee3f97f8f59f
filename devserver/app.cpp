/*
 * Wires the devserver together: a path router, injected failures, the pool of VLESS ids, start-up
 * and the seed data. A request reaches App::handle() from the API server or the optional web
 * server, may be answered by a rule in fails, and otherwise goes to the first matching route. The
 * database and the loopback servers must agree on the accepted ids, so allocateVlessUuid() hands
 * out ids from a pool that the servers were given beforehand. For that reason start() fills the
 * pool before it seeds accounts, and reset() refills it from the ids the servers already hold.
 */
#include "app.h"

#include "installer.h"
#include "support_chat.h"
#include "util.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cstdio>

namespace devserver {

namespace {
constexpr qint64 dayMs = 24LL * 60 * 60 * 1000;
constexpr int spareBatch = 64;
constexpr int spareLow = 4;
}  // namespace

// Empty parts are dropped here and in route(), so "/api/devices" and "/api/devices/" both come
// down to the segments "api" and "devices" and reach the same handler.
void Router::add(const QByteArray &method, const QString &pattern, Handler handler)
{
    _routes.append(Route{method, pattern.split(u'/', Qt::SkipEmptyParts), std::move(handler)});
}

// Compares segment by segment; a pattern part that starts with ":" accepts the value in its place
// and stores it under the name after the colon. "/api/devices/:id" against "/api/devices/42" gives
// id = 42. The output is written only on a full match, so a failed attempt leaves *params as it
// was.
bool Router::match(const Route &route, const QStringList &segments, QHash<QString, QString> *params)
{
    if (route.segments.size() != segments.size())
        return false;
    QHash<QString, QString> found;
    for (int i = 0; i < segments.size(); ++i) {
        const QString &p = route.segments[i];
        if (p.startsWith(u':')) {
            if (segments[i].isEmpty())
                return false;
            found.insert(p.mid(1), segments[i]);
        } else if (p != segments[i]) {
            return false;
        }
    }
    *params = found;
    return true;
}

// Routes are tried in the order they were added and the first one that fits both path and method
// wins. A path that fits under other methods only gives 405 with those methods in Allow; a path
// that fits nowhere gives 404.
HttpResponse Router::route(HttpRequest &request) const
{
    const QStringList segments = request.path.split(u'/', Qt::SkipEmptyParts);
    // HEAD is looked up as GET, but request.method keeps its value, so a handler can still tell
    // the two apart.
    const QByteArray method = request.method == "HEAD" ? QByteArray("GET") : request.method;
    QByteArrayList allowed;
    for (const Route &route : _routes) {
        QHash<QString, QString> params;
        if (!match(route, segments, &params))
            continue;
        if (route.method != method) {
            allowed.append(route.method);
            continue;
        }
        request.params = params;
        return route.handler(request);
    }
    if (!allowed.isEmpty()) {
        HttpResponse r = HttpResponse::error(405, QStringLiteral("Метод не поддерживается"));
        r.setHeader("Allow", allowed.join(", "));
        return r;
    }
    return HttpResponse::error(404, QStringLiteral("Не найдено"));
}

// The allocator passed to accounts captures this and uses db and servers, so it may run only once
// those are ready; start() sees to that before it seeds.
App::App(const Options &opts, QObject *parent)
    : QObject(parent), options(opts), accounts(db, [this] { return allocateVlessUuid(); })
{
    chat = std::make_unique<SupportChat>(*this);
    registerBackendRoutes(*this, _router);
    registerSupportRoutes(*this, _router);
    registerWebRoutes(*this, _router);
    registerDevRoutes(*this, _router);
}

App::~App()
{
    shutdown();
}

// An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" becomes
// "[::1]".
static QString urlHost(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + address.toString() + u']' : address.toString();
}

// Until start() has created _api, and again after shutdown(), the port is the configured one; in
// between it is the one the server reports.
QString App::apiBase() const
{
    return QStringLiteral("http://%1:%2").arg(urlHost(options.listen)).arg(_api ? _api->port() : options.port);
}

QString App::webBase() const
{
    if (_web)
        return QStringLiteral("http://%1:%2").arg(urlHost(options.listen)).arg(_web->port());
    return apiBase();
}

VersionInfo App::defaultVersion() const
{
    VersionInfo v;
    v.build = 12;
    v.latest = QStringLiteral("1.2.0");
    v.mandatory = false;
    v.notes = QStringLiteral("Исправления и улучшения стабильности.");
    v.url = apiBase() + QStringLiteral("/downloads/corvane-setup-1.2.0.exe");
    return v;
}

QByteArray App::installer(const QString &name) const
{
    static const QRegularExpression nameRe(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._\\-]{0,127}$"));
    if (!nameRe.match(name).hasMatch())
        return {};
    if (!options.downloadsDir.isEmpty()) {
        QFile file(QDir(options.downloadsDir).filePath(name));
        if (QFileInfo(file).isFile() && file.open(QIODevice::ReadOnly))
            return file.readAll();
    }
    // Stand-ins are fixed per name; the last one is kept for repeated downloads.
    static QByteArray cache;
    // An accepted name is not empty, so the first call differs from the initial cachedName and
    // fills the cache.
    static QString cachedName;
    if (cachedName != name) {
        cache = installerContent(name);
        cachedName = name;
    }
    return cache;
}

bool App::start(QString *error)
{
    QString path;
    if (!options.dataDir.isEmpty()) {
        if (!QDir().mkpath(options.dataDir)) {
            *error = QStringLiteral("cannot create %1").arg(options.dataDir);
            return false;
        }
        path = QDir(options.dataDir).filePath(QStringLiteral("devserver.sqlite"));
    }
    if (!db.open(path, error))
        return false;
    servers.setAddress(options.listen);
    if (!servers.init(error))
        return false;

    // The spare ids go in before seed(), because new accounts draw on them. Five seeded accounts
    // leave 59 of the 64, well above spareLow, so no refill reaches the servers before they are
    // started below.
    if (db.isEmpty()) {
        inTransaction(db, [this] {
            for (int i = 0; i < spareBatch; ++i)
                db.exec(QStringLiteral("INSERT INTO vless_spare(uuid) VALUES(?)"), {randomUuid()});
            seed();
        });
    }
    QSet<QString> ids;
    for (const auto &row : db.rows(QStringLiteral("SELECT vless_uuid AS u FROM accounts UNION SELECT uuid AS u FROM vless_spare")))
        ids.insert(row.value("u").toString());
    const int spare = db.scalar(QStringLiteral("SELECT COUNT(*) FROM vless_spare")).toInt();
    // Tops the pool up while the servers are not yet running: with 20 spares left, 44 are added to
    // make 64. The new ids must also join the set, which was read from the database before they
    // existed.
    if (spare < spareBatch / 2) {
        for (int i = spare; i < spareBatch; ++i) {
            const QString id = randomUuid();
            db.exec(QStringLiteral("INSERT INTO vless_spare(uuid) VALUES(?)"), {id});
            ids.insert(id);
        }
    }

    QString program;
    if (options.vpnServers) {
        program = options.v2ray.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("v2ray")) : options.v2ray;
        if (program.isEmpty())
            std::fprintf(stderr, "corvane-devserver: v2ray not found, serving the server list without loopback VPN servers\n");
    }
    servers.start(program, ids);

    version = defaultVersion();
    auto handler = [this](HttpRequest &request) { return handle(request); };
    _api = std::make_unique<HttpServer>(handler);
    _api->setLogRequests(options.logRequests);
    if (!_api->listen(options.listen, options.port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3").arg(options.listen.toString()).arg(options.port).arg(_api->errorString());
        return false;
    }
    if (options.separateWeb) {
        _web = std::make_unique<HttpServer>(handler);
        _web->setLogRequests(options.logRequests);
        if (!_web->listen(options.listen, options.webPort)) {
            *error = QStringLiteral("cannot listen on %1:%2: %3").arg(options.listen.toString()).arg(options.webPort).arg(_web->errorString());
            return false;
        }
    }
    // Computed again because the download URL contains apiBase(), which now takes its port from
    // the listening server instead of from the options.
    version = defaultVersion();
    return true;
}

void App::shutdown()
{
    servers.stopAll();
    _api.reset();
    _web.reset();
}

// Paths under "/dev/" bypass the failure rules. For other paths a rule is looked up by the exact
// path, and drop takes precedence over hang, hang over a status, and a given body over an error
// text.
HttpResponse App::handle(HttpRequest &request)
{
    if (!request.path.startsWith(QLatin1String("/dev/"))) {
        auto it = fails.find(request.path);
        if (it != fails.end()) {
            // The rule is copied because erase() below destroys the stored one. With remaining = 1
            // the count falls to 0 and the rule is gone after this request.
            const FailRule rule = *it;
            if (--it->remaining <= 0)
                fails.erase(it);
            if (rule.drop)
                return HttpResponse::drop();
            if (rule.hang)
                return HttpResponse::hang();
            if (rule.status && !rule.body.isUndefined())
                return HttpResponse::json(rule.status, rule.body);
            if (rule.status)
                return HttpResponse::error(rule.status, rule.error.isEmpty()
                                                            ? QStringLiteral("Сбой сервера (%1)").arg(rule.status)
                                                            : rule.error);
            // A rule without drop, hang or status still lets the real handler run and merely
            // delays its answer.
            HttpResponse response = _router.route(request);
            response.delayMs = rule.delayMs;
            return response;
        }
    }
    return _router.route(request);
}

// Acts once fewer than four spares are left: three become 67. The new set starts from the ids the
// servers already accept, since leaving those out would lock out existing accounts.
void App::ensureSparePool()
{
    if (db.scalar(QStringLiteral("SELECT COUNT(*) FROM vless_spare")).toInt() >= spareLow)
        return;
    QSet<QString> ids = servers.clientIds();
    for (int i = 0; i < spareBatch; ++i) {
        const QString id = randomUuid();
        db.exec(QStringLiteral("INSERT INTO vless_spare(uuid) VALUES(?)"), {id});
        ids.insert(id);
    }
    // The listeners learn new ids only by a restart; batches keep restarts rare.
    servers.setClientIds(ids);
}

// Takes the oldest spare and deletes its row so that it is not handed out twice. The servers keep
// accepting the id, as it stays in their own set.
QString App::allocateVlessUuid()
{
    ensureSparePool();
    const QString id = db.scalar(QStringLiteral("SELECT uuid FROM vless_spare ORDER BY rowid LIMIT 1")).toString();
    db.exec(QStringLiteral("DELETE FROM vless_spare WHERE uuid = ?"), {id});
    return id;
}

// The outbox row is also what rateLimitCodes() counts, so a code sent without it would escape the
// limit. The flush makes the line appear at once when stdout is a pipe.
void App::sendMail(const QString &email, const QString &code, const QString &purpose)
{
    db.exec(QStringLiteral("INSERT INTO outbox(email, code, purpose, at) VALUES(?, ?, ?, ?)"),
            {email, code, purpose, nowMs()});
    std::printf("corvane-devserver: mail to %s: code %s (%s)\n", qPrintable(email), qPrintable(code), qPrintable(purpose));
    std::fflush(stdout);
}

// Returns the ids known to the servers to the pool, including those of the deleted accounts, so
// the new accounts work without setClientIds(). The pool must be filled before seed() draws on it.
void App::reset()
{
    fails.clear();
    lastConfigRequests.clear();
    version = defaultVersion();
    servers.resetUp();
    inTransaction(db, [this] {
        db.clearAll();
        for (const auto &id : servers.clientIds())
            db.exec(QStringLiteral("INSERT INTO vless_spare(uuid) VALUES(?)"), {id});
        seed();
    });
}

// Expects an empty database and a filled pool; both callers run it inside a transaction. Each
// account is created with the usual defaults, then overwritten and saved.
void App::seed()
{
    const qint64 now = nowMs();
    struct SeedAccount {
        const char *email, *name, *plan, *telegramId;
        bool active;
        qint64 endOffsetDays;
        int limit;
        bool verified;
    };
    static const SeedAccount seeds[] = {
        {"demo@corvane.example", "Демо", "Премиум (30 дней)", "", true, 30, 5, true},
        {"trial@corvane.example", "", "Free Trial", "", true, 3, 5, true},
        {"expired@corvane.example", "", "Премиум (30 дней)", "", false, -2, 5, true},
        {"full@corvane.example", "", "Базовый (30 дней)", "", true, 30, 2, true},
        {"tg_100200300@tg.corvane.example", "Telegram User", "Премиум (30 дней)", "100200300", true, 12, 5, false},
    };
    for (const auto &s : seeds) {
        Account a = accounts.create(QString::fromUtf8(s.email));
        a.name = QString::fromUtf8(s.name);
        a.planName = QString::fromUtf8(s.plan);
        a.telegramId = QString::fromUtf8(s.telegramId);
        a.activeFlag = s.active;
        // A negative offset puts the end in the past: -2 gives now minus 172,800,000 ms.
        a.endAt = now + s.endOffsetDays * dayMs;
        a.devicesLimit = s.limit;
        a.emailVerified = s.verified;
        accounts.save(a);
    }
    struct SeedDevice {
        const char *email, *deviceId, *name, *platform;
        qint64 minutesAgo;
    };
    static const SeedDevice devices[] = {
        {"demo@corvane.example", "seed-demo-android", "Pixel 8", "android", 120},
        {"demo@corvane.example", "seed-demo-ios", "iPhone 15", "ios", 26 * 60},
        {"full@corvane.example", "seed-full-android", "Galaxy S23", "android", 5},
        {"full@corvane.example", "seed-full-windows", "Рабочий ноутбук", "windows", 3 * 24 * 60},
    };
    // Adds 0, 1, 2 and 3 ms to the creation times, so the seeded devices have distinct ones in
    // table order.
    qint64 order = 0;
    for (const auto &d : devices) {
        const auto account = accounts.byEmail(QString::fromUtf8(d.email));
        db.exec(QStringLiteral("INSERT INTO devices(id, account_id, device_id, name, platform, last_seen, created_at)"
                               " VALUES(?, ?, ?, ?, ?, ?, ?)"),
                {randomUuid(), account->id, QString::fromUtf8(d.deviceId), QString::fromUtf8(d.name),
                 QString::fromUtf8(d.platform), now - d.minutesAgo * 60000, now - 30 * dayMs + order++});
    }
    // An expiry of 0 means that the code does not expire, as applyPromo() reads it; OLD2020 lies
    // in the past and exercises the refusal.
    db.exec(QStringLiteral("INSERT INTO promo_codes(code, days, expires_at) VALUES('CORVANE30', 30, 0),"
                           " ('WELCOME7', 7, 0), ('OLD2020', 30, ?)"),
            {QDateTime(QDate(2021, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch()});
    db.exec(QStringLiteral("INSERT INTO files(id, content_type, data, created_at) VALUES(?, ?, ?, ?)"),
            {QStringLiteral("welcome-photo"), QStringLiteral("image/png"), makePng(320, 200, 0xE53935, 0x121212), now});
}

}  // namespace devserver
