#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

namespace corvane {

class StorageService;

// The device heartbeat while the tunnel is up: one at once, then one every
// interval. Nothing waits for a heartbeat and its failures are dropped.
class VpnHeartbeat : public QObject {
    Q_OBJECT
public:
    using Send = std::function<QCoro::Task<>(QString deviceId)>;

    VpnHeartbeat(StorageService *storage, Send send, QObject *parent = nullptr);

    void setInterval(std::chrono::milliseconds interval) { m_interval = interval; }

    // Reads the device id, sends one heartbeat and starts the timer.
    void start();
    // Stops the timer; a start still reading the device id gives up.
    void stop();
    bool active() const { return m_timer.isActive(); }

private:
    QCoro::Task<> run(quint64 generation);
    void send();

    StorageService *m_storage;
    Send m_send;
    std::chrono::milliseconds m_interval{120000};
    QTimer m_timer;
    QString m_deviceId;
    quint64 m_generation = 0;
};

} // namespace corvane
