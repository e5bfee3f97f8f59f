#include "net_guard.h"

#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <nftables/libnftables.h>

#include <cerrno>
#include <cstring>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcGuard, "corvane.engine.guard")

namespace corvane::engine {

const QString NetGuard::kCaptureTable = QStringLiteral("corvane");
const QString NetGuard::kKillSwitchTable = QStringLiteral("corvane_killswitch");

namespace {

const QStringList kLan4 = {QStringLiteral("10.0.0.0/8"), QStringLiteral("172.16.0.0/12"),
                           QStringLiteral("192.168.0.0/16"), QStringLiteral("169.254.0.0/16"),
                           QStringLiteral("224.0.0.0/4"), QStringLiteral("255.255.255.255")};
const QStringList kLan6 = {QStringLiteral("fe80::/10"), QStringLiteral("fc00::/7"), QStringLiteral("ff00::/8")};

QString elements(const QStringList &items)
{
    return items.isEmpty() ? QString() : QStringLiteral(" elements = { %1 };").arg(items.join(QStringLiteral(", ")));
}

QStringList serverElements(const GuardPlan &plan, QAbstractSocket::NetworkLayerProtocol family)
{
    QStringList out;
    for (const ServerEndpoint &e : plan.servers) {
        if (e.address.protocol() == family && e.port != 0)
            out << QStringLiteral("%1 . %2").arg(e.address.toString()).arg(e.port);
    }
    return out;
}

quint16 ephemeralLow(const GuardPlan &plan)
{
    if (plan.ephemeralLow)
        return plan.ephemeralLow;
    QFile f(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (f.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int low = QString::fromLatin1(f.readAll()).simplified().section(u' ', 0, 0).toInt(&ok);
        if (ok && low >= 1024 && low <= 65535)
            return quint16(low);
    }
    return 32768;
}

// Names used by both tables; each table has its own copy, so either can go
// alone.
QString hexBit(quint32 bit)
{
    return QStringLiteral("0x%1").arg(bit, 8, 16, QLatin1Char('0'));
}

struct Words {
    QString m1, m255, in, out, low, tun, excl;
    explicit Words(const GuardPlan &plan)
        : m1(QString::number(kCaptureMark)), m255(QString::number(kCoreMark)), in(hexBit(kInboundCtBit)),
          out(hexBit(kOutboundCtBit)), low(QString::number(ephemeralLow(plan))), tun(hexBit(kTunnelCtBit)),
          excl(hexBit(kExcludedCtBit))
    {
    }
    QString set(const QString &bit) const { return QStringLiteral("ct mark set ct mark | %1").arg(bit); }
};

// A scope path as the engine builds it: the prefix, the fixed folders, and a
// unit name whose only backslashes start "\xNN" escapes. nft takes what is
// inside the quotes as it is.
bool isScopePath(const QString &path)
{
    static const QRegularExpression re(QStringLiteral("^(?:[A-Za-z0-9._@/-]|\\\\x[0-9A-Fa-f]{2})+$"));
    return path.size() <= 4096 && re.match(path).hasMatch() && !path.contains(QLatin1String(".."));
}

QStringList quotedScopes(const QStringList &scopes)
{
    QStringList quoted;
    for (const QString &s : scopes) {
        if (isScopePath(s))
            quoted << u'"' + s + u'"';
        else
            qCWarning(lcGuard) << "not loading a scope path of unexpected form";
    }
    return quoted;
}

// The owner's excluded applications: their sockets, and all below their
// scopes, are matched by the scope's cgroup. "accept" in a jumped chain ends
// the calling chain too, where "return" would go on to the marking.
QString excludedChain(const GuardPlan &plan, const Words &w, const QString &verdict)
{
    if (!plan.cgroupLevel)
        return {};
    return QStringLiteral("  set excluded { type cgroupsv2;%1 }\n"
                          "  chain excluded {\n"
                          "    socket cgroupv2 level %2 @excluded %3 %4\n"
                          "  }\n")
        .arg(elements(quotedScopes(plan.excludedScopes)), QString::number(plan.cgroupLevel), w.set(w.excl), verdict);
}

QString commonSets(const GuardPlan &plan)
{
    QString s;
    s += QStringLiteral("  set servers4 { type ipv4_addr . inet_service;%1 }\n")
             .arg(elements(serverElements(plan, QAbstractSocket::IPv4Protocol)));
    s += QStringLiteral("  set servers6 { type ipv6_addr . inet_service;%1 }\n")
             .arg(elements(serverElements(plan, QAbstractSocket::IPv6Protocol)));
    s += QStringLiteral("  set lan4 { type ipv4_addr; flags interval;%1 }\n").arg(elements(plan.allowLan ? kLan4 : QStringList()));
    s += QStringLiteral("  set lan6 { type ipv6_addr; flags interval;%1 }\n").arg(elements(plan.allowLan ? kLan6 : QStringList()));
    return s;
}

// Flows a client elsewhere started with a server here (or with a container
// behind this machine) are never captured: conntrack knows them as the ones
// whose packets from here go in the reply direction. A flow conntrack first
// saw in the middle takes the direction of the packet that came first, so
// such a flow is judged by its local port: below the ephemeral range it is a
// server's, above it an outgoing connection's (for UDP, of a connected
// socket, since a server's socket has no peer).
QString inboundChains(const Words &w)
{
    return QStringLiteral("  chain inbound {\n"
                          "    ct mark & %1 == %1 return\n"
                          "    ct direction reply accept\n"
                          "    ct mark & %2 == %2 accept\n"
                          "    ct state new tcp flags & syn == 0 tcp sport < %3 %4 accept\n"
                          "  }\n"
                          "  chain picked {\n"
                          "    tcp flags & syn == 0 tcp dport >= %3 %5\n"
                          "    udp dport >= %3 socket wildcard 0 %5\n"
                          "  }\n"
                          "  chain classify {\n"
                          "    type filter hook prerouting priority mangle - 1; policy accept;\n"
                          "    iif != \"lo\" ct state new fib daddr type local jump picked\n"
                          "  }\n")
        .arg(w.out, w.in, w.low, w.set(w.in), w.set(w.out));
}

// What a link needs to work at all: DHCP, and IPv6 neighbour discovery.
QString linkRules(const QString &verdict)
{
    return QStringLiteral("    udp sport 68 udp dport 67 %1\n"
                          "    udp sport 546 udp dport 547 %1\n"
                          "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, "
                          "mld2-listener-report } %1\n")
        .arg(verdict);
}

const QString kDns = QStringLiteral("meta l4proto { tcp, udp } th dport { 53, 853 }");

const QString kRefuseChain = QStringLiteral("  chain refuse {\n"
                                            "    meta l4proto tcp reject with tcp reset\n"
                                            "    reject with icmpx type admin-prohibited\n"
                                            "  }\n");

// The end of every filter chain on the way out: loopback, the core, the
// server, DHCP and the local network pass; DNS elsewhere and everything
// else is refused.
QString allowedOut(const QString &dnsVerdict, const QString &last)
{
    return linkRules(QStringLiteral("accept"))
        + QStringLiteral("    %1 %2\n"
                         "    meta l4proto { tcp, udp } ip daddr . th dport @servers4 accept\n"
                         "    meta l4proto { tcp, udp } ip6 daddr . th dport @servers6 accept\n"
                         "    ip daddr @lan4 accept\n"
                         "    ip6 daddr @lan6 accept\n"
                         "%3")
              .arg(kDns, dnsVerdict, last);
}

// Forwarded traffic (containers, virtual machines) that the capture did not
// take, or that comes once the core is gone, is refused outside the local
// network.
QString forwardChain(const QString &policy)
{
    return QStringLiteral("  chain forward {\n"
                          "    type filter hook forward priority filter; policy %1;\n"
                          "    jump inbound\n"
                          "    %2 jump refuse\n"
                          "    ip daddr @lan4 accept\n"
                          "    ip6 daddr @lan6 accept\n"
                          "    jump refuse\n"
                          "  }\n")
        .arg(policy, kDns);
}

} // namespace

QString captureRuleset(const GuardPlan &plan)
{
    const Words w(plan);
    const QString port = QString::number(plan.tproxyPort);
    QString r;
    r += QStringLiteral("table inet %1 {\n").arg(NetGuard::kCaptureTable);
    r += commonSets(plan);
    r += inboundChains(w);
    r += excludedChain(plan, w, QStringLiteral("accept"));
    // A flow goes on the way it started (pinned by its conntrack mark); a
    // new one of an excluded application is left alone.
    const bool excl = plan.cgroupLevel > 0;
    const QString pin = excl ? QStringLiteral("    ct mark & %1 == %1 accept\n"
                                              "    ct mark & %2 == %2 meta mark set %3 return\n"
                                              "    jump excluded\n")
                                   .arg(w.excl, w.tun, w.m1)
                             : QString();
    const QString tag = excl ? u' ' + w.set(w.tun) : QString();
    // Sends every IPv4 TCP and UDP packet that is not the core's own,
    // loopback, the server or the local network to the transparent inbound.
    // DNS is captured even towards the local network, so a router's
    // resolver sees no names; a stub on this machine (127.0.0.53) is left
    // alone and its own queries out are captured. ("accept" in the jumped
    // chain ends this one with the packet unmarked.)
    r += QStringLiteral("  chain output {\n"
                        "    type route hook output priority mangle; policy accept;\n"
                        "    meta mark %1 return\n"
                        "    fib daddr type local return\n"
                        "    ip daddr 127.0.0.0/8 return\n"
                        "    jump inbound\n"
                        "%4"
                        "    meta nfproto ipv4 %2 meta mark set %3%5 return\n"
                        "    meta l4proto { tcp, udp } ip daddr . th dport @servers4 return\n"
                        "    udp sport 68 udp dport 67 return\n"
                        "    ip daddr @lan4 return\n"
                        "    meta nfproto ipv4 meta l4proto { tcp, udp } meta mark set %3%5\n"
                        "  }\n")
             .arg(w.m255, kDns, w.m1, pin, tag);
    // Locally captured packets come back over loopback with the mark;
    // forwarded ones are taken here, before they are routed on. A captured
    // connection with no core to take it is refused at once instead of
    // hanging until the application gives up.
    r += QStringLiteral("  chain prerouting {\n"
                        "    type filter hook prerouting priority mangle; policy accept;\n"
                        "    meta mark %1 meta l4proto { tcp, udp } tproxy ip to 127.0.0.1:%2 accept\n"
                        "    meta mark %1 fib daddr type != local meta l4proto tcp reject with tcp reset\n"
                        "    meta mark %1 fib daddr type != local meta l4proto udp reject\n"
                        "    iif != \"lo\" meta nfproto ipv4 fib daddr type != local ct direction original jump passing\n"
                        "  }\n"
                        "  chain passing {\n"
                        "    %3 jump divert\n"
                        "    ip daddr @lan4 return\n"
                        "    jump divert\n"
                        "  }\n"
                        "  chain divert {\n"
                        "    meta l4proto { tcp, udp } tproxy ip to 127.0.0.1:%2 meta mark set %1 accept\n"
                        "  }\n")
             .arg(w.m1, port, kDns);
    // Nothing else leaves: IPv6 and every IPv4 protocol but TCP and UDP
    // outside the local network are refused (the core carries neither), as
    // is DNS that escaped the capture.
    r += QStringLiteral("  chain guard {\n"
                        "    type filter hook output priority filter; policy accept;\n"
                        "    oif \"lo\" accept\n"
                        "    meta mark { %1, %2 } accept\n"
                        "%3"
                        "    ip daddr 127.0.0.0/8 accept\n"
                        "    ip6 daddr ::1 accept\n"
                        "    jump inbound\n")
             .arg(w.m1, w.m255,
                  excl ? QStringLiteral("    ct mark & %1 == %1 accept\n    jump excluded\n").arg(w.excl) : QString());
    r += allowedOut(QStringLiteral("jump refuse"), QStringLiteral("    jump refuse\n  }\n"));
    // A socket bound to an interface is marked like any other, but the
    // routing cannot turn it to loopback: it must not leave either.
    r += QStringLiteral("  chain escaped {\n"
                        "    type filter hook postrouting priority filter; policy accept;\n"
                        "    meta mark %1 oif != \"lo\" drop\n"
                        "  }\n")
             .arg(w.m1);
    r += forwardChain(QStringLiteral("accept"));
    r += kRefuseChain;
    r += QStringLiteral("}\n");
    return r;
}

QString killSwitchRuleset(const GuardPlan &plan)
{
    const Words w(plan);
    QString r;
    r += QStringLiteral("table inet %1 {\n").arg(NetGuard::kKillSwitchTable);
    r += QStringLiteral("  comment \"owner %1\"\n").arg(plan.ownerUid);
    r += commonSets(plan);
    r += inboundChains(w);
    // Excluded packets are tagged here for postrouting, where a socket's
    // cgroup cannot be matched.
    const bool excl = plan.cgroupLevel > 0;
    const QString m2 = QString::number(kExcludedMark);
    r += excludedChain(plan, w, QStringLiteral("meta mark set %1 accept").arg(m2));
    // The output hook still names the original device for re-routed
    // packets, so captured traffic is let through by its mark.
    r += QStringLiteral("  chain output {\n"
                        "    type filter hook output priority filter; policy drop;\n"
                        "    oif \"lo\" accept\n"
                        "    ip daddr 127.0.0.0/8 accept\n"
                        "    ip6 daddr ::1 accept\n"
                        "    meta mark { %1, %2 } accept\n"
                        "%3"
                        "    jump inbound\n")
             .arg(w.m1, w.m255,
                  excl ? QStringLiteral("    ct mark & %1 == %1 meta mark set %2 accept\n    jump excluded\n").arg(w.excl, m2)
                       : QString());
    r += allowedOut(QStringLiteral("jump refuse"), QStringLiteral("    jump refuse\n  }\n"));
    // Where packets really leave: a captured one that the routing could not
    // turn to loopback is not among these.
    r += QStringLiteral("  chain postrouting {\n"
                        "    type filter hook postrouting priority filter; policy drop;\n"
                        "    oif \"lo\" accept\n"
                        "    meta mark %1 accept\n"
                        "%2"
                        "    jump inbound\n")
             .arg(w.m255, excl ? QStringLiteral("    meta mark %1 accept\n").arg(m2) : QString());
    r += allowedOut(QStringLiteral("drop"), QStringLiteral("  }\n"));
    r += forwardChain(QStringLiteral("drop"));
    r += kRefuseChain;
    r += QStringLiteral("}\n");
    return r;
}

namespace {

QString findTool(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(
        name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    return found.isEmpty() ? name : found;
}

// ---- the kernel, in this process ------------------------------------------------

class Nlmsg {
public:
    Nlmsg(quint16 type, quint16 flags, const void *header, size_t size)
    {
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_flags = quint16(NLM_F_REQUEST | NLM_F_ACK | flags);
        h.nlmsg_seq = 1;
        _data.append(reinterpret_cast<const char *>(&h), sizeof h);
        append(header, size);
    }
    void attr(quint16 type, quint32 value)
    {
        rtattr a{};
        a.rta_type = type;
        a.rta_len = quint16(RTA_LENGTH(sizeof value));
        append(&a, sizeof a);
        append(&value, sizeof value);
    }
    // Sends the request and waits for the kernel's answer: 0 or an errno.
    int send() const
    {
        QByteArray data = _data;
        reinterpret_cast<nlmsghdr *>(data.data())->nlmsg_len = quint32(data.size());
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0)
            return errno;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        int result = EIO;
        if (::sendto(fd, data.constData(), size_t(data.size()), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
            result = errno;
        } else {
            pollfd p{fd, POLLIN, 0};
            alignas(nlmsghdr) char buffer[4096];
            if (::poll(&p, 1, 5000) == 1) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                const auto *h = reinterpret_cast<const nlmsghdr *>(buffer);
                if (n >= ssize_t(sizeof(nlmsghdr) + sizeof(nlmsgerr)) && h->nlmsg_type == NLMSG_ERROR)
                    result = -reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(h))->error;
            } else {
                result = ETIMEDOUT;
            }
        }
        ::close(fd);
        return result;
    }

private:
    void append(const void *p, size_t size)
    {
        _data.append(reinterpret_cast<const char *>(p), qsizetype(size));
        while (_data.size() % 4)
            _data.append('\0');
    }
    QByteArray _data;
};

Nlmsg localRoute(quint16 type, quint16 flags, int table)
{
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_table = RT_TABLE_UNSPEC;
    rt.rtm_protocol = RTPROT_BOOT;
    rt.rtm_scope = type == RTM_NEWROUTE ? RT_SCOPE_HOST : RT_SCOPE_NOWHERE;
    rt.rtm_type = RTN_LOCAL;
    Nlmsg m(type, flags, &rt, sizeof rt);
    m.attr(RTA_TABLE, quint32(table));
    m.attr(RTA_OIF, if_nametoindex("lo"));
    return m;
}

Nlmsg markRule(quint16 type, quint16 flags, int priority, quint32 mark, int table)
{
    fib_rule_hdr rule{};
    rule.family = AF_INET;
    rule.table = RT_TABLE_UNSPEC;
    rule.action = FR_ACT_TO_TBL;
    Nlmsg m(type, flags, &rule, sizeof rule);
    m.attr(FRA_PRIORITY, quint32(priority));
    m.attr(FRA_FWMARK, mark);
    m.attr(FRA_FWMASK, 0xffffffffu);
    m.attr(FRA_TABLE, quint32(table));
    return m;
}

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

class KernelBackend final : public NetBackend {
public:
    KernelBackend() : _nft(nft_ctx_new(NFT_CTX_DEFAULT))
    {
        if (_nft) {
            nft_ctx_buffer_output(_nft);
            nft_ctx_buffer_error(_nft);
        }
    }
    ~KernelBackend() override
    {
        if (_nft)
            nft_ctx_free(_nft);
    }

