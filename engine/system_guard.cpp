/*
 * Ties the firewall rules, the core's configuration and the excluded applications to the life of a
 * tunnel. prepare() loads the rules and rewrites the configuration to match, coreLost() and
 * stopped() take rules down, and recover() picks up what an earlier engine left in the kernel.
 * _captureLoaded and _killSwitchLoaded record what is loaded and decide where scope changes go,
 * while _owner decides who may control or hear of the tunnel.
 */
#include "system_guard.h"

#include "app_scopes.h"
#include "capture_config.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QSet>
#include <QSignalBlocker>

Q_DECLARE_LOGGING_CATEGORY(lcGuard)

namespace corvane::engine {

SystemGuard::SystemGuard(NetGuard *net, bool allowLan) : _net(net), _allowLan(allowLan) {}

void SystemGuard::setScopeWatcher(AppScopeWatcher *scopes)
{
    _scopes = scopes;
    QObject::connect(scopes, &AppScopeWatcher::changed, scopes, [this] { loadScopes(); });
}

void SystemGuard::loadScopes()
{
    // With neither table loaded there is no set to fill; prepare() brings the scopes along with
    // its tables.
    if (!_captureLoaded && !_killSwitchLoaded)
        return;
    QStringList scopes = _scopes->current();
    // nft resolves each path as it loads: one removed since the folder was
    // read fails the whole transaction, so read it again.
    for (int attempt = 0; !_net->setExcludedScopes(scopes, _captureLoaded, _killSwitchLoaded); ++attempt) {
        // Attempts 0, 1 and 2 each end in a rescan and attempt 3 gives up, so there are at most
        // four loads.
        if (attempt == 3) {
            qCWarning(lcGuard) << "cannot load the excluded applications' scopes";
            return;
        }
        scopes = _scopes->rescan();
    }
}

void SystemGuard::recover()
{
    // The kernel is asked, since a new process has no memory of the tunnel. Owner and flag are set
    // before followRecordedScopes(), which compares the record with the one and loads scopes by
    // the other.
    if (const auto owner = _net->killSwitchOwner()) {
        _owner = *owner;
        _killSwitchLoaded = true;
        _net->releaseCapture();
        qCInfo(lcGuard) << "kill switch of uid" << _owner << "still blocks; it lasts until a stop or a new tunnel";
        followRecordedScopes();
    } else {
        _net->releaseAll();
        writeRecord(-1, {}, false);
    }
    _captureLoaded = false;
}

// Only the kill switch outlives the engine, so only its exclusions are kept.
void SystemGuard::writeRecord(qint64 uid, const QStringList &apps, bool keep)
{
    if (_recordPath.isEmpty())
        return;
    if (!keep || apps.isEmpty()) {
        QFile::remove(_recordPath);
        return;
    }
    QSaveFile f(_recordPath);
    const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("uid"), uid},
                                                      {QStringLiteral("apps"), QJsonArray::fromStringList(apps)}})
                                .toJson(QJsonDocument::Compact);
    // Permissions are narrowed before any text is written, and commit() swaps the file in only
    // when the earlier steps went well, so a failed write leaves the previous record.
    if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || f.write(text) != text.size() || !f.commit())
        qCWarning(lcGuard) << "cannot keep the excluded applications for a restart:" << f.errorString();
}

void SystemGuard::followRecordedScopes()
{
    if (!_scopes || _recordPath.isEmpty())
        return;
    QFile f(_recordPath);
    if (!f.open(QIODevice::ReadOnly))
        return;
    // Written by this engine as root, yet read as carefully as any input.
    const QJsonObject record = QJsonDocument::fromJson(f.read(256 * 1024)).object();
    const QJsonArray apps = record.value(QStringLiteral("apps")).toArray();
    QSet<QString> ids;
    for (const QJsonValue &v : apps)
        if (isDesktopId(v.toString()) && ids.size() < kMaxExcludedApps)
            ids.insert(v.toString());
    // A record without a uid reads as -2, which differs even from an owner of -1, so it cannot
    // pass for a match.
    if (record.value(QStringLiteral("uid")).toInteger(-2) != _owner || ids.isEmpty()) {
        writeRecord(-1, {}, false);
        return;
    }
    _scopes->watch(_owner, ids);
    loadScopes();
    qCInfo(lcGuard) << "still excluding" << ids.size() << "applications of uid" << _owner;
}

