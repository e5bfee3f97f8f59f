/*
 * Each ping races three outcomes, connected, error and timeout, into one shared finish step that
 * reports the first and ignores the rest. The timer is a child of the socket, so both are deleted
 * together.
 */
#include "pinger.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace corvane::engine {

void Pinger::ping(const QString &host, quint16 port, int timeoutMs, Callback callback)
{
    auto *socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    auto clock = std::make_shared<QElapsedTimer>();
    auto finish = [socket, callback = std::move(callback)](std::optional<qint64> result) mutable {
        if (!callback)
            return;
        // Emptied before the cleanup, so an outcome arriving later finds nothing to call.
        auto cb = std::move(callback);
        callback = nullptr;
        // Handlers are cut off first, so abort() cannot come back in through them.
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
        cb(result);
    };
    auto shared = std::make_shared<decltype(finish)>(std::move(finish));

    connect(socket, &QTcpSocket::connected, this, [shared, clock] { (*shared)(clock->elapsed()); });
    connect(socket, &QTcpSocket::errorOccurred, this, [shared] { (*shared)(std::nullopt); });
    connect(timer, &QTimer::timeout, this, [shared] { (*shared)(std::nullopt); });
    clock->start();
    timer->start(timeoutMs);
    socket->connectToHost(host, port);
}

} // namespace corvane::engine
