// The seeded server list and one loopback VLESS listener (a v2ray process) per
// VLESS server, so that configurations from "/config" carry real traffic.
#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QTemporaryDir>

#include <map>
#include <memory>

namespace devserver {

struct VpnServer {
    QString id;
    QString name;
    QString country;
    QString countryCode;
    QString city;
    QString protocol;  // "vless" or "hysteria2"
    QString iconKey;
    quint16 port = 0;
    bool up = true;
    QString host = QStringLiteral("127.0.0.1");  // where its listener is, as configurations name it

    bool isVless() const { return protocol == QLatin1String("vless"); }
    QJsonObject json() const;
    QJsonObject serverInfoJson() const;
};

class VpnServers : public QObject {
    Q_OBJECT
public:
    explicit VpnServers(QObject *parent = nullptr);
    ~VpnServers() override;

    // The listeners' address (before init); loopback by default.
    void setAddress(const QHostAddress &address) { _address = address; }

    // Builds the catalogue and picks a free port on that address for each server.
    bool init(QString *error);

    // Starts the listeners; with no v2ray (or when disabled) the list is served without them.
    void start(const QString &v2rayProgram, const QSet<QString> &clientIds);
    void stopAll();
    bool listenersRunning() const { return !_program.isEmpty(); }

    // Replaces the accepted VLESS ids and restarts the running listeners.
    void setClientIds(const QSet<QString> &clientIds);
    const QSet<QString> &clientIds() const { return _clientIds; }

    QList<VpnServer> list() const { return _servers; }
    const VpnServer *find(const QString &id) const;
    bool setUp(const QString &id, bool up);
    void resetUp();

private:
    struct Listener {
        std::unique_ptr<QProcess> process;
        QByteArray output;
    };
    bool startListener(const VpnServer &server);
    void stopListener(const QString &id);
    QByteArray listenerConfig(const VpnServer &server) const;
    bool waitUntilListening(quint16 port, int timeoutMs) const;

    QHostAddress _address = QHostAddress(QHostAddress::LocalHost);
    QList<VpnServer> _servers;
    QSet<QString> _clientIds;
    QString _program;
    std::unique_ptr<QTemporaryDir> _dir;
    std::map<QString, Listener> _listeners;
};

}  // namespace devserver
