#include "net_guard.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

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

// The sets both tables use: endpoints of the server and the local network.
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

QString dhcpRule(const GuardPlan &plan, const QString &verdict)
{
    return plan.allowLan ? QStringLiteral("    udp dport { 67, 68, 546, 547 } %1\n").arg(verdict) : QString();
}

QString findTool(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(
        name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    return found.isEmpty() ? name : found;
}

} // namespace

QString captureRuleset(const GuardPlan &plan)
{
    const QString m1 = QString::number(kCaptureMark);
    const QString m255 = QString::number(kCoreMark);
    QString r;
    r += QStringLiteral("table inet %1 {\n").arg(NetGuard::kCaptureTable);
    r += commonSets(plan);
    // Sends everything that is not the core's own, loopback, the server or
    // the local network to the transparent inbound. DNS is captured even
    // towards the local network, so a router's resolver cannot see names.
    r += QStringLiteral("  chain output {\n"
                        "    type route hook output priority mangle; policy accept;\n"
                        "    meta mark %2 return\n"
                        // The core's answers from the transparent inbound go to
                        // local sockets; captured again they would loop.
                        "    fib daddr type local return\n"
                        "    meta l4proto { tcp, udp } th dport 53 ip daddr != 127.0.0.0/8 meta mark set %1 return\n"
                        "    ip daddr 127.0.0.0/8 return\n"
                        "    ip daddr . th dport @servers4 return\n"
                        "    ip daddr @lan4 return\n")
             .arg(m1, m255);
    r += dhcpRule(plan, QStringLiteral("return"));
    r += QStringLiteral("    meta nfproto ipv4 meta l4proto { tcp, udp } meta mark set %1\n"
                        "  }\n").arg(m1);
    // A captured connection with no core to take it is refused at once
    // instead of hanging until the application gives up.
    r += QStringLiteral("  chain prerouting {\n"
                        "    type filter hook prerouting priority mangle; policy accept;\n"
                        "    meta mark %1 meta l4proto { tcp, udp } tproxy ip to 127.0.0.1:%2 accept\n"
                        "    meta mark %1 fib daddr type != local meta l4proto tcp reject with tcp reset\n"
                        "    meta mark %1 fib daddr type != local meta l4proto udp reject\n"
                        "  }\n").arg(m1).arg(plan.tproxyPort);
    // IPv6 is not carried: outside loopback, the server and the local
    // network it is refused, and so is DNS that escaped the capture.
    r += QStringLiteral("  chain guard {\n"
                        "    type filter hook output priority filter; policy accept;\n"
                        "    oif \"lo\" accept\n"
                        "    meta mark { %1, %2 } accept\n"
                        "    ip daddr 127.0.0.0/8 accept\n"
                        "    ip6 daddr ::1 accept\n"
                        "    meta l4proto { tcp, udp } th dport 53 jump refuse\n"
                        "    ip6 daddr . th dport @servers6 accept\n"
                        "    ip6 daddr @lan6 accept\n")
             .arg(m1, m255);
    r += dhcpRule(plan, QStringLiteral("accept"));
    r += QStringLiteral("    meta nfproto ipv6 jump refuse\n"
                        "  }\n"
                        "  chain refuse {\n"
                        "    meta l4proto tcp reject with tcp reset\n"
                        "    reject with icmpx type admin-prohibited\n"
                        "  }\n"
                        "}\n");
    return r;
}

