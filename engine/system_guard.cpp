#include "system_guard.h"

#include "capture_config.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcGuard)

namespace corvane::engine {

SystemGuard::SystemGuard(NetGuard *net, bool allowLan) : _net(net), _allowLan(allowLan) {}

void SystemGuard::recover()
{
    if (const auto owner = _net->killSwitchOwner()) {
        _owner = *owner;
        _killSwitchLoaded = true;
        _net->releaseCapture();
        qCInfo(lcGuard) << "kill switch of uid" << _owner << "still blocks; it lasts until a stop or a new tunnel";
    } else {
        _net->releaseAll();
    }
    _captureLoaded = false;
}

bool SystemGuard::prepare(CoreConfig *core, const QString &serverIp, bool killSwitch, qint64 uid, QString *error)
{
    CaptureConfig capture;
    GuardPlan plan;
    plan.tproxyPort = freeLoopbackPort();
    if (!prepareCaptureConfig(core->text, serverIp, plan.tproxyPort, &capture, error))
        return false;
    plan.servers = capture.servers;
    plan.allowLan = _allowLan;
    plan.killSwitch = killSwitch;
    plan.ownerUid = uid;
    if (!_net->apply(plan, error)) {
        _captureLoaded = false;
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
    return true;
}

void SystemGuard::coreLost()
{
    if (_killSwitchLoaded) {
        _net->releaseCapture();
    } else {
        _net->releaseAll();
    }
    _captureLoaded = false;
}

void SystemGuard::stopped()
{
    _net->releaseAll();
    _captureLoaded = false;
    _killSwitchLoaded = false;
}

bool SystemGuard::mayControl(qint64 uid) const
{
    const bool held = _captureLoaded || _killSwitchLoaded;
    return uid == 0 || !held || _owner < 0 || uid == _owner;
}

bool SystemGuard::mayHear(qint64 uid) const
{
    return uid == 0 || _owner < 0 || uid == _owner;
}

QJsonObject SystemGuard::capabilities()
{
    return QJsonObject{{QStringLiteral("fullTunnel"), true},
                       {QStringLiteral("killSwitch"), true},
                       {QStringLiteral("appExclusions"), false}};
}

} // namespace corvane::engine
