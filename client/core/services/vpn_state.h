#pragma once

#include "../models/models.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <optional>

namespace corvane {

// Where the connection stands, in this order.
enum class VpnStatus { Disconnected, Connecting, Connected, Disconnecting };

// "disconnected", "connecting", "connected", "disconnecting".
QString vpnStatusName(VpnStatus status);

// The fields a copy of VpnState may set. For status, connectedServer,
// connectedAt and youtubeSplit an empty field keeps the current value, so no
// copy can clear the server; error and switchNotice are never carried over.
struct VpnStateChange {
    std::optional<VpnStatus> status = std::nullopt;
    std::optional<Server> connectedServer = std::nullopt;
    std::optional<QDateTime> connectedAt = std::nullopt;
    std::optional<QString> error = std::nullopt;
    std::optional<QString> switchNotice = std::nullopt;
    std::optional<bool> youtubeSplit = std::nullopt;
};

// The connection as screens see it. Immutable.
class VpnState {
public:
    static VpnState initial() { return VpnState(); }

    VpnStatus status() const { return m_status; }
    const std::optional<Server> &connectedServer() const { return m_connectedServer; }
    const std::optional<QDateTime> &connectedAt() const { return m_connectedAt; }
    const std::optional<QString> &error() const { return m_error; }
    const std::optional<QString> &switchNotice() const { return m_switchNotice; }
    bool youtubeSplit() const { return m_youtubeSplit; }

    VpnState copyWith(VpnStateChange change = {}) const;

private:
    VpnStatus m_status = VpnStatus::Disconnected;
    std::optional<Server> m_connectedServer;
    std::optional<QDateTime> m_connectedAt;
    std::optional<QString> m_error;
    std::optional<QString> m_switchNotice;
    bool m_youtubeSplit = false;
};

} // namespace corvane

Q_DECLARE_METATYPE(corvane::VpnState)
