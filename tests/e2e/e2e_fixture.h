#pragma once

// One whole installation for an end-to-end test: the development service with
// its loopback VPN servers, a private tunnel engine, and clients driven through
// their automation port. Each client gets its own preferences, runtime folder
// and keyring collection, so two clients are two devices.

#include "automation_client.h"
#include "service_process.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

namespace corvane::testing {

inline int freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

class E2eWorld {
public:
    bool start(const QStringList &devserverArgs = {})
    {
        if (!m_dir.isValid())
            return false;
        m_socksPort = freePort();
        m_httpPort = freePort();
        QStringList args{QStringLiteral("--socks-port"), QString::number(m_socksPort), QStringLiteral("--http-port"),
                         QString::number(m_httpPort)};
        args << devserverArgs;
        if (!devserver.start(args))
            return false;
        const QString runtime = m_dir.filePath(QStringLiteral("engine-runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return engine.start(runtime + QStringLiteral("/engine.sock"));
    }

    // The environment of a client: `name` keeps its files apart from other clients.
    QProcessEnvironment clientEnv(const QString &name)
    {
        const QString home = m_dir.filePath(QStringLiteral("client-") + name);
        QProcessEnvironment env = clientEnvironment(home, devserver.apiBase());
        env.insert(QStringLiteral("CORVANE_WEB_BASE"), devserver.base());
        env.insert(QStringLiteral("CORVANE_PROBE_HOST"), QStringLiteral("localhost"));
        env.insert(QStringLiteral("CORVANE_ENGINE_SOCKET"), engine.socket());
        env.insert(QStringLiteral("CORVANE_KEYRING_SERVICE"),
                   QStringLiteral("corvane-e2e-%1-%2").arg(QCoreApplication::applicationPid()).arg(name));
        return env;
    }

    // A JSON request to the development service; the decoded body.
    QJsonObject call(const QByteArray &method, const QString &path, const QJsonObject &body = {},
                     const QString &token = {}, int *status = nullptr)
    {
        QNetworkRequest req(QUrl(devserver.base() + path));
        req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        if (!token.isEmpty())
            req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        req.setRawHeader("X-Device-Id", m_deviceId.toUtf8());
        const QByteArray payload = body.isEmpty() && method == "GET" ? QByteArray() : QJsonDocument(body).toJson();
        QNetworkReply *reply = m_net.sendCustomRequest(req, method, payload);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        loop.exec();
        if (status)
            *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return out;
    }

    QString latestCode(const QString &email)
    {
        const QJsonArray codes =
            call("GET", QStringLiteral("/dev/outbox?email=") + QString::fromUtf8(QUrl::toPercentEncoding(email)))
                .value(QStringLiteral("data"))
                .toArray();
        return codes.isEmpty() ? QString() : codes.first().toObject().value(QStringLiteral("code")).toString();
    }

    int socksPort() const { return m_socksPort; }
    int httpPort() const { return m_httpPort; }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    DevServer devserver;
    Engine engine;

private:
    QTemporaryDir m_dir;
    QNetworkAccessManager m_net;
    QString m_deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    int m_socksPort = 0;
    int m_httpPort = 0;
};

} // namespace corvane::testing
