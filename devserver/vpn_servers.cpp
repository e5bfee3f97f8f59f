#include "vpn_servers.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cstdio>
#include <signal.h>
#include <sys/prctl.h>

namespace devserver {

QJsonObject VpnServer::json() const
{
    QJsonObject o;
    o.insert("id", id);
    o.insert("name", name);
    o.insert("country", country);
    o.insert("countryCode", countryCode);
    o.insert("city", city);
    o.insert("ip", host);
    o.insert("port", int(port));
    o.insert("isReachable", up);
    o.insert("protocol", protocol);
    o.insert("iconKey", iconKey.isEmpty() ? QJsonValue() : QJsonValue(iconKey));
    return o;
}

QJsonObject VpnServer::serverInfoJson() const
{
    QJsonObject o;
    o.insert("id", id);
    o.insert("name", name);
    o.insert("country", country);
    o.insert("countryCode", countryCode);
    o.insert("city", city);
    o.insert("ip", host);
    o.insert("port", int(port));
    o.insert("youtubeSplit", iconKey == QLatin1String("youtube"));
    return o;
}

VpnServers::VpnServers(QObject *parent) : QObject(parent) {}

VpnServers::~VpnServers()
{
    stopAll();
}

bool VpnServers::init(QString *error)
{
    struct Seed {
        const char *id, *name, *country, *code, *city, *protocol, *icon;
    };
    static const Seed seeds[] = {
        {"de-fra-1", "Франкфурт #1", "Германия", "DE", "Франкфурт", "vless", ""},
        {"nl-ams-1", "Амстердам #1", "Нидерланды", "NL", "Амстердам", "vless", ""},
        {"fi-hel-1", "Хельсинки #1", "Финляндия", "FI", "Хельсинки", "vless", ""},
        {"us-nyc-1", "Нью-Йорк #1", "США", "US", "Нью-Йорк", "vless", ""},
        {"gb-lon-1", "Лондон #1", "Великобритания", "GB", "Лондон", "vless", ""},
        {"pl-waw-1", "Варшава #1", "Польша", "PL", "Варшава", "vless", ""},
        {"tr-ist-1", "Стамбул #1", "Турция", "TR", "Стамбул", "vless", ""},
        {"kz-ala-1", "Алматы #1", "Казахстан", "KZ", "Алматы", "vless", ""},
        {"yt-de-1", "YouTube без рекламы", "Германия", "DE", "Франкфурт", "vless", "youtube"},
        {"ru-msk-1", "Москва #1", "Россия", "RU", "Москва", "vless", ""},
        {"nl-ams-h2", "Резервный (Hysteria2)", "Нидерланды", "NL", "Амстердам", "hysteria2", ""},
    };
    // Hold every probe socket until all ports are chosen so that they differ.
    std::vector<std::unique_ptr<QTcpServer>> probes;
    for (const Seed &s : seeds) {
        auto probe = std::make_unique<QTcpServer>();
        if (!probe->listen(_address, 0)) {
            *error = QStringLiteral("cannot find a free port on %1: %2").arg(_address.toString(), probe->errorString());
            return false;
        }
        VpnServer server;
        server.id = QString::fromUtf8(s.id);
        server.name = QString::fromUtf8(s.name);
        server.country = QString::fromUtf8(s.country);
        server.countryCode = QString::fromUtf8(s.code);
        server.city = QString::fromUtf8(s.city);
        server.protocol = QString::fromUtf8(s.protocol);
        server.iconKey = QString::fromUtf8(s.icon);
        server.port = probe->serverPort();
        server.host = _address.toString();
        _servers.append(server);
        probes.push_back(std::move(probe));
    }
    return true;
}

const VpnServer *VpnServers::find(const QString &id) const
{
    for (const auto &s : _servers)
        if (s.id == id)
            return &s;
    return nullptr;
}

void VpnServers::start(const QString &v2rayProgram, const QSet<QString> &clientIds)
{
    _program = v2rayProgram;
    _clientIds = clientIds;
    if (_program.isEmpty())
        return;
    _dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/corvane-devserver-XXXXXX"));
    for (const auto &s : _servers)
        if (s.isVless() && s.up)
            startListener(s);
    for (const auto &s : _servers) {
        if (!_listeners.contains(s.id))
            continue;
        if (!waitUntilListening(s.port, 10000))
            std::fprintf(stderr, "corvane-devserver: VPN server %s did not start listening on %u: %s\n",
                         qPrintable(s.id), s.port, _listeners[s.id].output.right(400).constData());
    }
}

QByteArray VpnServers::listenerConfig(const VpnServer &server) const
{
    QJsonArray clients;
    QStringList ids(_clientIds.begin(), _clientIds.end());
    ids.sort();
    for (const auto &id : ids)
        clients.append(QJsonObject{{"id", id}, {"level", 0}});
    QJsonObject inbound{
        {"tag", "vless-in"},
        {"listen", _address.toString()},
        {"port", int(server.port)},
        {"protocol", "vless"},
        {"settings", QJsonObject{{"clients", clients}, {"decryption", "none"}}},
        {"streamSettings", QJsonObject{{"network", "tcp"}, {"security", "none"}}},
    };
    // The development servers only reach loopback and their own address
    // (where a test puts its target): everything else is dropped.
    QJsonArray reachable{"127.0.0.0/8"};
    if (!_address.isLoopback())
        reachable.append(_address.toString());
    QJsonObject routing{
        {"domainStrategy", "AsIs"},
        {"rules", QJsonArray{
                      QJsonObject{{"type", "field"}, {"ip", reachable}, {"outboundTag", "direct"}},
                      QJsonObject{{"type", "field"}, {"domain", QJsonArray{"full:localhost"}}, {"outboundTag", "direct"}},
                      QJsonObject{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "block"}},
                  }},
    };
    QJsonObject config{
        {"log", QJsonObject{{"loglevel", "warning"}}},
        {"inbounds", QJsonArray{inbound}},
        {"outbounds", QJsonArray{QJsonObject{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", QJsonObject{}}},
                                 QJsonObject{{"tag", "block"}, {"protocol", "blackhole"}, {"settings", QJsonObject{}}}}},
        {"routing", routing},
    };
    return QJsonDocument(config).toJson(QJsonDocument::Indented);
}

bool VpnServers::startListener(const VpnServer &server)
{
    if (_program.isEmpty() || !_dir || !_dir->isValid())
        return false;
    const QString path = _dir->filePath(server.id + QStringLiteral(".json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(listenerConfig(server));
    file.close();

    Listener &listener = _listeners[server.id];
    listener.output.clear();
    listener.process = std::make_unique<QProcess>();
    QProcess *process = listener.process.get();
    process->setProcessChannelMode(QProcess::MergedChannels);
    // The listeners must not outlive the devserver, even when it is killed.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    const QString id = server.id;
    connect(process, &QProcess::readyRead, this, [this, id, process] {
        auto it = _listeners.find(id);
        if (it == _listeners.end() || it->second.process.get() != process)
            return;
        it->second.output += process->readAll();
        if (it->second.output.size() > 8192)
            it->second.output = it->second.output.right(4096);
    });
    process->start(_program, {QStringLiteral("-config"), path});
    return process->waitForStarted(5000);
}

bool VpnServers::waitUntilListening(quint16 port, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QTcpSocket socket;
        socket.connectToHost(_address, port);
        if (socket.waitForConnected(200)) {
            socket.abort();
            return true;
        }
        QThread::msleep(25);
    }
    return false;
}

void VpnServers::stopListener(const QString &id)
{
    auto it = _listeners.find(id);
    if (it == _listeners.end())
        return;
    QProcess *process = it->second.process.get();
    if (process && process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(2000)) {
            process->kill();
            process->waitForFinished(1000);
        }
    }
    _listeners.erase(it);
}

void VpnServers::stopAll()
{
    while (!_listeners.empty())
        stopListener(_listeners.begin()->first);
}

void VpnServers::setClientIds(const QSet<QString> &clientIds)
{
    _clientIds = clientIds;
    if (_program.isEmpty())
        return;
    stopAll();
    for (const auto &s : _servers)
        if (s.isVless() && s.up)
            startListener(s);
    for (const auto &s : _servers)
        if (_listeners.contains(s.id))
            waitUntilListening(s.port, 5000);
}

bool VpnServers::setUp(const QString &id, bool up)
{
    for (auto &s : _servers) {
        if (s.id != id)
            continue;
        if (s.up == up)
            return true;
        s.up = up;
        if (!s.isVless() || _program.isEmpty())
            return true;
        if (up) {
            if (startListener(s))
                waitUntilListening(s.port, 5000);
        } else {
            stopListener(id);
        }
        return true;
    }
    return false;
}

void VpnServers::resetUp()
{
    for (const auto &s : _servers)
        if (!s.up)
            setUp(s.id, true);
}

}  // namespace devserver
