/*
 * Incoming bytes are cut at newlines and each non-blank line goes out through lineReceived, while
 * send() queues answers with a newline added. Unfinished text waits in _buffer between reads, and
 * _skipping remembers that the rest of an overlong line is still to be dropped. Client
 * disconnects, overflow and closeWhenSent() all end in markClosed().
 */
#include "peer_connection.h"

#include <QLocalSocket>
#include <QPointer>

namespace corvane::engine {

PeerConnection::PeerConnection(QLocalSocket *socket, qint64 pid, QObject *parent)
    : QObject(parent), _socket(socket), _pid(pid)
{
    socket->setParent(this);
    connect(socket, &QLocalSocket::readyRead, this, &PeerConnection::onReadyRead);
    connect(socket, &QLocalSocket::disconnected, this, &PeerConnection::markClosed);
}

void PeerConnection::send(const QByteArray &line)
{
    if (_socket->state() != QLocalSocket::ConnectedState)
        return;
    if (_socket->bytesToWrite() + line.size() + 1 > kMaxOutput) {
        emit overflowed();
        _socket->abort();
        markClosed();
        return;
    }
    _socket->write(line);
    _socket->write("\n", 1);
    // Out now, not when the event loop next runs.
    _socket->flush();
}

void PeerConnection::closeWhenSent()
{
    if (_socket->state() == QLocalSocket::UnconnectedState) {
        markClosed();
        return;
    }
    _socket->disconnectFromServer();
}

void PeerConnection::markClosed()
{
    // abort() can itself raise disconnected, so send() may lead here twice; the flag keeps closed
    // to one emission.
    if (_closed)
        return;
    _closed = true;
    emit closed();
}

void PeerConnection::onReadyRead()
{
    // A slot on these signals may delete the connection, so self is tested after an emit before
    // members are used again.
    QPointer<PeerConnection> self(this);
    while (self && _socket->bytesAvailable() > 0) {
        const QByteArray chunk = _socket->read(64 * 1024);
        qsizetype start = 0;
        while (start < chunk.size()) {
            const qsizetype nl = chunk.indexOf('\n', start);
            const qsizetype end = nl < 0 ? chunk.size() : nl;
            if (!_skipping)
                _buffer.append(chunk.constData() + start, end - start);
            start = end + 1;
            if (!_skipping && _buffer.size() > kMaxLine) {
                _buffer.clear();
                // Without a newline in this chunk the line goes on and later bytes must be
                // dropped; with one it has already ended and the next line is read normally.
                _skipping = nl < 0;
                emit oversizedLine();
                if (!self)
                    return;
                continue;
            }
            if (nl < 0)
                break;
            if (_skipping) {
                _skipping = false;
                continue;
            }
            QByteArray line = std::move(_buffer);
            _buffer.clear();
            if (line.endsWith('\r'))
                line.chop(1);
            if (!line.trimmed().isEmpty())
                emit lineReceived(line);
            if (!self)
                return;
        }
    }
}

} // namespace corvane::engine
