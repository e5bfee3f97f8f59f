/*
 * Reads the device id once per start, then sends it at once and on every timer tick; m_generation
 * lets a stop or a newer start cancel a read still in progress.
 */
#include "vpn_heartbeat.h"

#include "../platform/async.h"
#include "../storage/storage_service.h"

#include <QPointer>

namespace corvane {

VpnHeartbeat::VpnHeartbeat(StorageService *storage, Send send, QObject *parent)
    : QObject(parent), m_storage(storage), m_send(std::move(send))
{
    QObject::connect(&m_timer, &QTimer::timeout, this, &VpnHeartbeat::send);
}

void VpnHeartbeat::start()
{
    stop();
    fireAndForget(run(m_generation));
}

void VpnHeartbeat::stop()
{
    m_timer.stop();
    ++m_generation;
}

QCoro::Task<> VpnHeartbeat::run(quint64 generation)
{
    QPointer<VpnHeartbeat> self(this);
    QString deviceId;
    try {
        deviceId = co_await m_storage->getDeviceId();
    } catch (...) {
        // A failed read does not cancel the heartbeats; they go out under this fixed id instead.
        deviceId = QStringLiteral("unknown");
    }
    if (!self || generation != m_generation)
        co_return;
    m_deviceId = deviceId;
    send();
    m_timer.start(m_interval);
}

void VpnHeartbeat::send()
{
    if (m_send)
        fireAndForget(m_send(m_deviceId));
}

} // namespace corvane
