#pragma once

#include <QString>
#include <functional>

namespace corvane {

// The computer name the operating system reports.
class DeviceInfo {
public:
    virtual ~DeviceInfo() = default;
    // Throws when the system refuses the query.
    virtual QString computerName() const;
};

} // namespace corvane