    bool nft(const QByteArray &commands, QByteArray *output, QString *error) override
    {
        if (!_nft) {
            *error = QStringLiteral("libnftables could not start");
            return false;
        }
        const int rc = nft_run_cmd_from_buffer(_nft, commands.constData());
        // Reading the buffers also empties them for the next command.
        const QByteArray out = nft_ctx_get_output_buffer(_nft);
        const QByteArray err = nft_ctx_get_error_buffer(_nft);
        if (output)
            *output = out;
        if (rc != 0)
            *error = QString::fromUtf8(err).trimmed().left(400);
        return rc == 0;
    }

    bool replaceLocalRoute(int table, QString *error) override
    {
        const int rc = localRoute(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, table).send();
        if (rc != 0)
            *error = QStringLiteral("route: %1").arg(errnoText(rc));
        return rc == 0;
    }

    bool deleteLocalRoute(int table) override { return localRoute(RTM_DELROUTE, 0, table).send() == 0; }

    bool ensureMarkRule(int priority, quint32 mark, int table, QString *error) override
    {
        const int rc = markRule(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, priority, mark, table).send();
        if (rc != 0 && rc != EEXIST)
            *error = QStringLiteral("rule: %1").arg(errnoText(rc));
        return rc == 0 || rc == EEXIST;
    }

