#pragma once

// The one HTTP request path of the backend client: a base address, explicit
// time limits, JSON bodies, typed failures and three hooks (before a request,
// after an accepted answer, after a failure) that may change headers and send
// a request again.

#include "../platform/failure.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace corvane {

// What went wrong with a request. Every kind the backend client tells apart.
enum class HttpFailureKind {
    ConnectionTimeout,
    SendTimeout,
    ReceiveTimeout,
    BadCertificate,
    BadResponse,
    Cancelled,
    ConnectionError,
    Other,
};

// The failure of an HTTP request. A failure with a response (status and
// decoded body) is always of kind BadResponse.
class HttpFailure : public Failure {
public:
    HttpFailure(HttpFailureKind kind, QString message, std::optional<int> status = std::nullopt,
                QJsonValue body = QJsonValue());

    HttpFailureKind kind() const { return m_kind; }
    bool hasResponse() const { return m_status.has_value(); }
    std::optional<int> status() const { return m_status; }
    // The decoded response body (null without a response).
    const QJsonValue &body() const { return m_body; }
    // The body's "error" value as text, when the body is an object that has one.
    std::optional<QString> errorCode() const;

    // Network-level failures that another attempt may cure.
    bool isRetriable() const;

    // e.g. "HttpFailure [receive timeout]: no answer within 15000 ms"
    QString text() const override;

    static QString kindName(HttpFailureKind kind);

private:
    HttpFailureKind m_kind;
    std::optional<int> m_status;
    QJsonValue m_body;
};

// One request as the hooks see it. Headers keep their order; setting a header
// that exists replaces it.
struct HttpRequest {
    QString method = QStringLiteral("GET");
    QString path; // appended to the base address
    QList<QPair<QString, QString>> query; // sent in this order
    std::optional<QJsonObject> body;
    QList<QPair<QByteArray, QByteArray>> headers;
    // Per-request values that travel with the request through the hooks
    // ("retryCount").
    QVariantMap extra;

    void setHeader(const QByteArray &name, const QByteArray &value);
    void removeHeader(const QByteArray &name);
    std::optional<QByteArray> header(const QByteArray &name) const;
};

struct HttpResponse {
    int status = 0;
    QJsonValue body; // decoded: object, list, text, number or null
};

// Decodes a response body: JSON when it parses (also a bare scalar), the raw
// text otherwise, null when empty.
QJsonValue decodeJsonBody(const QByteArray &bytes);

class HttpClient : public QObject {
    Q_OBJECT
public:
    // Runs before every send (also before every retry); may change the request.
    using RequestHook = std::function<QCoro::Task<>(HttpRequest &)>;
    // Runs for every accepted answer.
    using ResponseHook = std::function<void(const HttpResponse &)>;
    // Runs for every failure; gives the answer to use instead, or throws.
    using FailureHook = std::function<QCoro::Task<HttpResponse>(HttpRequest, HttpFailure)>;

    explicit HttpClient(QString baseAddress, QObject *parent = nullptr);
    ~HttpClient() override;

    const QString &baseAddress() const { return m_base; }
    void setBaseAddress(QString base) { m_base = std::move(base); }

    // Limit for establishing the connection and sending the request.
    void setConnectTimeout(std::chrono::milliseconds t) { m_connectTimeout = t; }
    // Limit for waiting on the answer, restarted whenever bytes arrive.
    void setReceiveTimeout(std::chrono::milliseconds t) { m_receiveTimeout = t; }
    // Limit for the whole request, from the send to the last byte of the
    // answer; the request is aborted when it passes. Zero: none.
    void setTotalTimeout(std::chrono::milliseconds t) { m_totalTimeout = t; }
    // The largest answer body taken; a longer one is aborted as a bad response.
    void setMaxBodyBytes(qint64 bytes) { m_maxBodyBytes = bytes; }
    std::chrono::milliseconds connectTimeout() const { return m_connectTimeout; }
    std::chrono::milliseconds receiveTimeout() const { return m_receiveTimeout; }
    std::chrono::milliseconds totalTimeout() const { return m_totalTimeout; }
    qint64 maxBodyBytes() const { return m_maxBodyBytes; }

    static constexpr qint64 kDefaultMaxBodyBytes = 4 * 1024 * 1024;

    void setDefaultHeader(const QByteArray &name, const QByteArray &value);

    void setRequestHook(RequestHook hook) { m_requestHook = std::move(hook); }
    void setResponseHook(ResponseHook hook) { m_responseHook = std::move(hook); }
    void setFailureHook(FailureHook hook) { m_failureHook = std::move(hook); }

    // Runs the hooks around one send. Accepted statuses are 200 to 299; every
    // other outcome is an HttpFailure (unless the failure hook recovers).
    QCoro::Task<HttpResponse> fetch(HttpRequest request);

signals:
    // Each time a request goes out, after the request hook ran.
    void sending(const corvane::HttpRequest &request);

private:
    QCoro::Task<HttpResponse> send(HttpRequest request);

    QString m_base;
    QNetworkAccessManager *m_nam;
    // Set while the client goes: requests still in flight end as cancelled.
    bool m_closing = false;
    std::chrono::milliseconds m_connectTimeout{10000};
    std::chrono::milliseconds m_receiveTimeout{15000};
    std::chrono::milliseconds m_totalTimeout{60000};
    qint64 m_maxBodyBytes = kDefaultMaxBodyBytes;
    QList<QPair<QByteArray, QByteArray>> m_defaultHeaders;
    RequestHook m_requestHook;
    ResponseHook m_responseHook;
    FailureHook m_failureHook;
};

} // namespace corvane
