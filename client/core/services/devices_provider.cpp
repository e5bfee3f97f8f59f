/*
 * Loads a device list through an injected coroutine and announces state changes with changed().
 * Each load carries a generation number; invalidate() and reset() raise the counter, so the answer
 * of an older load is dropped when it returns. The load that still holds the current number
 * settles phase, list and error together before listeners hear of it.
 */
#include "devices_provider.h"

#include "../platform/async.h"
#include "../platform/failure.h"

#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcDevices, "corvane.devices")

namespace corvane {

DevicesProvider::DevicesProvider(Loader loader, QObject *parent) : QObject(parent), m_loader(std::move(loader)) {}

DevicesProvider::~DevicesProvider() = default;

void DevicesProvider::ensureLoaded()
{
    if (m_phase == Phase::Idle && !m_loading)
        fireAndForget(run(++m_generation));
}

void DevicesProvider::invalidate()
{
    fireAndForget(run(++m_generation));
}

void DevicesProvider::reset()
{
    // Raised even when there is nothing to clear, so a load in flight finds another number and
    // leaves the state alone.
    ++m_generation;
    if (m_phase == Phase::Idle && !m_hasValue && !m_loading)
        return;
    m_phase = Phase::Idle;
    m_loading = false;
    m_hasValue = false;
    m_devices.clear();
    m_error.clear();
    emit changed();
}

QCoro::Task<> DevicesProvider::run(quint64 generation)
{
    // The provider can be destroyed while the loader is awaited; this guard is tested before
    // members are read again.
    QPointer<DevicesProvider> self(this);
    m_loading = true;
    if (m_phase == Phase::Idle)
        m_phase = Phase::Loading;
    emit changed();
    QList<Device> list;
    QString error;
    bool failed = false;
    try {
        const QJsonArray data = co_await m_loader();
        for (const QJsonValue &v : data) {
            if (!v.isObject())
                throw TypeFailure(QStringLiteral("a device entry is not an object"));
            list.append(Device::fromJson(v.toObject()));
        }
    } catch (const std::exception &e) {
        failed = true;
        error = failureText(e);
    }
    if (!self || generation != m_generation)
        co_return; // a newer load owns the state
    m_loading = false;
    if (failed) {
        qCInfo(lcDevices).noquote() << "device list failed:" << error;
        m_phase = Phase::Failed;
        m_error = error;
    } else {
        m_phase = Phase::Loaded;
        m_error.clear();
        // Replaced only after the whole answer parsed: one bad entry keeps the earlier list.
        m_devices = list;
        m_hasValue = true;
    }
    emit changed();
}

} // namespace corvane