    bool deleteMarkRule(int priority, quint32 mark, int table) override
    {
        return markRule(RTM_DELRULE, 0, priority, mark, table).send() == 0;
    }

private:
    nft_ctx *_nft;
};

// "table X {}" first makes the delete valid whether or not the table exists,
// so a replacement is one transaction with nothing to race.
QString dropTable(const QString &name)
{
    return QStringLiteral("table inet %1 {}\ndelete table inet %1\n").arg(name);
}

} // namespace

std::unique_ptr<NetBackend> kernelBackend()
{
    return std::make_unique<KernelBackend>();
}

CommandRunner processRunner()
{
    return [](const QString &program, const QStringList &args, const QByteArray &input, QByteArray *output) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(findTool(program), args);
        if (!process.waitForStarted(5000))
            return -1;
        if (!input.isEmpty())
            process.write(input);
        process.closeWriteChannel();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(1000);
            return -1;
        }
        if (output)
            *output = process.readAll();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };
}

NetGuard::NetGuard(std::unique_ptr<NetBackend> backend) : _backend(std::move(backend)) {}

bool NetGuard::apply(const GuardPlan &plan, QString *error)
{
    QString input = dropTable(kCaptureTable) + captureRuleset(plan);
    // A new tunnel always decides the kill switch anew: on, it replaces the
    // old one in the same transaction so there is no gap; off, it lifts it.
    input += dropTable(kKillSwitchTable);
    if (plan.killSwitch)
        input += killSwitchRuleset(plan);
    QString detail;
    if (!_backend->nft(input.toUtf8(), nullptr, &detail)) {
        qCWarning(lcGuard).noquote() << "nft refused the rules:" << detail;
        if (error)
            *error = QStringLiteral("the firewall refused the tunnel's rules");
        return false;
    }
    // The capture above only marks packets; the routing is what sends them
    // to the core, and is left in place when it already is.
    if (!_backend->replaceLocalRoute(kRouteTable, &detail)
        || !_backend->ensureMarkRule(kRulePriority, kCaptureMark, kRouteTable, &detail)) {
        qCWarning(lcGuard).noquote() << "cannot set the tunnel's routing:" << detail;
        if (error)
            *error = QStringLiteral("cannot set the tunnel's routing");
        releaseCapture();
        return false;
    }
    qCInfo(lcGuard) << "capture loaded on port" << plan.tproxyPort << "kill switch" << plan.killSwitch
                    << "local network" << plan.allowLan;
    return true;
}

