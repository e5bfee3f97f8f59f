#pragma once

#include "engine_caps.h"

#include <QByteArray>
#include <QString>

namespace corvane {

// What this computer shows about keeping applications out of the tunnel:
// the engine excludes a desktop application by the systemd scope it was
// started in, which needs cgroup v2, a kernel that matches a socket's
// cgroup, the system engine and a user manager that starts applications.
struct AppScopeHost {
    QString kernelRelease;  // uname's release, e.g. "6.1.0-18-amd64"
    QByteArray mountInfo;   // /proc/self/mountinfo
    QByteArray ownCgroup;   // /proc/self/cgroup
    qint64 uid = -1;

    static AppScopeHost read();
};

// The line naming what is missing; empty when applications can be excluded.
QString appExclusionsMissing(const EngineCaps &caps, const AppScopeHost &host);

} // namespace corvane
