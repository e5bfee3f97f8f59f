#pragma once

#include "../models/models.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace corvane {

class PingNotifier;
class VpnState;

// Watches the connected server while the tunnel is up: every interval it
// reaches the server and then the probe host through the tunnel's local
// inbound; two failed checks in a row move the tunnel to the fastest other
// server.
class VpnHealthMonitor : public QObject {
    Q_OBJECT
public:
    // Disconnects, pauses and connects to `server` with `notice` shown.
    using SwitchTo = std::function<QCoro::Task<>(Server server, QString notice)>;

    struct Timings {
        std::chrono::milliseconds interval{30000};
        // The proof through the tunnel waits this long for the probe host to answer.
        std::chrono::milliseconds proofLimit{10000};
    };

    // The probe host's port for the proof through the tunnel, unless the
    // setting names one ("host:port").
    static constexpr int kDefaultProbePort = 80;
    static inline const QString kSwitchNoticePrefix = QStringLiteral("Переключились на ");

    // Reads the controller's state and server list as they change.
    VpnHealthMonitor(const VpnState &state, const QList<Server> &servers, PingNotifier *ping, QString probeHost,
                     SwitchTo switchTo, QObject *parent = nullptr);

    void setTimings(const Timings &timings) { m_timings = timings; }

    // Restarts the checks with the failure count at 0.
    void start();
    // Stops the checks; one under way gives up at its next step.
    void stop();
    bool active() const { return m_timer.isActive(); }
    int failures() const { return m_failures; }

    QCoro::Task<> checkConnectedServer();
    QCoro::Task<> autoSwitch();
    // A connection through the tunnel's local inbound to the probe host
    // that gets an answer back; true when there is no inbound to go through.
    QCoro::Task<bool> proveTunnel();
    // Takes the local inbound of the configuration the engine runs.
    void rememberInbound(const QJsonObject &config);
    // The probe host setting split into its name and port.
    static QPair<QString, int> probeTarget(const QString &setting);

private:
    QCoro::Task<bool> canConnectTo(QString host, int port);

    const VpnState &m_state;
    const QList<Server> &m_servers;
    PingNotifier *m_ping;
    QString m_probeHost;
    SwitchTo m_switchTo;
    Timings m_timings;
    QTimer m_timer;
    int m_failures = 0;
    bool m_checkRunning = false;
    bool m_switching = false;
    // Bumped by every stop and start, so that a check that was under way
    // cannot act for a stopped tunnel.
    quint64 m_generation = 0;
    // The local inbound of the running configuration (host, port, protocol).
    struct Inbound {
        QString host;
        int port = 0;
        QString protocol;
    };
    std::optional<Inbound> m_inbound;
};

} // namespace corvane