bool SystemGuard::prepare(CoreConfig *core, const QString &serverIp, bool killSwitch, qint64 uid, QString *error,
                          const QStringList &excludedApps)
{
    CaptureConfig capture;
    GuardPlan plan;
    // One port serves three places: the rewritten configuration, the rules and the readiness check
    // below.
    plan.tproxyPort = freeLoopbackPort();
    if (!prepareCaptureConfig(core->text, serverIp, plan.tproxyPort, &capture, error))
        return false;
    plan.servers = capture.servers;
    plan.allowLan = _allowLan;
    plan.killSwitch = killSwitch;
    plan.ownerUid = uid;
    if (_scopes) {
        plan.cgroupLevel = _scopes->scopeLevel();
        // The new tables come with their scopes; no load into the old ones.
        const QSignalBlocker quiet(_scopes);
        _scopes->watch(uid, QSet<QString>(excludedApps.begin(), excludedApps.end()));
        plan.excludedScopes = _scopes->current();
    } else if (!excludedApps.isEmpty()) {
        qCWarning(lcGuard) << "applications cannot be excluded here; all of them go through the tunnel";
    }
    bool applied = _net->apply(plan, error);
    if (!applied && !plan.excludedScopes.isEmpty()) {
        // A scope may have gone between the read and the load.
        plan.excludedScopes = _scopes->rescan();
        applied = _net->apply(plan, error);
    }
    if (!applied) {
        if (_scopes)
            _scopes->stop();
        _captureLoaded = false;
        // Asked of the kernel, because a failed apply() leaves an earlier tunnel's kill switch in
        // place. _owner is not changed on this path, so that switch keeps its owner.
        _killSwitchLoaded = _net->killSwitchActive();
        return false;
    }
    core->text = capture.text;
    // Captured traffic has nowhere to go until the transparent inbound
    // listens; the core's other inbounds may come up before it.
    core->readyHost = QStringLiteral("127.0.0.1");
    core->readyPort = plan.tproxyPort;
    _owner = uid;
    _captureLoaded = true;
    _killSwitchLoaded = killSwitch;
    writeRecord(uid, excludedApps, killSwitch && _scopes);
    return true;
}

void SystemGuard::coreLost()
{
    // With a kill switch the block, the owner and the scope watcher all stay, so changes to
    // excluded applications still reach the loaded table.
    if (_killSwitchLoaded) {
        _net->releaseCapture();
    } else {
        _net->releaseAll();
        if (_scopes)
            _scopes->stop();
        writeRecord(-1, {}, false);
    }
    _captureLoaded = false;
}

void SystemGuard::stopped()
{
    if (_scopes)
        _scopes->stop();
    writeRecord(-1, {}, false);
    _net->releaseAll();
    _captureLoaded = false;
    _killSwitchLoaded = false;
}

bool SystemGuard::mayControl(qint64 uid) const
{
    const bool held = _captureLoaded || _killSwitchLoaded;
    // With rules loaded for uid 1000, uid 1001 is refused and root is not; once stopped() clears
    // both flags, any uid may take control.
    return uid == 0 || !held || _owner < 0 || uid == _owner;
}

bool SystemGuard::mayHear(qint64 uid) const
{
    // Loaded rules play no part here: _owner outlasts stopped(), so uid 1001 still hears nothing
    // after uid 1000's tunnel has ended.
    return uid == 0 || _owner < 0 || uid == _owner;
}

QJsonObject SystemGuard::capabilities() const
{
    return QJsonObject{{QStringLiteral("fullTunnel"), true},
                       {QStringLiteral("killSwitch"), true},
                       {QStringLiteral("appExclusions"), _scopes != nullptr}};
}

} // namespace corvane::engine
