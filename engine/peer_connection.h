#pragma once

#include "control_gate.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <vector>

class QLocalSocket;

namespace corvane::engine {

// One client on the engine socket: splits the byte stream into lines and
// writes lines back. A line longer than the limit is reported once and then
// skipped up to its end, so a misbehaving client cannot grow memory.
class PeerConnection : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxLine = 1 << 20;
    // Unsent answers kept for a client that does not read; beyond it the
    // client is dropped rather than let the engine's memory grow.
    static constexpr qsizetype kMaxOutput = 1 << 20;

    PeerConnection(QLocalSocket *socket, qint64 pid, QObject *parent = nullptr);

    qint64 pid() const { return _pid; }
    qint64 uid() const { return _caller.uid; }
    const Caller &caller() const { return _caller; }
    void setCaller(const Caller &caller) { _caller = caller; }

    // Whether this client may control the machine's tunnel, decided once.
    enum class Access { Unknown, Checking, Allowed, Denied };
    Access access = Access::Unknown;
    std::vector<std::function<void(bool)>> accessWaiters;
    void send(const QByteArray &line);
    // Closes once everything written has gone out.
    void closeWhenSent();

signals:
    void lineReceived(const QByteArray &line);
    void oversizedLine();
    void overflowed();
    void closed();

private:
    void onReadyRead();
    void markClosed();

    QLocalSocket *_socket;
    qint64 _pid;
    Caller _caller;
    QByteArray _buffer;
    bool _skipping = false;
    bool _closed = false;
};

} // namespace corvane::engine
