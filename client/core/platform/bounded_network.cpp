/*
 * Builds each request with three limits: a silence limit from Qt's transfer timeout, a size cap
 * and a limit on the whole duration. The size and duration hooks belong to the reply and go away
 * with it.
 */
#include "bounded_network.h"

#include <QNetworkReply>
#include <QTimer>

namespace corvane {

QNetworkReply *BoundedNetworkAccessManager::createRequest(Operation op, const QNetworkRequest &request,
                                                          QIODevice *data)
{
    QNetworkRequest bounded(request);
    bounded.setTransferTimeout(int(kGapLimit.count()));
    QNetworkReply *reply = QNetworkAccessManager::createRequest(op, bounded, data);
    const qint64 cap = maxBytes;
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, cap](qint64 received, qint64 total) {
        // Qt reports total as -1 when the length is unknown; the received count then enforces the
        // cap alone.
        if (received > cap || total > cap)
            reply->abort();
    });
    auto *whole = new QTimer(reply);
    whole->setSingleShot(true);
    connect(whole, &QTimer::timeout, reply, &QNetworkReply::abort);
    connect(reply, &QNetworkReply::finished, whole, &QTimer::stop);
    whole->start(totalLimit);
    return reply;
}

} // namespace corvane
