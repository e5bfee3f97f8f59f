#pragma once

#include <QString>

namespace corvane {

// The running version and build number, fixed at build time.
struct PackageInfo {
    static QString version();
    static int buildNumber();
};

} // namespace corvane
