#pragma once

#include <QString>

namespace corvane {

class DeviceInfo;

// The device name sent when a device registers or asks for a QR session.
class DeviceInfoHelper {
public:
    static inline const QString unknownDevice = QStringLiteral("Unknown Device");

    // The computer name the system reports, or "Unknown Device" when it cannot
    // be read. Never fails.
    static QString getDeviceName(const DeviceInfo &info);
    // The same with the system's own device information.
    static QString getDeviceName();
};

} // namespace corvane
