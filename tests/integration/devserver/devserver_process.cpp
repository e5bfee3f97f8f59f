/*
 * Launches the devserver as a child process, learns its port from a line on its stdout and sends
 * it blocking HTTP requests. start() has to succeed first, because url() builds on the port it
 * stores and request() builds on url(). The verb helpers assemble headers and a body and hand them
 * to request(), and the sign-in helpers are built on the verb helpers. Stdout gathers in _output,
 * which outlives stop() and is cleared by the next start().
 */
#include "devserver_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTimer>

QJsonValue Reply::json() const
{
    // A body that isn't valid JSON gives a null document, neither object nor array, so the result
    // is a null value and data() and error() come out empty instead of failing.
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isObject())
        return doc.object();
    if (doc.isArray())
        return doc.array();
    return {};
}

QByteArray Reply::header(const QByteArray &name) const
{
    // With repeated headers the first one wins. A missing header looks the same as one with an
    // empty value.
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

Headers bearer(const QString &token)
{
    return {{"Authorization", "Bearer " + token.toUtf8()}};
}

QString DevServer::devserverProgram()
{
    return QDir(qEnvironmentVariable("CORVANE_BIN_DIR")).filePath(QStringLiteral("corvane-devserver"));
}

quint16 DevServer::freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose. The probe closes on return, so the number is not reserved and
    // two calls can give the same one.
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.serverPort();
}

bool DevServer::start(const QStringList &extraArgs)
{
    stop();
    _output.clear();
    _process = std::make_unique<QProcess>();
    QStringList args{QStringLiteral("--port"), QStringLiteral("0")};
    // Passing "--data" in the extra arguments replaces the in-memory mode.
    if (!extraArgs.contains(QStringLiteral("--data")))
        args << QStringLiteral("--memory");
    args << extraArgs;
    _process->setProcessChannelMode(QProcess::SeparateChannels);
    _process->setProgram(devserverProgram());
    _process->setArguments(args);
    _process->start();
    if (!_process->waitForStarted(5000))
        return false;
    static const QRegularExpression line(QStringLiteral("^corvane-devserver: listening on http://127\\.0\\.0\\.1:(\\d+)$"),
                                         QRegularExpression::MultilineOption);
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        // A quiet 200 ms is no failure in itself; start() gives up early when the process has also
        // stopped running.
        if (!_process->waitForReadyRead(200) && _process->state() != QProcess::Running)
            return false;
        _output += _process->readAllStandardOutput();
        // The match runs over everything gathered so far, since the line may arrive in pieces.
        const auto m = line.match(QString::fromUtf8(_output));
        if (m.hasMatch()) {
            _port = quint16(m.captured(1).toUInt());
            return true;
        }
    }
    return false;
}

void DevServer::stop()
{
    // Without a process there is nothing to do, which lets start() and the destructor call this
    // unconditionally.
    if (!_process)
        return;
    if (_process->state() != QProcess::NotRunning) {
        _process->terminate();
        if (!_process->waitForFinished(10000)) {
            _process->kill();
            _process->waitForFinished(3000);
        }
    }
    // The remaining output has to be read before reset() destroys the process, so that output()
    // still has it afterwards.
    _output += _process->readAllStandardOutput();
    _process.reset();
}

QByteArray DevServer::output()
{
    if (_process)
        _output += _process->readAllStandardOutput();
    return _output;
}

QUrl DevServer::url(const QString &pathAndQuery) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_port).arg(pathAndQuery));
}

Reply DevServer::request(const QByteArray &method, const QString &path, const QByteArray &body, const Headers &headers,
                         int timeoutMs) const
{
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    // Redirects come back as they are, so a test can check the 3xx status and its headers.
    nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest req(url(path));
    bool hasType = false;
    for (const auto &h : headers) {
        req.setRawHeader(h.first, h.second);
        hasType |= h.first.compare("content-type", Qt::CaseInsensitive) == 0;
    }
    // A content type given by the caller wins, whatever its letter case.
    if (!body.isEmpty() && !hasType)
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // PUT and POST go out with a body even when it is empty, while a GET or DELETE without one is
    // sent with none.
    QNetworkReply *reply = method == "HEAD" ? nam.head(req)
                           : method == "POST" ? nam.post(req, body)
                           : body.isEmpty() && method != "POST" && method != "PUT"
                               ? nam.sendCustomRequest(req, method)
                               : nam.sendCustomRequest(req, method, body);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    // A reply that has already finished won't signal again, and the loop would then run until the
    // timer fires.
    if (!reply->isFinished())
        loop.exec();
    Reply out;
    out.timedOut = timedOut;
    // After a timeout the status stays 0 and networkError stays NoError, so callers must look at
    // timedOut to tell what happened.
    if (timedOut) {
        reply->abort();
    } else {
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.networkError = reply->error();
        out.body = reply->readAll();
        for (const auto &pair : reply->rawHeaderPairs())
            out.headers.append(pair);
    }
    delete reply;
    return out;
}

Reply DevServer::get(const QString &path, const QString &token, const Headers &headers) const
{
    Headers all = headers;
    if (!token.isEmpty())
        all += bearer(token);
    return request("GET", path, {}, all);
}

Reply DevServer::post(const QString &path, const QJsonObject &body, const QString &token, const Headers &headers) const
{
    Headers all = headers;
    if (!token.isEmpty())
        all += bearer(token);
    return request("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact), all);
}

// Unlike post() with an empty object, which sends "{}" as JSON, this sends no bytes and adds no
// content type.
Reply DevServer::postEmpty(const QString &path, const QString &token, const Headers &headers) const
{
    Headers all = headers;
    if (!token.isEmpty())
        all += bearer(token);
    return request("POST", path, {}, all);
}

Reply DevServer::del(const QString &path, const QString &token, const QJsonObject &body) const
{
    Headers all;
    if (!token.isEmpty())
        all += bearer(token);
    return request("DELETE", path, body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact), all);
}

QString DevServer::latestCode(const QString &email) const
{
    // Encoding keeps characters such as "+" and "&" from changing the query: "a+b@x" becomes
    // "a%2Bb%40x".
    const Reply r = get(QStringLiteral("/dev/outbox?email=") + QString::fromLatin1(QUrl::toPercentEncoding(email)));
    return r.dataArray().first().toObject().value("code").toString();
}

// Requests a code, reads it back from the outbox and exchanges it for a token. If send-code
// doesn't answer 200, verifyReply is left untouched.
QString DevServer::signIn(const QString &email, const QString &deviceId, Reply *verifyReply) const
{
    if (post(QStringLiteral("/api/auth/send-code"), {{"email", email}}).status != 200)
        return {};
    const Reply r = post(QStringLiteral("/api/auth/verify-code"),
                         {{"email", email},
                          {"code", latestCode(email)},
                          {"device", QJsonObject{{"name", "Test PC " + deviceId}, {"platform", "windows"}, {"deviceId", deviceId}}}});
    if (verifyReply)
        *verifyReply = r;
    return r.dataObject().value("token").toString();
}
