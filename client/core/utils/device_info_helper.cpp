#include "device_info_helper.h"

#include "../platform/device_info.h"

namespace corvane {

QString DeviceInfoHelper::getDeviceName(const DeviceInfo &info)
{
    try {
        const QString name = info.computerName().trimmed();
        if (!name.isEmpty())
            return name;
    } catch (...) {
        // A refused query is not worth failing a sign-in for.
    }
    return unknownDevice;
}

QString DeviceInfoHelper::getDeviceName()
{
    const DeviceInfo system;
    return getDeviceName(system);
}

} // namespace corvane
