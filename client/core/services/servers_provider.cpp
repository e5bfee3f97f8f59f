/*
 * Loads the server list through an injected loader and tracks the load as a phase that QML can
 * watch. run does the work for ensureLoaded, invalidate and load, each passing a new generation
 * number so that only the latest run may store its result. A failure is kept and rethrown to
 * callers of load until invalidate starts afresh.
 */
#include "servers_provider.h"

#include "../platform/async.h"
#include "../platform/failure.h"
#include "server_choice.h"
#include "vpn_service.h"

#include <QLoggingCategory>
#include <QPointer>

namespace corvane {

namespace {
Q_LOGGING_CATEGORY(lcVpn, "corvane.vpn")
}

ServersProvider::ServersProvider(Loader loader, VpnNotifier *vpn, QObject *parent)
    : QObject(parent), m_loader(std::move(loader)), m_vpn(vpn), m_done(std::make_unique<AsyncLatch>())
{
}

ServersProvider::~ServersProvider() = default;

QVariantList ServersProvider::serversVariant() const { return serversToVariant(m_servers); }

void ServersProvider::ensureLoaded()
{
    if (m_phase == Phase::Idle)
        fireAndForget(run(++m_generation));
}

void ServersProvider::invalidate()
{
    m_phase = Phase::Idle;
    m_servers.clear();
    m_error.clear();
    m_failure = nullptr;
    // The coroutine runs at once up to its first suspension, so the phase is already Loading when
    // this returns and ensureLoaded will not start a second load.
    fireAndForget(run(++m_generation));
}

QCoro::Task<QList<Server>> ServersProvider::load()
{
    QPointer<ServersProvider> self(this);
    if (m_phase == Phase::Idle)
        fireAndForget(run(++m_generation));
    // A loop, because invalidate may have begun another load by the time the waiter resumes.
    while (self && m_phase == Phase::Loading)
        co_await m_done->wait();
    if (!self)
        throw PlainFailure(QStringLiteral("the server list has gone"));
    if (m_phase == Phase::Failed && m_failure)
        std::rethrow_exception(m_failure);
    // A copy on purpose: QCoro's return_value moves from any non-const lvalue.
    const QList<Server> copy = m_servers;
    co_return copy;
}

QCoro::Task<> ServersProvider::run(quint64 generation)
{
    QPointer<ServersProvider> self(this);
    m_phase = Phase::Loading;
    emit changed();
    QList<Server> list;
    std::exception_ptr failure;
    QString error;
    try {
        const QJsonArray data = co_await m_loader();
        for (const QJsonValue &v : data) {
            if (!v.isObject())
                throw TypeFailure(QStringLiteral("a server entry is not an object"));
            list.append(Server::fromJson(v.toObject()));
        }
    } catch (const std::exception &e) {
        failure = std::current_exception();
        error = failureText(e);
    }
    // If run 1 is still waiting when invalidate starts run 2, run 1 ends here without firing the
    // latch, and its waiters stay until run 2 finishes.
    if (!self || generation != m_generation)
        co_return; // invalidated meanwhile: a newer load owns the state
    if (failure) {
        qCWarning(lcVpn) << "server list failed:" << error;
        m_phase = Phase::Failed;
        m_failure = failure;
        m_error = error;
    } else {
        // State is set before the signal and the latch, so listeners and waiters read the finished
        // result.
        m_phase = Phase::Loaded;
        m_servers = list;
    }
    emit changed();
    m_done->fire();
    if (!failure && m_vpn)
        m_vpn->setServers(list);
}

} // namespace corvane
