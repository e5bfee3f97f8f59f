// A small HTTP/1.1 server on QTcpServer. It exists (instead of QtHttpServer)
// because the devserver must be able to hold a request open forever, drop a
// connection on purpose and keep server-sent-event streams open.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <QUrlQuery>

#include <functional>

class QTcpSocket;

namespace devserver {

struct HttpRequest {
    QByteArray method;   // upper case
    QString path;        // percent-decoded, without the query
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    QHash<QString, QString> params;  // filled by the router

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    QString queryValue(const QString &key) const;
    bool hasQuery(const QString &key) const { return query.hasQueryItem(key); }
};

class EventStream;

struct HttpResponse {
    enum class Kind { Normal, Stream, Hang, Drop };

    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Kind kind = Kind::Normal;
    int delayMs = 0;
    // Called once the stream's headers went out; the stream lives until the peer leaves.
    std::function<void(EventStream *)> onStream;

    HttpResponse &setHeader(const QByteArray &name, const QByteArray &value);
    QByteArray headerValue(const QByteArray &name) const;

    static HttpResponse json(int status, const QJsonValue &value);
    static HttpResponse data(const QJsonValue &value, int status = 200);
    static HttpResponse error(int status, const QString &message);
    static HttpResponse html(int status, const QString &page);
    static HttpResponse redirect(const QByteArray &location, const QString &page = {});
    static HttpResponse bytes(const QByteArray &body, const QByteArray &contentType);
    static HttpResponse stream(std::function<void(EventStream *)> onOpen);
    static HttpResponse hang();
    static HttpResponse drop();
};

// One open server-sent-event stream. Deleted by its connection when the peer leaves.
class EventStream : public QObject {
    Q_OBJECT
public:
    explicit EventStream(QTcpSocket *socket, QObject *parent);
    void sendData(const QByteArray &json);
    void sendComment(const QByteArray &text);
    // Ends the stream as a dropped connection would.
    void close();
    bool isOpen() const;

signals:
    void closed();

private:
    QPointer<QTcpSocket> _socket;
    QTimer _keepAlive;
};

class HttpConnection;

class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(HttpRequest &)>;

    static constexpr qint64 maxBodyBytes = 1024 * 1024;
    static constexpr qint64 maxHeaderBytes = 64 * 1024;
    static constexpr int maxConnections = 512;

    explicit HttpServer(Handler handler, QObject *parent = nullptr);
    ~HttpServer() override;

    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const;
    QString errorString() const { return _server.errorString(); }

    // Log one line per request on stderr (method, path without query, status).
    void setLogRequests(bool on) { _logRequests = on; }

private:
    friend class HttpConnection;
    HttpResponse handle(HttpRequest &request);

    QTcpServer _server;
    Handler _handler;
    bool _logRequests = false;
    int _connections = 0;
};

}  // namespace devserver
