#include "app_scope_support.h"

#include <QFile>
#include <QVersionNumber>

#include <sys/utsname.h>
#include <unistd.h>

namespace corvane {

namespace {

QByteArray readSmall(const char *path)
{
    QFile f(QString::fromLatin1(path));
    return f.open(QIODevice::ReadOnly) ? f.read(1024 * 1024) : QByteArray();
}

// cgroup v2 where the engine's rules can name it: the unified tree mounted
// at /sys/fs/cgroup or beside v1 controllers under it.
bool hasCgroupV2(const QByteArray &mountInfo)
{
    for (const QByteArray &line : mountInfo.split('\n')) {
        const qsizetype dash = line.indexOf(" - ");
        if (dash < 0 || !line.mid(dash + 3).startsWith("cgroup2 "))
            continue;
        const QList<QByteArray> head = line.left(dash).split(' ');
        if (head.size() >= 5 && (head.at(4) == "/sys/fs/cgroup" || head.at(4).startsWith("/sys/fs/cgroup/")))
            return true;
    }
    return false;
}

// Whether this session's processes live under the user's own manager
// ("0::/user.slice/user-1000.slice/user@1000.service/..."): there the
// desktop starts each application in a scope of its own.
bool underUserManager(const QByteArray &ownCgroup, qint64 uid)
{
    const QByteArray unit = "/user@" + QByteArray::number(uid) + ".service/";
    for (const QByteArray &line : ownCgroup.split('\n'))
        if (line.startsWith("0::") && line.contains(unit))
            return true;
    return false;
}

} // namespace

AppScopeHost AppScopeHost::read()
{
    AppScopeHost host;
    utsname u{};
    if (::uname(&u) == 0)
        host.kernelRelease = QString::fromLatin1(u.release);
    host.mountInfo = readSmall("/proc/self/mountinfo");
    host.ownCgroup = readSmall("/proc/self/cgroup");
    host.uid = qint64(::getuid());
    return host;
}

QString appExclusionsMissing(const EngineCaps &caps, const AppScopeHost &host)
{
    // What no engine can make up for comes first.
    if (QVersionNumber::fromString(host.kernelRelease) < QVersionNumber(5, 13))
        return QStringLiteral("Нужно ядро Linux 5.13 или новее");
    if (!hasCgroupV2(host.mountInfo))
        return QStringLiteral("Нужна единая иерархия cgroup v2");
    if (caps.mode != QLatin1String("system"))
        return QStringLiteral("Нужна системная служба Corvane");
    if (!caps.appExclusions)
        return QStringLiteral("Системная служба Corvane не поддерживает исключение приложений");
    if (!underUserManager(host.ownCgroup, host.uid))
        return QStringLiteral("Рабочий стол запускает приложения без systemd --user");
    return {};
}

} // namespace corvane
