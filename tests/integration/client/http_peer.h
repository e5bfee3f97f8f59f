/*
 * Plays a scripted HTTP server inside the test's own event loop. A test queues replies, calls
 * listen() and hands apiBase() to the client; each socket then gathers bytes in its own buffer
 * until one request is complete. That request is recorded in `seen` before a reply is chosen, so
 * even a dropped or unanswered attempt leaves its record. Since everything runs on socket and
 * timer signals, nothing is accepted or answered unless the test keeps events turning.
 */
#pragma once

// A small HTTP/1.1 peer on loopback for the faults the development service
// cannot make exact (a hang of every attempt, a wire-level record of what the
// client sent). One request per connection; answers close the connection.

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <functional>

namespace corvane::testing {

class HttpPeer : public QObject {
public:
    struct Seen {
        QByteArray method;
        QByteArray target; // path and query as sent
        QHash<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body;
        QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
        bool hasHeader(const QByteArray &name) const { return headers.contains(name.toLower()); }
        QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    };

    // The factories below fill this aggregate by position, so changing the order of the members
    // changes what they build. The default is a complete 200 answer with an empty "data" object,
    // which is also what an unset fallback sends.
    struct Reply {
        enum Kind { Answer, Hang, Drop, Stream };
        Kind kind = Answer;
        int status = 200;
        QByteArray body = R"({"data":{}})";
        QByteArray extraHeaders = {}; // "Name: value\r\n" lines
        int everyMs = 0; // Stream: `body` again after each such pause, without end

        // An answer of unannounced length that never ends.
        static Reply stream(QByteArray chunk, int everyMs) { return {Stream, 200, std::move(chunk), {}, everyMs}; }

        static Reply answer(int status, QByteArray body) { return {Answer, status, std::move(body)}; }
        static Reply redirect(const QString &location)
        {
            return {Answer, 307, {}, "Location: " + location.toUtf8() + "\r\n"};
        }
        static Reply hang() { return {Hang, 0, {}}; }
        static Reply drop() { return {Drop, 0, {}}; }
    };

    HttpPeer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                s->setParent(this);
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { onReadable(s); });
            }
        });
    }

    // Port 0 lets the system pick a free port. Call this before apiBase(), which reads the chosen
    // port from the listening socket.
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString apiBase() const { return QStringLiteral("http://127.0.0.1:%1/api").arg(m_server.serverPort()); }

    // Replies are used in order; when none is queued the fallback answers.
    void enqueue(Reply r) { m_queue.append(std::move(r)); }
    void setFallback(Reply r) { m_fallback = std::move(r); }

    QList<Seen> seen;
    // Connections the client closed while an answer was still streaming.
    int streamsClosedByClient = 0;

private:
    // Runs again for each arrival of bytes and returns early until the request is whole. A request
    // split across packets is therefore parsed from the start each time, but recorded and answered
    // once.
    void onReadable(QTcpSocket *s)
    {
        QByteArray &buf = m_buffers[s];
        buf += s->readAll();
        const qsizetype end = buf.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Seen req;
        const QList<QByteArray> lines = buf.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        req.method = first.value(0);
        req.target = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            req.headers.insert(name, value);
            if (name == "content-length")
                length = value.toLongLong();
        }
        // The 4 is the blank line's "\r\n\r\n". With the header ending at 100 and a Content-Length
        // of 20, nothing happens before 124 bytes are there. Without that header the length stays
        // 0 and the request is complete at once.
        if (buf.size() < end + 4 + length)
            return;
        req.body = buf.mid(end + 4, length);
        // `buf` refers into this hash and must not be used past this point; the body was copied
        // out above.
        m_buffers.remove(s);
        seen.append(req);

        const Reply reply = m_queue.isEmpty() ? m_fallback : m_queue.takeFirst();
        switch (reply.kind) {
        case Reply::Hang:
            break; // keep the connection open and say nothing
        case Reply::Drop:
            s->abort();
            s->deleteLater();
            break;
        case Reply::Stream: {
            s->write("HTTP/1.1 200 X\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
            // The socket owns the timer, and the disconnect handler stops it, so no chunk is
            // written to a connection that has ended.
            auto *timer = new QTimer(s);
            const QByteArray chunk = reply.body;
            QObject::connect(timer, &QTimer::timeout, s, [s, chunk] { s->write(chunk); });
            QObject::connect(s, &QTcpSocket::disconnected, this, [this, timer] {
                timer->stop();
                ++streamsClosedByClient;
            });
            timer->start(reply.everyMs);
            break;
        }
        case Reply::Answer: {
            QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\n";
            out += "Content-Type: application/json\r\n";
            out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
            out += reply.extraHeaders;
            out += "Connection: close\r\n\r\n";
            out += reply.body;
            s->write(out);
            // Qt sends what is still waiting to be written before it closes the connection, so the
            // answer arrives whole.
            s->disconnectFromHost();
            break;
        }
        }
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<Reply> m_queue;
    Reply m_fallback;
};

} // namespace corvane::testing
