/*
 * Takes the host name from Qt and turns a blank one into an exception, so callers never get an
 * empty name.
 */
#include "device_info.h"

#include "failure.h"

#include <QSysInfo>

namespace corvane {

QString DeviceInfo::computerName() const
{
    const QString name = QSysInfo::machineHostName().trimmed();
    if (name.isEmpty())
        throw PlainFailure(QStringLiteral("computer name unavailable"));
    return name;
}

} // namespace corvane
