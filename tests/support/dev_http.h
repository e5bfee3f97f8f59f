#pragma once

// Plain HTTP calls to the development service's API and dev controls, outside
// the client under test, and free loopback ports to start it on.

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>
#include <QUuid>

namespace corvane::testing {

using Headers = QList<QPair<QByteArray, QByteArray>>;

inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The API address of a loopback port that nothing listens on.
inline QString closedPortBase()
{
    return QStringLiteral("http://127.0.0.1:%1/api").arg(freePort());
}

// Sends `body` as JSON (nothing with GET) and gives the decoded answer: an
// object, an array, or an empty array when there is none.
inline QJsonValue devRequest(const QString &base, const QByteArray &method, const QString &pathAndQuery,
                             const QJsonObject &body = {}, int *status = nullptr, const Headers &headers = {})
{
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(base + pathAndQuery));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply *reply = method == "GET"
        ? nam.get(request)
        : nam.sendCustomRequest(request, method, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray bytes = reply->readAll();
    reply->deleteLater();
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

// The header a signed-in request carries; none without a token.
inline Headers bearer(const QString &token)
{
    if (token.isEmpty())
        return {};
    return {{"Authorization", "Bearer " + token.toUtf8()}};
}

inline void devFail(const QString &base, const QJsonObject &rule)
{
    devRequest(base, "POST", QStringLiteral("/dev/fail"), rule);
}

// The newest sign-in code sent to `email`; empty when there is none.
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
