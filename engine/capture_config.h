#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

namespace corvane::engine {

// A place the core itself connects to: it must stay reachable outside the
// capture and through the kill switch.
struct ServerEndpoint {
    QHostAddress address;
    quint16 port = 0;
    bool operator==(const ServerEndpoint &o) const { return address == o.address && port == o.port; }
};

// Marks shared by the core configuration and the firewall rules.
constexpr int kCoreMark = 255;     // every outbound of the core: never captured again
constexpr int kCaptureMark = 1;    // traffic sent to the transparent inbound
constexpr int kExcludedMark = 2;   // an excluded application's, for the kill switch's postrouting

struct CaptureConfig {
    QByteArray text;                  // the configuration the core runs with
    QList<ServerEndpoint> servers;    // outbound endpoints given as addresses
};

// Adds the transparent inbound on 127.0.0.1:tproxyPort and marks every
// outbound, so the whole machine's traffic can be sent through the core.
// serverIp (may be empty) joins the endpoints with each outbound port.
// Outbound hosts that are names are left out of the endpoints: the core's
// own traffic is marked anyway, and names cannot go into firewall rules.
bool prepareCaptureConfig(const QByteArray &config, const QString &serverIp, quint16 tproxyPort,
                          CaptureConfig *out, QString *error);

// A free TCP port on loopback for the transparent inbound (0 when none).
quint16 freeLoopbackPort();

} // namespace corvane::engine
