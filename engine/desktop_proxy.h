#pragma once

#include "net_guard.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>

namespace corvane::engine {

class GnomeProxySettings;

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
//
// GSettings are written in this process (GIO) and stored by the backend in
// the background; only that wait runs off the event loop, and whatever
// waits on it hears back through the event loop.
class DesktopProxy {
public:
    DesktopProxy(QString recordPath, QString kdeConfigPath, CommandRunner runner = processRunner());
    ~DesktopProxy();

    // Everything apply() does for these endpoints except telling anyone:
    // the user's values go into the restore record and ours are staged in
    // this process. Meant for while the core starts; nothing names the port
    // outside the engine before apply().
    void prepare(const ProxyEndpoints &endpoints);
    // done runs on the event loop once the desktop points at the endpoints
    // (at once when there is nothing to point), unless a later apply() or
    // restore() came first.
    void apply(const ProxyEndpoints &endpoints, std::function<void()> done = {});
    // Puts the recorded values back and removes the record once they are
    // stored; nothing when there is none. done runs on the event loop after
    // that, always.
    void restore(std::function<void()> done = {});
    // Blocks until everything sent is stored (and a restored record is
    // gone): at the engine's start, before it serves anyone.
    void waitUntilStored();

private:
    bool gnomeAvailable();
    // The record and the staged values for e; false when there is no record
    // and none can be written, so nothing may be touched.
    bool stage(const ProxyEndpoints &e);
    void dropStaged();
    QJsonObject readGnome() const;
    bool stageGnome(const QJsonObject &values);
    void kdeReload() const;
    // Runs then() on the event loop once GSettings stored what was sent;
    // current tells that no later apply() or restore() came meanwhile.
    void whenStored(std::function<void(bool current)> then);

    QString _record;
    QString _kdeConfig;
    CommandRunner _run;
    bool _gnomeOpened = false;
    std::unique_ptr<GnomeProxySettings> _gnome;
    // What prepare() left for apply().
    struct Staged {
        quint16 socks = 0, http = 0;
        bool gnome = false;  // values wait in GSettings' delayed backend
        bool kde = false;
    };
    std::optional<Staged> _staged;
    quint64 _generation = 0;
    bool _removeRecordWhenStored = false;
    QObject _context;        // where the background waits report back
    QThreadPool _storeWait;  // one thread: waits finish in order
};

} // namespace corvane::engine
