// The devserver as a whole: options, shared state, routing and start-up.
#pragma once

#include <QHostAddress>

#include "accounts.h"
#include "db.h"
#include "http_server.h"
#include "vpn_servers.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace devserver {

struct Options {
    // The one address of the API, the web pages and the VPN servers, and the
    // one that configurations name. Loopback unless --listen says otherwise.
    QHostAddress listen = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 8080;
    bool separateWeb = false;  // web pages on their own port
    quint16 webPort = 0;       // 0 with separateWeb: pick a free one
    QString dataDir;      // empty: in memory
    quint16 socksPort = 10808;
    quint16 httpPort = 10809;
    bool vpnServers = true;
    QString v2ray;  // program of the loopback VPN servers; empty: look it up on PATH
    int qrTtl = 120;
    int inviteTtl = 300;
    int codeTtl = 600;
    bool logRequests = false;
    // Real installers: "/downloads/<name>" serves the file of that name here
    // when there is one (a package under test), else a stand-in.
    QString downloadsDir;
};

struct VersionInfo {
    qint64 build = 0;
    QJsonValue latest;
    QJsonValue mandatory;
    QJsonValue notes;
    QJsonValue url;
    // Set through /dev/version to offer a wrong checksum or signature; left
    // undefined, both are computed for this service's own downloads.
    QJsonValue sha256 = QJsonValue::Undefined;
    QJsonValue signature = QJsonValue::Undefined;
};

struct FailRule {
    int status = 0;
    QString error;
    // Sent instead of {"error": …} when given (a body without "error", or not an object).
    QJsonValue body = QJsonValue::Undefined;
    bool hang = false;
    bool drop = false;
    int delayMs = 0;
    int remaining = 1;
};

class Router {
public:
    using Handler = std::function<HttpResponse(HttpRequest &)>;
    void add(const QByteArray &method, const QString &pattern, Handler handler);
    HttpResponse route(HttpRequest &request) const;

private:
    struct Route {
        QByteArray method;
        QStringList segments;
        Handler handler;
    };
    static bool match(const Route &route, const QStringList &segments, QHash<QString, QString> *params);
    QList<Route> _routes;
};

class SupportChat;

class App : public QObject {
    Q_OBJECT
public:
    explicit App(const Options &options, QObject *parent = nullptr);
    ~App() override;

    bool start(QString *error);
    void shutdown();

    HttpResponse handle(HttpRequest &request);

    // Base addresses of this service as the client reaches it.
    QString apiBase() const;
    QString webBase() const;

    // Hands out a VLESS id that the loopback servers already accept.
    QString allocateVlessUuid();
    // One-time codes are not mailed: they go to the outbox and the log.
    void sendMail(const QString &email, const QString &code, const QString &purpose);
    void reset();
    VersionInfo defaultVersion() const;
    // The bytes behind "/downloads/<name>"; empty for a name that is not a plain file name.
    QByteArray installer(const QString &name) const;

    Options options;
    Db db;
    Accounts accounts;
    VpnServers servers;
    VersionInfo version;
    QHash<QString, FailRule> fails;
    // What the last "/api/config" request asked for, per account e-mail
    // (GET /dev/last-config): the excluded domains, packages and options.
    QHash<QString, QJsonObject> lastConfigRequests;
    std::unique_ptr<SupportChat> chat;

private:
    void seed();
    void ensureSparePool();

    Router _router;
    std::unique_ptr<HttpServer> _api;
    std::unique_ptr<HttpServer> _web;
};

void registerBackendRoutes(App &app, Router &router);
void registerWebRoutes(App &app, Router &router);
void registerDevRoutes(App &app, Router &router);
void registerSupportRoutes(App &app, Router &router);

// A small PNG picture, used for the seeded support photo.
QByteArray makePng(int width, int height, quint32 topColor, quint32 bottomColor);

}  // namespace devserver
