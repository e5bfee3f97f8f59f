#pragma once

#include <QJsonObject>
#include <QString>

namespace corvane {

// What the tunnel engine says it can enforce, from its "hello". An engine
// that says nothing is taken for a per-user one that enforces nothing.
struct EngineCaps {
    QString mode = QStringLiteral("user");  // "system" or "user"
    bool fullTunnel = false;
    bool killSwitch = false;
    bool appExclusions = false;

    static EngineCaps fromHello(const QJsonObject &hello);
    QJsonObject toJson() const;  // {"mode","fullTunnel","killSwitch"} for the automation state
    bool operator==(const EngineCaps &) const = default;
};

} // namespace corvane
