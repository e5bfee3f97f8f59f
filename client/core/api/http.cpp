#include "http.h"

#include <QCoro/QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace corvane {

// ---- HttpFailure ----------------------------------------------------------

HttpFailure::HttpFailure(HttpFailureKind kind, QString message, std::optional<int> status, QJsonValue body)
    : Failure(std::move(message)), m_kind(kind), m_status(status), m_body(std::move(body))
{
    refreshWhat();
}

QString HttpFailure::kindName(HttpFailureKind kind)
{
    switch (kind) {
    case HttpFailureKind::ConnectionTimeout: return QStringLiteral("connection timeout");
    case HttpFailureKind::SendTimeout: return QStringLiteral("send timeout");
    case HttpFailureKind::ReceiveTimeout: return QStringLiteral("receive timeout");
    case HttpFailureKind::BadCertificate: return QStringLiteral("bad certificate");
    case HttpFailureKind::BadResponse: return QStringLiteral("bad response");
    case HttpFailureKind::Cancelled: return QStringLiteral("cancelled");
    case HttpFailureKind::ConnectionError: return QStringLiteral("connection error");
    case HttpFailureKind::Other: return QStringLiteral("other");
    }
    return QStringLiteral("unknown");
}

QString HttpFailure::text() const
{
    return QStringLiteral("HttpFailure [%1]: %2").arg(kindName(m_kind), message());
}

std::optional<QString> HttpFailure::errorCode() const
{
    if (!m_body.isObject())
        return std::nullopt;
    const QJsonValue v = m_body.toObject().value(QLatin1String("error"));
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (v.isString())
        return v.toString();
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (v.isDouble())
        return QString::number(v.toDouble());
    // Objects and lists as their compact JSON text.
    const QJsonDocument doc = v.isObject() ? QJsonDocument(v.toObject()) : QJsonDocument(v.toArray());
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

bool HttpFailure::isRetriable() const
{
    switch (m_kind) {
    case HttpFailureKind::ConnectionTimeout:
    case HttpFailureKind::SendTimeout:
    case HttpFailureKind::ReceiveTimeout:
    case HttpFailureKind::ConnectionError:
        return true;
    default:
        return false;
    }
}

// ---- HttpRequest ----------------------------------------------------------

void HttpRequest::setHeader(const QByteArray &name, const QByteArray &value)
{
    for (auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second = value;
            return;
        }
    }
    headers.append({name, value});
}

void HttpRequest::removeHeader(const QByteArray &name)
{
    headers.removeIf([&](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

std::optional<QByteArray> HttpRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return std::nullopt;
}

QJsonValue decodeJsonBody(const QByteArray &bytes)
{
    if (bytes.trimmed().isEmpty())
        return QJsonValue(QJsonValue::Null);
    // QJsonDocument only takes objects and lists; a list around the body also
    // accepts a bare text, number or boolean.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson("[" + bytes + "]", &error);
    if (error.error == QJsonParseError::NoError && doc.isArray() && doc.array().size() == 1)
        return doc.array().at(0);
    return QJsonValue(QString::fromUtf8(bytes));
}

// ---- HttpClient -----------------------------------------------------------

HttpClient::HttpClient(QString baseAddress, QObject *parent)
    : QObject(parent), m_base(std::move(baseAddress)), m_nam(new QNetworkAccessManager(this))
{
}

HttpClient::~HttpClient()
{
    // Replies die with the manager without finishing, which would leave
    // every caller suspended for good. Abort them first: each caller resumes
    // now with a cancellation (an abort finishes its reply at once) and, its
    // own object gone, leaves without touching it.
    m_closing = true;
    QList<QPointer<QNetworkReply>> replies;
    for (QNetworkReply *r : m_nam->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly))
        replies << r;
    for (const QPointer<QNetworkReply> &r : replies) {
        if (r && !r->isFinished())
            r->abort();
    }
}

void HttpClient::setDefaultHeader(const QByteArray &name, const QByteArray &value)
{
    for (auto &h : m_defaultHeaders) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second = value;
            return;
        }
    }
    m_defaultHeaders.append({name, value});
}

