#pragma once

#include "capture_config.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace corvane::engine {

// What the firewall must let through and where captured traffic goes.
struct GuardPlan {
    quint16 tproxyPort = 0;
    QList<ServerEndpoint> servers;
    bool allowLan = true;     // private and link-local ranges
    bool killSwitch = false;
    qint64 ownerUid = -1;     // kept with the kill switch so a restarted engine knows whose it is
    // Lowest port the kernel hands out to connecting sockets; 0: read from
    // the kernel. A connection picked up mid-stream whose local port is
    // below it is taken for one a client outside opened to a server here.
    quint16 ephemeralLow = 0;
    // Application exclusion: the cgroup v2 level of the owner's application
    // scopes (0: not supported here, no such rules) and the scopes loaded
    // at once, as nft paths the engine built itself.
    int cgroupLevel = 0;
    QStringList excludedScopes;
};

// Conntrack mark bits of flows the rules found already running: one a
// client elsewhere opened to a server here (never captured, let through by
// the kill switch), and one this machine opened whose first packet seen came
// from the other side (captured as any other).
constexpr quint32 kInboundCtBit = 0x00200000;
constexpr quint32 kOutboundCtBit = 0x00400000;
// A flow keeps the path it started on when the excluded applications change:
// through the tunnel, or around it.
constexpr quint32 kTunnelCtBit = 0x00800000;
constexpr quint32 kExcludedCtBit = 0x01000000;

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

// Where the rules and routes go: the kernel through libnftables and
// rtnetlink in this process (no program is started), or a fake in tests.
// Error texts are for the engine's log only.
class NetBackend {
public:
    virtual ~NetBackend() = default;
    // One nft transaction; list commands write to *output.
    virtual bool nft(const QByteArray &commands, QByteArray *output, QString *error) = 0;
    // "local 0.0.0.0/0 dev lo" in table: replaced in place when there.
    virtual bool replaceLocalRoute(int table, QString *error) = 0;
    virtual bool deleteLocalRoute(int table) = 0;
    // "fwmark mark lookup table" at priority: added only when missing, so a
    // rule in place is never taken away and put back.
    virtual bool ensureMarkRule(int priority, quint32 mark, int table, QString *error) = 0;
    // False once no such rule is left.
    virtual bool deleteMarkRule(int priority, quint32 mark, int table) = 0;
};
std::unique_ptr<NetBackend> kernelBackend();

// Loads and removes the engine's own nftables tables, policy-routing rule and
// route table. Only these are ever touched: anything else in the ruleset or
// in `ip rule` stays as it is.
class NetGuard {
public:
    static const QString kCaptureTable;     // inet corvane
    static const QString kKillSwitchTable;  // inet corvane_killswitch
    static constexpr int kRouteTable = 17231;
    static constexpr int kRulePriority = 17231;

    explicit NetGuard(std::unique_ptr<NetBackend> backend = kernelBackend());

    // Replaces whatever the engine had loaded with the plan's rules, in one
    // nft transaction, then makes sure of the routing (replaced, never taken
    // away first, so a tunnel over a tunnel has no gap). A failure leaves
    // nothing of the capture behind (the kill switch of an earlier tunnel
    // stays). *error never carries the kernel's or nft's own words.
    bool apply(const GuardPlan &plan, QString *error);
    // Removes the capture and its routing; the kill switch stays.
    void releaseCapture();
    // Removes everything the engine added.
    void releaseAll();
    // Empties the "excluded" sets of the loaded tables and fills them with
    // these scopes, in one transaction (an element of a scope that is gone
    // can be neither matched nor deleted on its own).
    bool setExcludedScopes(const QStringList &scopes, bool capture, bool killSwitch);

    // Whether a kill switch is loaded, and for whom (from the kernel, so it
    // survives a restart of the engine).
    bool killSwitchActive() const;
    std::optional<qint64> killSwitchOwner() const;

private:
    void removeRouting();

    std::unique_ptr<NetBackend> _backend;
};

} // namespace corvane::engine
