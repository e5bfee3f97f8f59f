// Runs the real corvane-devserver on a free loopback port and talks HTTP to it.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

using Headers = QList<QPair<QByteArray, QByteArray>>;

struct Reply {
    int status = 0;  // 0 when no answer arrived
    QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
    bool timedOut = false;
    QByteArray body;
    Headers headers;

    QJsonValue json() const;
    QJsonValue data() const { return json().toObject().value("data"); }
    QJsonObject dataObject() const { return data().toObject(); }
    QJsonArray dataArray() const { return data().toArray(); }
    QString error() const { return json().toObject().value("error").toString(); }
    QByteArray header(const QByteArray &name) const;
};

class DevServer {
public:
    DevServer() = default;
    ~DevServer() { stop(); }

    // Starts "--port 0 --memory" plus the extra arguments; waits for the listening line.
    bool start(const QStringList &extraArgs = {});
    void stop();  // SIGTERM, then wait
    bool isRunning() const { return _process && _process->state() == QProcess::Running; }
    QByteArray output();  // everything printed on stdout so far

    quint16 port() const { return _port; }
    QUrl url(const QString &pathAndQuery) const;

    Reply request(const QByteArray &method, const QString &path, const QByteArray &body = {},
                  const Headers &headers = {}, int timeoutMs = 10000) const;
    Reply get(const QString &path, const QString &token = {}, const Headers &headers = {}) const;
    Reply post(const QString &path, const QJsonObject &body, const QString &token = {}, const Headers &headers = {}) const;
    Reply postEmpty(const QString &path, const QString &token = {}, const Headers &headers = {}) const;
    Reply del(const QString &path, const QString &token = {}, const QJsonObject &body = {}) const;

    QString latestCode(const QString &email) const;
    // The e-mail sign-in a client performs; returns the session token or an empty text.
    QString signIn(const QString &email, const QString &deviceId, Reply *verifyReply = nullptr) const;

    static QString devserverProgram();
    static quint16 freePort();

private:
    std::unique_ptr<QProcess> _process;
    QByteArray _output;
    quint16 _port = 0;
};

Headers bearer(const QString &token);
