/*
 * Measures server latencies through the tunnel channel and keeps them in a map keyed by server id.
 * Timer ticks and direct requests both end in _measureAll, which admits one pass at a time and
 * walks the list in slices; _measureOne pings a single server and setValue publishes the result.
 * Passes are coroutines, so after a wait a QPointer tells whether the notifier still exists before
 * its members are touched.
 */
#include "ping_service.h"

#include "../platform/json_number.h"
#include "../platform/async.h"
#include "../platform/clock.h"
#include "../platform/tunnel_channel.h"

#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include <vector>

namespace corvane {

namespace {

// Runs the tasks side by side and completes when all have ended. Failures
// are the tasks' own business (each one catches what it expects).
QCoro::Task<> joinAll(std::vector<QCoro::Task<>> tasks)
{
    // Shared ownership keeps the counter alive until the last wrapper ends. It is set to the full
    // count before a wrapper runs: with three tasks, one that has already ended brings it to 2 and
    // cannot fire the latch early.
    struct Join {
        int left = 0;
        AsyncLatch latch;
    };
    auto join = std::make_shared<Join>();
    join->left = int(tasks.size());
    for (auto &task : tasks) {
        // Task and counter are passed as parameters because a coroutine frame keeps its
        // parameters, while captures would die with the temporary lambda.
        [](QCoro::Task<> t, std::shared_ptr<Join> j) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (...) {
            }
            if (--j->left == 0)
                j->latch.fire();
        }(std::move(task), join);
    }
    if (join->left > 0)
        co_await join->latch.wait();
}

} // namespace

PingNotifier::PingNotifier(TunnelChannel *channel, Clock *clock, QObject *parent)
    : QObject(parent), m_channel(channel), m_clock(clock), m_passDone(std::make_unique<AsyncLatch>())
{
}

PingNotifier::~PingNotifier() = default;

QVariantMap PingNotifier::latencies() const
{
    QVariantMap out;
    for (auto it = m_state.cbegin(); it != m_state.cend(); ++it)
        out.insert(it.key(), it.value() ? QVariant(*it.value()) : QVariant());
    return out;
}

bool PingNotifier::timerActive() const { return m_timer && m_timer->isActive(); }

void PingNotifier::measure(QList<Server> servers)
{
    // The pass gets a copy, since the list is moved into m_timerList below. If a pass is already
    // running, this one is dropped and the new list waits for the next tick.
    fireAndForget(_measureAll(servers));
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
        m_timer = nullptr;
    }
    m_timerList = std::move(servers);
    m_timer = new QTimer(this);
    m_timer->setInterval(m_timings.interval);
    connect(m_timer, &QTimer::timeout, this, [this] { fireAndForget(_measureAll(m_timerList)); });
    m_timer->start();
}

QCoro::Task<> PingNotifier::measureOnce(QList<Server> servers)
{
    if (m_busy) {
        // A pass is under way: its results are what the caller needs, so wait
        // for it rather than return with an empty map.
        co_await m_passDone->wait();
        co_return;
    }
    co_await _measureAll(std::move(servers));
}

QCoro::Task<> PingNotifier::_measureAll(QList<Server> servers)
{
    if (m_busy)
        co_return;
    const QDateTime now = m_clock->now();
    if (m_lastStart) {
        // Counted from start to start: with a window of 1000, a start 400 ms after the last is
        // skipped, while one after 1000 ms, or at -5000 ms, runs.
        const qint64 since = m_lastStart->msecsTo(now);
        // A clock set back must not stop measuring: only a recent start counts.
        if (since >= 0 && since < m_timings.skipWindow.count())
            co_return;
    }
    m_busy = true;
    m_lastStart = now;
    emit measuringChanged();

    QPointer<PingNotifier> self(this);
    for (qsizetype i = 0; i < servers.size(); i += kSliceSize) {
        std::vector<QCoro::Task<>> slice;
        for (qsizetype j = i; j < std::min<qsizetype>(i + kSliceSize, servers.size()); ++j)
            slice.push_back(_measureOne(servers.at(j)));
        co_await joinAll(std::move(slice));
        if (!self)
            co_return;
        // The gap falls only between slices: seven servers start slices at 0, 3 and 6, with two
        // pauses.
        if (i + kSliceSize < servers.size()) {
            co_await delay(m_timings.sliceGap);
            if (!self)
                co_return;
        }
    }
    // Cleared before the signals and the latch, so that whoever they wake sees isMeasuring() as
    // false.
    m_busy = false;
    emit measuringChanged();
    emit passFinished();
    m_passDone->fire();
}

QCoro::Task<> PingNotifier::_measureOne(Server server)
{
    if (server.ip.isEmpty())
        co_return;
    // Stored as a key without a value and never sent to the engine; a server without an address,
    // above, leaves the map untouched.
    if (server.isHysteria2()) {
        setValue(server.id, std::nullopt);
        co_return;
    }
    QPointer<PingNotifier> self(this);
    std::optional<int> value;
    try {
        const QJsonValue args = QJsonObject{{QStringLiteral("host"), server.ip},
                                            {QStringLiteral("port"), server.port.value_or(kDefaultPort)},
                                            {QStringLiteral("timeout"), m_timings.pingTimeoutMs}};
        const QString method = QStringLiteral("ping");
        QCoro::Task<QJsonValue> call = m_channel->invoke(method, args);
        const QJsonValue result = co_await std::move(call);
        value = jsonTruncated<int>(result, 0);
    } catch (...) {
        // Unreachable as far as the choice of a server goes.
    }
    // After a failure the empty value replaces any earlier number, so bestServer stops considering
    // this server.
    if (self)
        setValue(server.id, value);
}

void PingNotifier::setValue(const QString &id, std::optional<int> ms)
{
    const LatencyMap previous = m_state;
    m_state.insert(id, ms);
    emit stateChanged(previous);
    emit changed();
}

std::optional<Server> PingNotifier::bestServer(const QList<Server> &servers) const
{
    std::optional<Server> best;
    int bestMs = 0;
    for (const Server &s : servers) {
        const auto it = m_state.constFind(s.id);
        if (it == m_state.constEnd() || !it.value())
            continue;
        // Strictly less, so the first of equals stays: 80, 45, 45 picks the second server.
        if (!best || *it.value() < bestMs) {
            best = s;
            bestMs = *it.value();
        }
    }
    return best;
}

void PingNotifier::dispose()
{
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
        m_timer = nullptr;
    }
}

} // namespace corvane
