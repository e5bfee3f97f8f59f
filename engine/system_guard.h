#pragma once

#include "core_config.h"
#include "net_guard.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace corvane::engine {

// The system engine's side of a tunnel: who owns it, the firewall that sends
// the machine's traffic through the core, and the kill switch that outlives
// the core and the engine itself.
class AppScopeWatcher;

class SystemGuard {
public:
    explicit SystemGuard(NetGuard *net, bool allowLan = true);

    // Where applications can be excluded: the owner's scopes are followed
    // while a tunnel or its kill switch is loaded. Without one, every
    // application goes through the tunnel.
    void setScopeWatcher(AppScopeWatcher *scopes);
    // A root-only file that keeps the excluded applications with a kill
    // switch, so an engine restarted under it goes on following new scopes.
    void setExclusionsRecord(const QString &path) { _recordPath = path; }

    // At engine start: a kill switch left in the kernel stays (and keeps its
    // owner); any other leftover of a dead engine is removed.
    void recover();

    // Rewrites the configuration for capture and loads the rules for it.
    // excludedApps: desktop-file ids, already checked, whose applications
    // (in uid's own scopes) go around the tunnel and the kill switch.
    bool prepare(CoreConfig *core, const QString &serverIp, bool killSwitch, qint64 uid, QString *error,
                 const QStringList &excludedApps = {});
    // The core is gone: captured traffic would have nowhere to go, so the
    // capture is removed; the kill switch, when on, keeps blocking.
    void coreLost();
    // A deliberate stop: everything the engine added goes.
    void stopped();

    // The kill switch blocks and no tunnel is carrying the traffic.
    bool blocking() const { return _killSwitchLoaded && !_captureLoaded; }
    bool killSwitchLoaded() const { return _killSwitchLoaded; }

    // A tunnel (or its kill switch) belongs to the uid that started it:
    // only that uid or root may start over it, stop it or hear its events.
    bool mayControl(qint64 uid) const;
    // The uid holds a tunnel or its kill switch.
    bool owns(qint64 uid) const { return (_captureLoaded || _killSwitchLoaded) && _owner >= 0 && uid == _owner; }
    bool mayHear(qint64 uid) const;

    QJsonObject capabilities() const;

private:
    void loadScopes();
    void writeRecord(qint64 uid, const QStringList &apps, bool keep);
    void followRecordedScopes();

    NetGuard *_net;
    AppScopeWatcher *_scopes = nullptr;
    bool _allowLan;
    bool _captureLoaded = false;
    bool _killSwitchLoaded = false;
    qint64 _owner = -1;
    QString _recordPath;
};

} // namespace corvane::engine
