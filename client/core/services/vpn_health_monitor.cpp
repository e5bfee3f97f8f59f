/*
 * Tests a running tunnel on a timer in two stages and has it moved when the tests keep failing. A
 * tick first opens a plain TCP connection to the connected server, then sends a small HTTP request
 * to the probe host through the local inbound that rememberInbound() took from the engine's
 * configuration. A good check clears m_failures; from two failures on, autoSwitch() measures the
 * servers and hands the best other one to the owner's callback. A wait can outlive a stop or the
 * monitor itself, so a check compares m_generation and a QPointer before it goes on.
 */
#include "vpn_health_monitor.h"

#include "../platform/async.h"
#include "../platform/json_number.h"
#include "ping_service.h"
#include "server_choice.h"
#include "vpn_state.h"

#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>

namespace corvane {

namespace {
Q_LOGGING_CATEGORY(lcVpn, "corvane.vpn")
}

// The state and the server list are held by reference, so both must outlive the monitor; a check
// then sees their current values without being told of changes.
VpnHealthMonitor::VpnHealthMonitor(const VpnState &state, const QList<Server> &servers, PingNotifier *ping,
                                   QString probeHost, SwitchTo switchTo, QObject *parent)
    : QObject(parent), m_state(state), m_servers(servers), m_ping(ping), m_probeHost(std::move(probeHost)),
      m_switchTo(std::move(switchTo))
{
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { fireAndForget(checkConnectedServer()); });
}

void VpnHealthMonitor::start()
{
    stop();
    // A check dropped by a generation change returns with m_checkRunning still set, so it has to
    // be cleared here or no check of the new run would get past its guard.
    m_checkRunning = false;
    m_timer.start(m_timings.interval);
}

void VpnHealthMonitor::stop()
{
    m_timer.stop();
    ++m_generation;
    m_failures = 0;
}

QCoro::Task<bool> VpnHealthMonitor::canConnectTo(QString host, int port)
{
    // No time limit of our own: the system's connect timeout decides, and a
    // check still under way makes the next tick skip.
    auto socket = std::make_unique<QTcpSocket>();
    auto latch = std::make_unique<AsyncLatch>();
    QObject::connect(socket.get(), &QTcpSocket::connected, latch.get(), &AsyncLatch::fire);
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, latch.get(), &AsyncLatch::fire);
    socket->connectToHost(host, quint16(port));
    if (socket->state() != QAbstractSocket::ConnectedState && socket->state() != QAbstractSocket::UnconnectedState)
        co_await latch->wait();
    const bool ok = socket->state() == QAbstractSocket::ConnectedState;
    socket->abort();
    co_return ok;
}

QCoro::Task<> VpnHealthMonitor::checkConnectedServer()
{
    const std::optional<Server> server = m_state.connectedServer();
    if (!server || server->ip.isEmpty() || m_state.status() != VpnStatus::Connected)
        co_return;
    if (m_checkRunning)
        co_return;
    m_checkRunning = true;
    const quint64 generation = m_generation;
    const QString host = server->ip;
    const int port = server->port.value_or(PingNotifier::kDefaultPort);
    QPointer<VpnHealthMonitor> self(this);
    bool ok = co_await canConnectTo(host, port);
    if (!self || generation != m_generation)
        co_return; // the monitor was stopped or restarted meanwhile
    // The server answering proves nothing about the tunnel: go through it.
    if (ok) {
        ok = co_await proveTunnel();
        if (!self || generation != m_generation)
            co_return;
        if (!ok)
            qCWarning(lcVpn) << "the server answers but the tunnel does not carry traffic";
    }
    // Only a check of the current generation lowers the flag; a dropped one must leave it alone,
    // since it may by now belong to a check of the newer run.
    m_checkRunning = false;
    if (m_state.status() != VpnStatus::Connected)
        co_return;
    if (ok) {
        m_failures = 0;
        co_return;
    }
    ++m_failures;
    qCWarning(lcVpn) << "health check failed" << m_failures << "time(s) for" << server->id;
    // With the default 30 s interval, failures at two ticks in a row make the count 1, then 2, and
    // the switch starts. The count is not cleared when no other server is found, so a third failed
    // check tries again.
    if (m_failures >= 2)
        co_await autoSwitch();
}

void VpnHealthMonitor::rememberInbound(const QJsonObject &config)
{
    m_inbound.reset();
    for (const QJsonValue &v : config.value(QStringLiteral("inbounds")).toArray()) {
        const QJsonObject in = v.toObject();
        const QString protocol = in.value(QStringLiteral("protocol")).toString();
        if (protocol != QLatin1String("socks") && protocol != QLatin1String("http"))
            continue;
        const std::optional<int> port = jsonInteger<int>(in.value(QStringLiteral("port")), 1, 65535);
        if (!port)
            continue;
        // The engine keeps every inbound on loopback whatever it says.
        QString host = in.value(QStringLiteral("listen")).toString();
        if (host != QLatin1String("::1") && !host.startsWith(QLatin1String("127.")))
            host = QStringLiteral("127.0.0.1");
        // An http inbound is kept while the search goes on: http on 8080 followed by socks on 1080
        // ends with socks, and of several http ones without a socks the last stays.
        m_inbound = Inbound{host, *port, protocol};
        if (protocol == QLatin1String("socks"))
            return;  // preferred: it carries any TCP, not only HTTP
    }
}