QString killSwitchRuleset(const GuardPlan &plan)
{
    const QString m1 = QString::number(kCaptureMark);
    const QString m255 = QString::number(kCoreMark);
    QString r;
    r += QStringLiteral("table inet %1 {\n").arg(NetGuard::kKillSwitchTable);
    r += QStringLiteral("  comment \"owner %1\"\n").arg(plan.ownerUid);
    r += commonSets(plan);
    // The output hook still names the original device for re-routed
    // packets, so captured traffic is let through by its mark.
    const QString allowed = QStringLiteral(
                                "    oif \"lo\" accept\n"
                                "    ip daddr 127.0.0.0/8 accept\n"
                                "    ip6 daddr ::1 accept\n"
                                "    meta mark { %1, %2 } accept\n"
                                "    ip daddr . th dport @servers4 accept\n"
                                "    ip6 daddr . th dport @servers6 accept\n"
                                "    meta l4proto { tcp, udp } th dport 53 jump refuse\n"
                                "    ip daddr @lan4 accept\n"
                                "    ip6 daddr @lan6 accept\n")
                                .arg(m1, m255)
        + dhcpRule(plan, QStringLiteral("accept"));
    r += QStringLiteral("  chain output {\n"
                        "    type filter hook output priority filter; policy drop;\n");
    r += allowed;
    r += QStringLiteral("    jump refuse\n"
                        "  }\n");
    r += QStringLiteral("  chain postrouting {\n"
                        "    type filter hook postrouting priority filter; policy drop;\n"
                        "    oif \"lo\" accept\n"
                        "    meta mark %1 accept\n"
                        "    ip daddr . th dport @servers4 accept\n"
                        "    ip6 daddr . th dport @servers6 accept\n"
                        "    ip daddr @lan4 accept\n"
                        "    ip6 daddr @lan6 accept\n").arg(m255);
    r += dhcpRule(plan, QStringLiteral("accept"));
    r += QStringLiteral("  }\n"
                        "  chain refuse {\n"
                        "    meta l4proto tcp reject with tcp reset\n"
                        "    reject with icmpx type admin-prohibited\n"
                        "  }\n"
                        "}\n");
    return r;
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

NetGuard::NetGuard(CommandRunner runner) : _run(std::move(runner)) {}

bool NetGuard::nft(const QString &input, QString *error) const
{
    QByteArray output;
    const int code = _run(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")}, input.toUtf8(), &output);
    if (code == 0)
        return true;
    if (error) {
        *error = code < 0 ? QStringLiteral("cannot run nft")
                          : QStringLiteral("nft refused the rules: %1").arg(QString::fromUtf8(output).trimmed().left(400));
    }
    return false;
}

bool NetGuard::ip(const QStringList &args, QString *error) const
{
    QByteArray output;
    const int code = _run(QStringLiteral("ip"), args, {}, &output);
    if (code != 0 && error) {
        *error = QStringLiteral("ip %1: %2").arg(args.join(u' '), QString::fromUtf8(output).trimmed().left(200));
    }
    return code == 0;
}

// "table X {}" first makes the delete valid whether or not the table exists,
// so a replacement is one transaction with nothing to race.
static QString dropTable(const QString &name)
{
    return QStringLiteral("table inet %1 {}\ndelete table inet %1\n").arg(name);
}

bool NetGuard::apply(const GuardPlan &plan, QString *error)
{
    QString input = dropTable(kCaptureTable) + captureRuleset(plan);
    // A new tunnel always decides the kill switch anew: on, it replaces the
    // old one in the same transaction so there is no gap; off, it lifts it.
    input += dropTable(kKillSwitchTable);
    if (plan.killSwitch)
        input += killSwitchRuleset(plan);
    if (!nft(input, error))
        return false;

    removeRouting();
    const QString table = QString::number(kRouteTable);
    const QString pref = QString::number(kRulePriority);
    QString routeError;
    if (!ip({QStringLiteral("route"), QStringLiteral("replace"), QStringLiteral("local"), QStringLiteral("0.0.0.0/0"),
             QStringLiteral("dev"), QStringLiteral("lo"), QStringLiteral("table"), table}, &routeError)
        || !ip({QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("pref"), pref, QStringLiteral("fwmark"),
                QString::number(kCaptureMark), QStringLiteral("lookup"), table}, &routeError)) {
        if (error)
            *error = routeError;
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
    for (int i = 0; i < 16; ++i) {
        if (!ip({QStringLiteral("rule"), QStringLiteral("del"), QStringLiteral("pref"), QString::number(kRulePriority),
                 QStringLiteral("fwmark"), QString::number(kCaptureMark), QStringLiteral("lookup"),
                 QString::number(kRouteTable)}))
            break;
    }
    ip({QStringLiteral("route"), QStringLiteral("del"), QStringLiteral("local"), QStringLiteral("0.0.0.0/0"),
        QStringLiteral("dev"), QStringLiteral("lo"), QStringLiteral("table"), QString::number(kRouteTable)});
}

void NetGuard::releaseCapture()
{
    QString error;
    if (!nft(dropTable(kCaptureTable), &error))
        qCWarning(lcGuard).noquote() << "cannot remove the capture:" << error;
    removeRouting();
}

void NetGuard::releaseAll()
{
    QString error;
    if (!nft(dropTable(kCaptureTable) + dropTable(kKillSwitchTable), &error))
        qCWarning(lcGuard).noquote() << "cannot remove the rules:" << error;
    removeRouting();
}

bool NetGuard::killSwitchActive() const
{
    return killSwitchOwner().has_value();
}

std::optional<qint64> NetGuard::killSwitchOwner() const
{
    QByteArray output;
    if (_run(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"), kKillSwitchTable},
             {}, &output) != 0)
        return std::nullopt;
    static const QRegularExpression owner(QStringLiteral("comment \"owner (-?\\d+)\""));
    const auto m = owner.match(QString::fromUtf8(output));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

} // namespace corvane::engine
