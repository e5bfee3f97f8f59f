/*
 * Turns two build macros into the version text and the build number.
 */
#include "package_info.h"

namespace corvane {

QString PackageInfo::version() { return QStringLiteral(CORVANE_VERSION); }
int PackageInfo::buildNumber() { return CORVANE_BUILD_NUMBER; }

} // namespace corvane