QPair<QString, int> VpnHealthMonitor::probeTarget(const QString &setting)
{
    // "host" or "host:port"; an IPv6 address needs brackets to carry a port.
    const qsizetype colon = setting.lastIndexOf(QLatin1Char(':'));
    // A single colon separates a name from its port: "probe:8080" gives "probe" and 8080. "::1"
    // has two colons and stays whole with port 80.
    if (colon > 0 && setting.indexOf(QLatin1Char(':')) == colon) {
        bool ok = false;
        const int port = setting.mid(colon + 1).toInt(&ok);
        if (ok && port >= 1 && port <= 65535)
            return {setting.left(colon), port};
    }
    // "[::1]:8080" is split at "]:" into "[::1" and 8080, and mid(1) then drops the leading
    // bracket.
    if (setting.startsWith(QLatin1Char('[')) && setting.contains(QLatin1String("]:"))) {
        bool ok = false;
        const int port = setting.section(QLatin1String("]:"), 1).toInt(&ok);
        if (ok && port >= 1 && port <= 65535)
            return {setting.section(QLatin1String("]:"), 0, 0).mid(1), port};
    }
    return {setting, kDefaultProbePort};
}

QCoro::Task<bool> VpnHealthMonitor::proveTunnel()
{
    if (!m_inbound)
        co_return true;
    const QPair<QString, int> target = probeTarget(m_probeHost);
    const QString host = target.first;
    const int port = target.second;
    auto socket = std::make_unique<QTcpSocket>();
    const auto type = m_inbound->protocol == QLatin1String("socks") ? QNetworkProxy::Socks5Proxy
                                                                    : QNetworkProxy::HttpProxy;
    socket->setProxy(QNetworkProxy(type, m_inbound->host, quint16(m_inbound->port)));
    auto latch = std::make_unique<AsyncLatch>();
    bool answered = false;
    QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [s = socket.get(), host] {
        // Any answer will do; a core that cannot reach the server closes instead.
        s->write("HEAD / HTTP/1.1\r\nHost: " + host.toUtf8() + "\r\nConnection: close\r\n\r\n");
    });
    // Only received bytes count as proof: `connected` can mean no more than that the local proxy
    // accepted the request.
    QObject::connect(socket.get(), &QTcpSocket::readyRead, latch.get(), [&answered, l = latch.get()] {
        answered = true;
        l->fire();
    });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, latch.get(), &AsyncLatch::fire);
    QObject::connect(socket.get(), &QTcpSocket::disconnected, latch.get(), &AsyncLatch::fire);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, latch.get(), &AsyncLatch::fire);
    limit.start(m_timings.proofLimit);
    socket->connectToHost(host, quint16(port));
    co_await latch->wait();
    answered = answered || socket->bytesAvailable() > 0;
    // Dropping the signal connections first keeps abort() from calling into the latch again.
    socket->disconnect();
    socket->abort();
    co_return answered;
}

QCoro::Task<> VpnHealthMonitor::autoSwitch()
{
    // m_checkRunning is already lowered when a check gets here, so later ticks can fail and arrive
    // while this switch still waits; m_switching turns those away.
    if (m_servers.isEmpty() || m_switching)
        co_return;
    QPointer<VpnHealthMonitor> self(this);
    const RaisedFlag switching(this, m_switching);

    // The measurement gets a copy because the owner may replace the list during the wait; the
    // candidates are taken from the current list afterwards.
    const QList<Server> all = m_servers;
    co_await m_ping->measureOnce(all);
    // Only a tunnel that is still up is moved; the user may have stopped it.
    if (!self || m_state.status() != VpnStatus::Connected)
        co_return;
    const QString leaving = m_state.connectedServer() ? m_state.connectedServer()->id : QString();
    QList<Server> candidates;
    for (const Server &s : autoCandidates(m_servers))
        if (s.id != leaving)
            candidates.append(s);
    const std::optional<Server> best = m_ping->bestServer(candidates);
    if (!best) {
        qCWarning(lcVpn) << "no other server to switch to";
        co_return;
    }
    const QString notice = kSwitchNoticePrefix + best->city + QStringLiteral(" (") + best->country + QLatin1Char(')');
    qCInfo(lcVpn) << "switching from" << leaving << "to" << best->id;
    QCoro::Task<> move = m_switchTo(*best, notice);
    co_await std::move(move);
}

} // namespace corvane