void NetGuard::removeRouting()
{
    // Only the rule with our priority, mark and table is ours; a loop
    // catches duplicates a crashed engine may have left.
    for (int i = 0; i < 16 && _backend->deleteMarkRule(kRulePriority, kCaptureMark, kRouteTable); ++i) {
    }
    _backend->deleteLocalRoute(kRouteTable);
}

void NetGuard::releaseCapture()
{
    QString detail;
    if (!_backend->nft(dropTable(kCaptureTable).toUtf8(), nullptr, &detail))
        qCWarning(lcGuard).noquote() << "cannot remove the capture:" << detail;
    removeRouting();
}

void NetGuard::releaseAll()
{
    QString detail;
    if (!_backend->nft((dropTable(kCaptureTable) + dropTable(kKillSwitchTable)).toUtf8(), nullptr, &detail))
        qCWarning(lcGuard).noquote() << "cannot remove the rules:" << detail;
    removeRouting();
}

bool NetGuard::setExcludedScopes(const QStringList &scopes, bool capture, bool killSwitch)
{
    QString input;
    for (const auto &[table, loaded] : {std::pair{kCaptureTable, capture}, std::pair{kKillSwitchTable, killSwitch}}) {
        if (!loaded)
            continue;
        input += QStringLiteral("flush set inet %1 excluded\n").arg(table);
        if (const QStringList e = quotedScopes(scopes); !e.isEmpty())
            input += QStringLiteral("add element inet %1 excluded { %2 }\n").arg(table, e.join(QStringLiteral(", ")));
    }
    if (input.isEmpty())
        return true;
    QString detail;
    if (!_backend->nft(input.toUtf8(), nullptr, &detail)) {
        qCInfo(lcGuard).noquote() << "cannot load the excluded applications:" << detail;
        return false;
    }
    return true;
}

bool NetGuard::killSwitchActive() const
{
    return killSwitchOwner().has_value();
}

std::optional<qint64> NetGuard::killSwitchOwner() const
{
    QByteArray output;
    QString detail;
    if (!_backend->nft(QStringLiteral("list table inet %1").arg(kKillSwitchTable).toUtf8(), &output, &detail))
        return std::nullopt;
    static const QRegularExpression owner(QStringLiteral("comment \"owner (-?\\d+)\""));
    const auto m = owner.match(QString::fromUtf8(output));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

} // namespace corvane::engine
