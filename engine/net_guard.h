#pragma once

#include "capture_config.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvane::engine {

// What the firewall must let through and where captured traffic goes.
struct GuardPlan {
    quint16 tproxyPort = 0;
    QList<ServerEndpoint> servers;
    bool allowLan = true;     // private and link-local ranges, DHCP
    bool killSwitch = false;
    qint64 ownerUid = -1;     // kept with the kill switch so a restarted engine knows whose it is
};

// The rules the system engine adds, as nft input. Every address comes from a
// parsed QHostAddress and every number is formatted here, so nothing from a
// configuration reaches the text unchecked.
QString captureRuleset(const GuardPlan &plan);
QString killSwitchRuleset(const GuardPlan &plan);

// Runs a program with arguments (no shell); input goes to its stdin. Returns
// its exit code, or -1 when it could not run; output gathers stdout+stderr.
using CommandRunner = std::function<int(const QString &program, const QStringList &args,
                                        const QByteArray &input, QByteArray *output)>;
CommandRunner processRunner();

// Loads and removes the engine's own nftables tables, policy-routing rule and
// route table. Only these are ever touched: anything else in the ruleset or
// in `ip rule` stays as it is.
class NetGuard {
public:
    static const QString kCaptureTable;     // inet corvane
    static const QString kKillSwitchTable;  // inet corvane_killswitch
    static constexpr int kRouteTable = 17231;
    static constexpr int kRulePriority = 17231;

    explicit NetGuard(CommandRunner runner = processRunner());

    // Replaces whatever the engine had loaded with the plan's rules, in one
    // nft transaction, then adds the routing rule. A failure leaves nothing
    // of the capture behind (the kill switch of an earlier tunnel stays).
    bool apply(const GuardPlan &plan, QString *error);
    // Removes the capture and its routing; the kill switch stays.
    void releaseCapture();
    // Removes everything the engine added.
    void releaseAll();

    // Whether a kill switch is loaded, and for whom (from the kernel, so it
    // survives a restart of the engine).
    bool killSwitchActive() const;
    std::optional<qint64> killSwitchOwner() const;

private:
    bool nft(const QString &input, QString *error) const;
    bool ip(const QStringList &args, QString *error = nullptr) const;
    void removeRouting();

    CommandRunner _run;
};

} // namespace corvane::engine
