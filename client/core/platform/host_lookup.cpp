/*
 * Turns Qt's callback lookup into an awaitable yes or no and puts a time limit on it. Lookup
 * errors, an empty address list and a timeout all come out as false.
 */
#include "host_lookup.h"

#include "async.h"

#include <QHostInfo>
#include <QPointer>

namespace corvane {

namespace {

class LookupWaiter : public QObject {
    Q_OBJECT
public:
    bool ok = false;
    bool done = false;
signals:
    void finished();
};

QCoro::Task<bool> lookup(QString host)
{
    auto waiter = std::make_shared<LookupWaiter>();
    // The callback shares ownership of the waiter, so it stays alive until the answer arrives even
    // if the coroutine is gone by then.
    QHostInfo::lookupHost(host, waiter.get(), [waiter](const QHostInfo &info) {
        waiter->ok = info.error() == QHostInfo::NoError && !info.addresses().isEmpty();
        waiter->done = true;
        emit waiter->finished();
    });
    // If the answer is already in, the signal has passed and waiting for it would never end.
    if (!waiter->done)
        co_await qCoro(waiter.get(), &LookupWaiter::finished);
    co_return waiter->ok;
}

} // namespace

QCoro::Task<bool> HostLookup::resolves(QString host, std::chrono::milliseconds limit)
{
    if (host.isEmpty())
        co_return false;
    const auto result = co_await withTimeout(lookup(host), limit);
    co_return result.value_or(false);
}

} // namespace corvane

#include "host_lookup.moc"
