/*
 * Answers HTTP/1.x requests from a single event loop. Each accepted socket gets an HttpConnection,
 * which gathers incoming bytes in one buffer, cuts complete requests out of it and passes them
 * through dispatch() to the server's handler. The HttpResponse that comes back is only a
 * description: its kind decides whether dispatch() writes an answer now or later, opens an
 * EventStream, stays silent or aborts the socket. The connection's flags stop the parser while a
 * request is unanswered, so answers leave in the order of the requests. Requests that cannot be
 * parsed never reach the handler.
 */
#include "http_server.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QUrl>

#include <cstdio>
#include <sys/socket.h>
#include <exception>

namespace devserver {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unlisted code still gets a phrase: 206 gives "OK", 418 gives "Error".
    default: return status < 400 ? "OK" : "Error";
    }
}

}  // namespace

// A missing key and a key without a value both give an empty string; hasQuery() tells them apart.
QString HttpRequest::queryValue(const QString &key) const
{
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

// Replaces the first entry whose name matches in any letter case, so a handler can override a
// default such as the Cache-Control set by json() without sending the header twice.
HttpResponse &HttpResponse::setHeader(const QByteArray &name, const QByteArray &value)
{
    for (auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second = value;
            return *this;
        }
    }
    headers.append({name, value});
    return *this;
}

QByteArray HttpResponse::headerValue(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

HttpResponse HttpResponse::json(int status, const QJsonValue &value)
{
    HttpResponse r;
    r.status = status;
    // Anything that is neither array nor object comes out as {}, because toObject() then returns
    // an empty object. data() avoids this by wrapping its value in an object first.
    if (value.isArray())
        r.body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else
        r.body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    r.setHeader("Content-Type", "application/json; charset=utf-8");
    r.setHeader("Cache-Control", "no-store");
    return r;
}

HttpResponse HttpResponse::data(const QJsonValue &value, int status)
{
    return json(status, QJsonObject{{"data", value}});
}

HttpResponse HttpResponse::error(int status, const QString &message)
{
    return json(status, QJsonObject{{"error", message}});
}

HttpResponse HttpResponse::html(int status, const QString &page)
{
    HttpResponse r;
    r.status = status;
    r.body = page.toUtf8();
    r.setHeader("Content-Type", "text/html; charset=utf-8");
    r.setHeader("Cache-Control", "no-store");
    return r;
}

HttpResponse HttpResponse::redirect(const QByteArray &location, const QString &page)
{
    HttpResponse r = html(302, page);
    r.setHeader("Location", location);
    return r;
}

HttpResponse HttpResponse::bytes(const QByteArray &body, const QByteArray &contentType)
{
    HttpResponse r;
    r.body = body;
    r.setHeader("Content-Type", contentType);
    return r;
}

// Only onStream is used from such a response: dispatch() writes a fixed status line and fixed
// headers for streams, so a status or header set here is not sent.
HttpResponse HttpResponse::stream(std::function<void(EventStream *)> onOpen)
{
    HttpResponse r;
    r.kind = Kind::Stream;
    r.onStream = std::move(onOpen);
    return r;
}

HttpResponse HttpResponse::hang()
{
    HttpResponse r;
    r.kind = Kind::Hang;
    return r;
}

HttpResponse HttpResponse::drop()
{
    HttpResponse r;
    r.kind = Kind::Drop;
    return r;
}

EventStream::EventStream(QTcpSocket *socket, QObject *parent) : QObject(parent), _socket(socket)
{
    connect(socket, &QTcpSocket::disconnected, this, &EventStream::closed);
    // A comment now and then keeps proxies and idle timers from closing the stream.
    _keepAlive.setInterval(15000);
    connect(&_keepAlive, &QTimer::timeout, this, [this] { sendComment("ping"); });
    _keepAlive.start();
}

bool EventStream::isOpen() const
{
    // The QPointer turns null when the socket is destroyed, so a stream that outlives its socket
    // reports closed instead of touching freed memory.
    return _socket && _socket->state() == QAbstractSocket::ConnectedState;
}

// The text must stay on one line, since only its start gets the "data: " prefix and a blank line
// ends the event. Compact JSON meets this. On a closed stream the event is dropped silently.
void EventStream::sendData(const QByteArray &json)
{
    if (!isOpen())
        return;
    _socket->write("data: " + json + "\n\n");
    _socket->flush();
}

void EventStream::close()
{
    // disconnectFromHost() lets pending writes go out first, so events sent just before are not
    // cut off.
    if (_socket)
        _socket->disconnectFromHost();
}

void EventStream::sendComment(const QByteArray &text)
{
    if (!isOpen())
        return;
    _socket->write(": " + text + "\n\n");
    _socket->flush();
}

// One client connection: parses requests one after another (keep-alive), hands
// each to the server and writes the answer. A request that hangs or streams
// keeps the connection busy until the peer goes away.
class HttpConnection : public QObject {
public:
    HttpConnection(QTcpSocket *socket, HttpServer *server)
        : QObject(server), _socket(socket), _server(server)
    {
        // The socket becomes a child of the connection, which is itself a child of the server, so
        // deleting the connection also deletes its socket and any stream.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &HttpConnection::finish);
        connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
            if (e == QAbstractSocket::RemoteHostClosedError || _socket->state() == QAbstractSocket::UnconnectedState)
                finish();
        });
        // Closes a connection that has no request in progress for 60 seconds. Incoming bytes do
        // not restart the timer, so a request must arrive completely within that time.
        _idle.setSingleShot(true);
        _idle.setInterval(60000);
        connect(&_idle, &QTimer::timeout, this, [this] { closeAfterWrite(); });
        _idle.start();
    }