QCoro::Task<HttpResponse> HttpClient::fetch(HttpRequest request)
{
    QPointer<HttpClient> self(this);
    if (m_requestHook) {
        // Keep the hook alive for the whole wait even if it is replaced meanwhile.
        const RequestHook hook = m_requestHook;
        co_await hook(request);
        if (!self || m_closing)
            throw HttpFailure(HttpFailureKind::Cancelled, QStringLiteral("client closed"));
    }
    emit sending(request);

    std::optional<HttpFailure> failure;
    HttpResponse response;
    try {
        response = co_await send(request);
    } catch (const HttpFailure &f) {
        failure = f;
    }
    // While the client goes, its hooks (and their owners) may be gone already.
    if (!self || m_closing)
        throw HttpFailure(HttpFailureKind::Cancelled, QStringLiteral("client closed"));

    if (!failure) {
        if (m_responseHook)
            m_responseHook(response);
        co_return response;
    }
    if (m_failureHook) {
        const FailureHook hook = m_failureHook;
        co_return co_await hook(std::move(request), *failure);
    }
    throw *failure;
}

namespace {

HttpFailureKind kindOfNetworkError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::TimeoutError:
        return HttpFailureKind::ConnectionTimeout;
    case QNetworkReply::OperationCanceledError:
        return HttpFailureKind::Cancelled;
    case QNetworkReply::SslHandshakeFailedError:
        return HttpFailureKind::BadCertificate;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return HttpFailureKind::Other;
    default:
        return HttpFailureKind::ConnectionError;
    }
}

bool isNetworkLayerError(QNetworkReply::NetworkError error)
{
    // 1..99: network layer; 101..199: proxy. HTTP statuses map to 2xx..4xx codes.
    return (error >= 1 && error <= 99) || (error >= 101 && error <= 199);
}

