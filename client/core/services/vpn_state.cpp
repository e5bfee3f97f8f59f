/*
 * Turns a status into its lowercase text and derives each new connection state from a changed
 * copy, leaving the source state untouched.
 */
#include "vpn_state.h"

namespace corvane {

QString vpnStatusName(VpnStatus status)
{
    switch (status) {
    case VpnStatus::Disconnected:
        return QStringLiteral("disconnected");
    case VpnStatus::Connecting:
        return QStringLiteral("connecting");
    case VpnStatus::Connected:
        return QStringLiteral("connected");
    case VpnStatus::Disconnecting:
        return QStringLiteral("disconnecting");
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return QStringLiteral("disconnected");
}

VpnState VpnState::copyWith(VpnStateChange change) const
{
    VpnState next = *this;
    if (change.status)
        next.m_status = *change.status;
    if (change.connectedServer)
        next.m_connectedServer = std::move(change.connectedServer);
    if (change.connectedAt)
        next.m_connectedAt = std::move(change.connectedAt);
    if (change.youtubeSplit)
        next.m_youtubeSplit = *change.youtubeSplit;
    // Assigned without a check, unlike the fields above: a copy that sets only the status drops an
    // earlier error text.
    next.m_error = std::move(change.error);
    next.m_switchNotice = std::move(change.switchNotice);
    return next;
}

} // namespace corvane