private:
    // Several signals can report the same end, so the flag lets only the first one act. Deletion
    // is deferred because this usually runs inside a signal of the socket, which is a child of
    // this object.
    void finish()
    {
        if (_finished)
            return;
        _finished = true;
        _idle.stop();
        deleteLater();
    }

    void closeAfterWrite()
    {
        if (_finished)
            return;
        _socket->disconnectFromHost();
        // A socket that was already unconnected emits no further disconnected signal, so the
        // cleanup has to be started here.
        if (_socket->state() == QAbstractSocket::UnconnectedState)
            finish();
    }

    void onReadyRead()
    {
        // After an error answer the input is only counted and thrown away; more than 64 MiB of it
        // ends the connection at once.
        if (_draining) {
            _drained += _socket->readAll().size();
            if (_drained > 64 * 1024 * 1024)
                _socket->abort();
            return;
        }
        // A delayed answer also sets _busy. Bytes that arrive meanwhile stay in the buffer and are
        // parsed once that answer is written, unless they outgrow the limit below.
        _buffer.append(_socket->readAll());
        if (_busy) {
            // A hanging or streaming request: whatever the peer sends now is ignored.
            if (_buffer.size() > HttpServer::maxBodyBytes + HttpServer::maxHeaderBytes)
                _buffer.clear();
            return;
        }
        processBuffer();
    }

    // Answers a request that cannot be read and closes. The peer may still be
    // sending (an oversized body): closing at once would reset the connection
    // and lose the answer, so reading goes on, discarded, until the peer leaves.
    void sendSimpleError(int status, const QString &message)
    {
        HttpResponse r = HttpResponse::error(status, message);
        // Must come before writeResponse(), which derives the Connection header from it and sets
        // _closing, the flag that ends the loop in processBuffer().
        _keepAlive = false;
        writeResponse(r, false);
        _draining = true;
        _buffer.clear();
        // Closes only the sending side, so the peer sees the end of the answer while its own data
        // is still being read. It waits until Qt's write buffer is empty, as bytes still queued
        // there could no longer be sent.
        auto shutdownWrite = [this] {
            if (_socket->bytesToWrite() == 0 && _socket->socketDescriptor() != -1)
                ::shutdown(int(_socket->socketDescriptor()), SHUT_WR);
        };
        connect(_socket, &QTcpSocket::bytesWritten, this, shutdownWrite);
        // The flush in writeResponse() may already have emptied the buffer, in which case no later
        // bytesWritten would trigger the shutdown.
        shutdownWrite();
        // Limits the draining to five seconds for a peer that never leaves.
        QTimer::singleShot(5000, this, [this] { _socket->abort(); finish(); });
    }

    // Handles as many complete requests as the buffer holds. An incomplete one is left untouched
    // and parsed again from its first byte when more data arrives, so nothing may be removed from
    // the buffer before the length check has passed.
    void processBuffer()
    {
        while (!_busy && !_finished && !_closing) {
            const int headerEnd = _buffer.indexOf("\r\n\r\n");
            if (headerEnd < 0) {
                if (_buffer.size() > HttpServer::maxHeaderBytes)
                    sendSimpleError(431, QStringLiteral("Request headers too large"));
                return;
            }
            // The end marker can arrive in the same read that exceeds the limit, so the size is
            // checked here as well.
            if (headerEnd > HttpServer::maxHeaderBytes) {
                sendSimpleError(431, QStringLiteral("Request headers too large"));
                return;
            }
            const QByteArray head = _buffer.left(headerEnd);
            const QList<QByteArray> lines = head.split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            // Exactly three parts are needed: "GET /a HTTP/1.1" passes, while a doubled space
            // yields an empty fourth part and is refused with 400.
            if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
                sendSimpleError(400, QStringLiteral("Malformed request line"));
                return;
            }
            HttpRequest request;
            request.method = requestLine[0].toUpper();
            const QByteArray target = requestLine[1];
            const bool http10 = requestLine[2] == "HTTP/1.0";
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                if (line.isEmpty())
                    continue;
                const int colon = line.indexOf(':');
                // Refuses a line without a colon (-1) and one with an empty name (0).
                if (colon <= 0) {
                    sendSimpleError(400, QStringLiteral("Malformed header"));
                    return;
                }
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                // Repeated headers are joined, so "a" and "b" become "a, b". Content-Length is the
                // exception: 5 and 5 count as one, 5 and 6 are refused, because the end of the
                // body would be ambiguous.
                if (request.headers.contains(name) && name != "content-length")
                    request.headers[name] += ", " + value;
                else if (request.headers.contains(name) && request.headers[name] != value) {
                    sendSimpleError(400, QStringLiteral("Conflicting Content-Length"));
                    return;
                } else
                    request.headers.insert(name, value);
            }
            // Without chunk decoding the end of such a body cannot be found, and its bytes would
            // be taken for the next request.
            if (request.headers.contains("transfer-encoding")) {
                sendSimpleError(411, QStringLiteral("Chunked bodies are not supported; send Content-Length"));
                return;
            }
            qint64 length = 0;
            if (request.headers.contains("content-length")) {
                bool ok = false;
                length = request.headers.value("content-length").toLongLong(&ok);
                // Text that is not a number, or one too large for 64 bits, leaves ok false.
                if (!ok || length < 0) {
                    sendSimpleError(400, QStringLiteral("Invalid Content-Length"));
                    return;
                }
            }
            // Checked before waiting for the body, so an oversized one is refused without being
            // buffered.
            if (length > HttpServer::maxBodyBytes) {
                sendSimpleError(413, QStringLiteral("Request body too large (limit 1 MiB)"));
                return;
            }
            // The 4 is the blank-line marker. With headerEnd 50 and length 10 the body is bytes 54
            // to 63 and total is 64.
            const qint64 total = headerEnd + 4 + length;
            if (_buffer.size() < total) {
                // This point is reached again for each partial read of the body; the flag keeps
                // the interim answer from being sent twice.
                if (!_continueSent && request.header("expect").toLower() == "100-continue") {
                    _continueSent = true;
                    _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                }
                return;
            }
            _continueSent = false;
            request.body = _buffer.mid(headerEnd + 4, length);
            // Bytes past this request belong to the next one and stay in the buffer.
            _buffer.remove(0, total);

            QByteArray pathPart = target;
            QByteArray queryPart;
            if (target.startsWith("http://") || target.startsWith("https://")) {
                const QUrl url = QUrl::fromEncoded(target);
                pathPart = url.path(QUrl::FullyEncoded).toUtf8();
                queryPart = url.query(QUrl::FullyEncoded).toUtf8();
            } else {
                const int q = target.indexOf('?');
                if (q >= 0) {
                    pathPart = target.left(q);
                    queryPart = target.mid(q + 1);
                }
            }
            const int hash = queryPart.indexOf('#');
            if (hash >= 0)
                queryPart.truncate(hash);
            if (!pathPart.startsWith('/')) {
                sendSimpleError(400, QStringLiteral("Malformed request target"));
                return;
            }
            // Decoding comes after the split at '?', so "/a%3Fb" becomes the path "/a?b" and not a
            // path with a query.
            request.path = QUrl::fromPercentEncoding(pathPart);
            request.query.setQuery(QString::fromUtf8(queryPart));

            const QByteArray connection = request.header("connection").toLower();
            // HTTP/1.0 closes unless the client asks for keep-alive; later 1.x versions stay open
            // unless it asks for close.
            _keepAlive = http10 ? connection.contains("keep-alive") : !connection.contains("close");
            // Stopped so that a slow, hanging or streaming answer is not cut off after 60 seconds;
            // afterResponse() starts it again.
            _idle.stop();
            dispatch(request);
        }
    }

    void dispatch(HttpRequest &request)
    {
        QElapsedTimer timer;
        timer.start();
        HttpResponse response = _server->handle(request);
        if (_server->_logRequests) {
            // Drop, hang and stream responses are logged with status 0.
            std::fprintf(stderr, "corvane-devserver: %s %s -> %d\n", request.method.constData(),
                         request.path.toUtf8().constData(),
                         response.kind == HttpResponse::Kind::Normal ? response.status : 0);
            std::fflush(stderr);
        }
        const bool head = request.method == "HEAD";
        if (head && response.kind == HttpResponse::Kind::Stream) {
            // A HEAD never opens a stream: it only learns what a GET would get.
            response = HttpResponse::bytes({}, "text/event-stream; charset=utf-8");
        }
        switch (response.kind) {
        case HttpResponse::Kind::Drop:
            // Set before abort(), which emits disconnected at once: finish() then does nothing,
            // and the parser loop ends on the flag.
            _finished = true;
            _socket->abort();
            deleteLater();
            return;
        case HttpResponse::Kind::Hang:
            // Never answered; the connection ends when the peer gives up.
            _busy = true;
            return;
        case HttpResponse::Kind::Stream: {
            _busy = true;
            _socket->write("HTTP/1.1 200 OK\r\n"
                           "Content-Type: text/event-stream; charset=utf-8\r\n"
                           "Cache-Control: no-cache\r\n"
                           "Connection: close\r\n"
                           "\r\n");
            _socket->write(": connected\n\n");
            _socket->flush();
            // Created after the headers are written, so events sent from onStream cannot get ahead
            // of them.
            auto *stream = new EventStream(_socket, this);
            if (response.onStream)
                response.onStream(stream);
            return;
        }
        case HttpResponse::Kind::Normal:
            break;
        }
        if (response.delayMs > 0) {
            _busy = true;
            // The lambda keeps its own copy of the response, since the local one is gone by then.
            // With this as context, the timer does not fire once the connection is deleted.
            QTimer::singleShot(response.delayMs, this, [this, response, head] {
                _busy = false;
                writeResponse(response, head);
                afterResponse();
            });
            return;
        }
        writeResponse(response, head);
        afterResponse();
    }

    void afterResponse()
    {
        if (!_keepAlive) {
            closeAfterWrite();
            return;
        }
        _idle.start();
        // When a delayed answer is written, the parser loop has long returned, so requests already
        // buffered need a new start; no further readyRead may come for them.
        if (!_buffer.isEmpty())
            QTimer::singleShot(0, this, [this] { processBuffer(); });
    }

    void writeResponse(const HttpResponse &response, bool head)
    {
        if (_finished)
            return;
        QByteArray out;
        out += "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
        for (const auto &h : response.headers) {
            // Both headers are produced below from the real body size and _keepAlive, so values
            // set by a handler are left out.
            if (h.first.compare("content-length", Qt::CaseInsensitive) == 0
                || h.first.compare("connection", Qt::CaseInsensitive) == 0)
                continue;
            out += h.first + ": " + h.second + "\r\n";
        }
        // For HEAD this still gives the size a GET would get, although the body is not sent.
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        out += _keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        out += "\r\n";
        if (!head)
            out += response.body;
        _socket->write(out);
        _socket->flush();
        if (!_keepAlive)
            _closing = true;
    }

    QTcpSocket *_socket;
    HttpServer *_server;
    QByteArray _buffer;
    QTimer _idle;
    bool _busy = false;
    bool _keepAlive = true;
    bool _closing = false;
    bool _finished = false;
    bool _continueSent = false;
    bool _draining = false;
    qint64 _drained = 0;
};