QString percentEncode(const QString &s)
{
    // "," stays readable in joined lists.
    return QString::fromLatin1(QUrl::toPercentEncoding(s, ","));
}

} // namespace

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request)
{
    QUrl url(m_base + request.path);
    if (!request.query.isEmpty()) {
        QStringList parts;
        for (const auto &[key, value] : request.query)
            parts << percentEncode(key) + QLatin1Char('=') + percentEncode(value);
        url.setQuery(parts.join(QLatin1Char('&')), QUrl::TolerantMode);
    }

    QNetworkRequest nr(url);
    // The limits below are ours; Qt's own transfer timeout stays off.
    nr.setTransferTimeout(0);
    nr.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (const auto &[name, value] : m_defaultHeaders)
        nr.setRawHeader(name, value);
    for (const auto &[name, value] : request.headers)
        nr.setRawHeader(name, value);

    QByteArray payload;
    if (request.body)
        payload = QJsonDocument(*request.body).toJson(QJsonDocument::Compact);

    // Always a custom verb: Qt quietly resends GET and DELETE when a
    // connection ends early, outside our retry count. The watch below stops
    // the other case, a resend after the request went out.
    QNetworkReply *raw = request.body ? m_nam->sendCustomRequest(nr, request.method.toLatin1(), payload)
                                      : m_nam->sendCustomRequest(nr, request.method.toLatin1());
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(raw, [](QNetworkReply *r) { r->deleteLater(); });

    // Two phases: connect and send within the connect limit, then the answer
    // within the receive limit, restarted whenever bytes arrive.
    struct Watch {
        HttpFailureKind phase = HttpFailureKind::ConnectionTimeout;
        std::optional<HttpFailureKind> firedAs;
        std::chrono::milliseconds limit{0};
        bool sent = false;
        // Qt quietly reconnects and sends again when the peer closes the
        // connection before answering; that send is cut off and reported as
        // the connection error it is, so the failure hook decides on retries.
        bool resendStopped = false;
        bool overTotal = false;
        bool tooLarge = false;
    };
    auto watch = std::make_shared<Watch>();
    auto *timer = new QTimer(raw);
    timer->setSingleShot(true);
    const auto connectLimit = m_connectTimeout;
    const auto receiveLimit = m_receiveTimeout;
    auto arm = [timer](std::chrono::milliseconds limit) {
        if (limit.count() > 0)
            timer->start(limit);
        else
            timer->stop();
    };
    connect(timer, &QTimer::timeout, raw, [raw, watch] {
        watch->firedAs = watch->phase;
        raw->abort();
    });
    auto stopResend = [raw, watch] {
        if (!watch->sent || watch->resendStopped)
            return false;
        watch->resendStopped = true;
        raw->abort();
        return true;
    };
    connect(raw, &QNetworkReply::socketStartedConnecting, timer, [stopResend] { stopResend(); });
    // A followed redirect is a new request, not a resend.
    connect(raw, &QNetworkReply::redirected, timer, [watch] { watch->sent = false; });
    connect(raw, &QNetworkReply::requestSent, timer, [watch, arm, receiveLimit, stopResend] {
        if (stopResend())
            return;
        watch->sent = true;
        watch->phase = HttpFailureKind::ReceiveTimeout;
        watch->limit = receiveLimit;
        arm(receiveLimit);
    });
    auto bump = [watch, arm] {
        if (watch->phase == HttpFailureKind::ReceiveTimeout)
            arm(watch->limit);
    };
    connect(raw, &QNetworkReply::metaDataChanged, timer, bump);
    connect(raw, &QNetworkReply::readyRead, timer, bump);
    arm(connectLimit);

    // A slow or endless answer must neither grow memory without bound nor
    // hold the request for ever: a cap on the body and on the whole time.
    const qint64 maxBody = m_maxBodyBytes;
    auto overCap = [raw, watch, maxBody](qint64 bytes) {
        if (maxBody > 0 && bytes > maxBody && !watch->tooLarge) {
            watch->tooLarge = true;
            raw->abort();
        }
    };
    connect(raw, &QNetworkReply::metaDataChanged, timer, [raw, overCap] {
        bool ok = false;
        const qint64 announced = raw->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok)
            overCap(announced);
    });
    connect(raw, &QNetworkReply::downloadProgress, timer, [overCap](qint64 received, qint64) { overCap(received); });
    const auto totalLimit = m_totalTimeout;
    if (totalLimit.count() > 0) {
        auto *total = new QTimer(raw);
        total->setSingleShot(true);
        connect(total, &QTimer::timeout, raw, [raw, watch] {
            watch->overTotal = true;
            raw->abort();
        });
        total->start(totalLimit);
    }

    if (!raw->isFinished())
        co_await raw;
    timer->stop();

    if (watch->tooLarge)
        throw HttpFailure(HttpFailureKind::BadResponse,
                          QStringLiteral("%1 %2: answer larger than %3 bytes").arg(request.method, request.path).arg(maxBody));
    if (watch->overTotal)
        throw HttpFailure(watch->sent ? HttpFailureKind::ReceiveTimeout : HttpFailureKind::ConnectionTimeout,
                          QStringLiteral("%1 %2: no complete answer within %3 ms")
                              .arg(request.method, request.path)
                              .arg(totalLimit.count()));

    if (watch->firedAs) {
        const auto limit = *watch->firedAs == HttpFailureKind::ConnectionTimeout ? connectLimit : receiveLimit;
        throw HttpFailure(*watch->firedAs,
                          QStringLiteral("%1 %2: no %3 within %4 ms")
                              .arg(request.method, request.path,
                                   *watch->firedAs == HttpFailureKind::ConnectionTimeout
                                       ? QStringLiteral("connection")
                                       : QStringLiteral("answer"))
                              .arg(limit.count()));
    }

    if (watch->resendStopped)
        throw HttpFailure(HttpFailureKind::ConnectionError,
                          QStringLiteral("%1 %2: connection closed before the answer").arg(request.method, request.path));

    const QNetworkReply::NetworkError error = raw->error();
    const QVariant statusAttr = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (error != QNetworkReply::NoError && isNetworkLayerError(error))
        throw HttpFailure(kindOfNetworkError(error), raw->errorString());
    if (!statusAttr.isValid()) {
        if (error != QNetworkReply::NoError)
            throw HttpFailure(HttpFailureKind::Other, raw->errorString());
        throw HttpFailure(HttpFailureKind::BadResponse, QStringLiteral("no HTTP status in the answer"));
    }

    HttpResponse response;
    response.status = statusAttr.toInt();
    response.body = decodeJsonBody(raw->readAll());
    if (response.status < 200 || response.status > 299) {
        throw HttpFailure(HttpFailureKind::BadResponse,
                          QStringLiteral("%1 %2 answered with status %3").arg(request.method, request.path).arg(response.status),
                          response.status, response.body);
    }
    co_return response;
}

} // namespace corvane
