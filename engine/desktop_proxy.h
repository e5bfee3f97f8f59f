#pragma once

#include "net_guard.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace corvane::engine {

// The local inbounds of a configuration that desktop applications can use.
struct ProxyEndpoints {
    QString host = QStringLiteral("127.0.0.1");
    quint16 socks = 0;
    quint16 http = 0;
    bool empty() const { return socks == 0 && http == 0; }
};
ProxyEndpoints proxyEndpoints(const QByteArray &config);

// The per-user engine's system proxy mode: while a tunnel is up the
// desktop's proxy settings point at the core's local inbounds (GSettings
// org.gnome.system.proxy for GNOME, Cinnamon, MATE and Budgie; kioslaverc
// for KDE Plasma). The exact previous values are kept in a restore record
// (0600) first, so a disconnect, the engine's exit or its next start after
// a crash puts them back.
class DesktopProxy {
public:
    DesktopProxy(QString recordPath, QString kdeConfigPath, CommandRunner runner = processRunner());

    void apply(const ProxyEndpoints &endpoints);
    // Puts the recorded values back and removes the record; nothing when
    // there is none.
    void restore();

private:
    bool gnomeAvailable() const;
    QJsonObject readGnome() const;
    void writeGnome(const QJsonObject &values) const;
    void kdeReload() const;

    QString _record;
    QString _kdeConfig;
    CommandRunner _run;
};

} // namespace corvane::engine