HttpServer::HttpServer(Handler handler, QObject *parent) : QObject(parent), _handler(std::move(handler))
{
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so all of them are taken.
        while (QTcpSocket *socket = _server.nextPendingConnection()) {
            // With 512 connections open, the next one is aborted without an answer. The count
            // drops when a connection object is destroyed, slightly after its socket closes.
            if (_connections >= maxConnections) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            ++_connections;
            auto *connection = new HttpConnection(socket, this);
            connect(connection, &QObject::destroyed, this, [this] { --_connections; });
        }
    });
}

HttpServer::~HttpServer() = default;

// Port 0 lets the system choose a free port, which port() then reports. On false, errorString()
// has the reason.
bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    // Loopback unless --listen names another address (a test network
    // namespace); this service holds test accounts and must never face a
    // real network.
    return _server.listen(address, port);
}

quint16 HttpServer::port() const
{
    return _server.serverPort();
}

// Turns exceptions into a 500 answer, since they must not pass through Qt's event loop. The
// details go to stderr only, even with request logging off.
HttpResponse HttpServer::handle(HttpRequest &request)
{
    try {
        return _handler(request);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "corvane-devserver: internal error on %s: %s\n", request.path.toUtf8().constData(), e.what());
        return HttpResponse::error(500, QStringLiteral("Internal error"));
    } catch (...) {
        return HttpResponse::error(500, QStringLiteral("Internal error"));
    }
}

}  // namespace devserver
