#include "engine_caps.h"

namespace corvane {

EngineCaps EngineCaps::fromHello(const QJsonObject &hello)
{
    // Starts from the per-user defaults, so a missing or unknown mode stays "user".
    EngineCaps caps;
    if (hello.value(QStringLiteral("mode")).toString() == QLatin1String("system"))
        caps.mode = QStringLiteral("system");
    // toObject() yields an empty object when the key is missing or of another type, which leaves
    // all three flags false. A text "true" or a number 1 also reads as false.
    const QJsonObject c = hello.value(QStringLiteral("capabilities")).toObject();
    // Only a plain true counts: a malformed answer enforces nothing.
    caps.fullTunnel = c.value(QStringLiteral("fullTunnel")).toBool(false);
    caps.killSwitch = c.value(QStringLiteral("killSwitch")).toBool(false);
    caps.appExclusions = c.value(QStringLiteral("appExclusions")).toBool(false);
    return caps;
}

QJsonObject EngineCaps::toJson() const
{
    return {{QStringLiteral("mode"), mode},
            {QStringLiteral("fullTunnel"), fullTunnel},
            {QStringLiteral("killSwitch"), killSwitch}};
}

} // namespace corvane
