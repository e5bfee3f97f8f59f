/*
 * Turns the provider's server list into grouped rows for QML and carries out the user's choice of
 * a location. Free functions build plain values (groups, tiles, badges), LocationsModel keeps them
 * as one flat list of rows, and LocationsController feeds the model from the registry's providers.
 * A newly loaded list goes through setServers(), which regroups and resets the model; latency and
 * connection changes go through a zero-delay timer to setConnection(), which updates tiles in
 * place. attach() wires the providers once, and opening, refreshing and choosing call it first.
 * While loading has failed, a timer probes name lookup and invalidates the provider once a host
 * resolves.
 */
#include "locations_controller.h"

#include "core/platform/async.h"
#include "core/platform/host_lookup.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"
#include "core/services/servers_provider.h"
#include "core/services/state_controller.h"
#include "core/services/vpn_service.h"
#include "core/storage/preferences.h"

#include <QHash>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

Q_LOGGING_CATEGORY(lcLocations, "corvane.locations")

namespace corvane {

namespace {

// ServerGroup::isMain() compares with the same text, so the two must stay equal, or servers
// without a protocol would move to the reserve section.
const QString kVless = QStringLiteral("vless");

// How long the notice about a missing subscription floats.
constexpr int kNoticeMs = 3000;

} // namespace

// ---- grouping -----------------------------------------------------------------------------------------

QString protocolOf(const Server &server) { return server.protocol.isEmpty() ? kVless : server.protocol; }

// "DE" with no protocol and icon key "a" gives "DE_vless_a", the same key as a server that names
// "vless" itself. Case counts: "DE" and "de" form two groups although both tiles show the flag
// code "de".
QString groupKey(const Server &server)
{
    return server.countryCode + QLatin1Char('_') + protocolOf(server) + QLatin1Char('_') + server.iconKey;
}

// One pass collects the groups in order of first appearance, a second deals them out to the
// sections. Vless groups DE, a video group and FR plus a hysteria2 group NL give main = video, DE,
// FR and reserve = NL.
GroupedServers groupServers(const QList<Server> &servers)
{
    QList<ServerGroup> groups;
    // Holds positions, not pointers, because appending to groups may move its elements.
    QHash<QString, qsizetype> indexOf;
    indexOf.reserve(servers.size());
    for (const Server &s : servers) {
        const QString key = groupKey(s);
        const auto it = indexOf.constFind(key);
        if (it != indexOf.cend()) {
            groups[*it].servers.append(s);
            continue;
        }
        // Read before the append below, so size() is the index the new group is about to get.
        indexOf.insert(key, groups.size());
        // A group starts with one server and never loses any, so first() is valid on every group
        // made here.
        groups.append(ServerGroup{key, {s}});
    }

    GroupedServers out;
    QList<ServerGroup> others;
    // Each group is inspected before it is moved from; groups is not read again afterwards.
    for (ServerGroup &g : groups) {
        if (!g.isMain())
            out.reserve.append(std::move(g));
        else if (g.first().isYouTube())
            out.main.append(std::move(g));
        else
            others.append(std::move(g));
    }
    out.main.append(std::move(others));
    return out;
}

// ---- one row ------------------------------------------------------------------------------------------

LatencyTone latencyTone(int ms)
{
    if (ms < 100)
        return LatencyTone::Good;
    if (ms < 250)
        return LatencyTone::Fair;
    return LatencyTone::Poor;
}

// The order of the checks decides which state wins when several hold.
Badge ServerTile::badge() const
{
    // The check mark already tells the state of this row, so nothing stands beside it.
    if (selected && connected)
        return {};
    // While the tunnel is up, the remaining rows read as online and their latency is hidden.
    if (reserveProtocol || connected)
        return {BadgeKind::Online, QStringLiteral("онлайн")};
    // Has to come before the latency check: a server still being measured has no latency either
    // and would show "--".
    if (measuring)
        return {BadgeKind::Measuring, {}};
    // Also where the automatic entry ends up while disconnected, as it never gets a latency.
    if (!latency)
        return {BadgeKind::NoLatency, QStringLiteral("--")};
    return {BadgeKind::Latency, QString::number(*latency) + QStringLiteral(" ms"), latencyTone(*latency)};
}

namespace {

// Gives an empty value both for an id that is absent and for one stored without an answer; callers
// that must tell the two apart ask contains().
std::optional<int> latencyOf(const LatencyMap &latencies, const QString &id)
{
    const auto it = latencies.constFind(id);
    return it == latencies.cend() ? std::nullopt : *it;
}

} // namespace

// The strict comparison keeps the earlier of equals: latencies of none, 80, 45 and 45 give index 2
// with 45. The index stays 0 when nothing answered, so it can be used on any group that has a
// server.
BestServer bestInGroup(const ServerGroup &group, const LatencyMap &latencies)
{
    BestServer best;
    for (int i = 0; i < group.servers.size(); ++i) {
        const std::optional<int> ms = latencyOf(latencies, group.servers.at(i).id);
        if (ms && (!best.latency || *ms < *best.latency))
            best = {i, ms};
    }
    return best;
}

ServerTile buildGroupTile(const ServerGroup &group, const TileContext &context, bool expanded)
{
    const Server &first = group.first();
    ServerTile t;
    t.flagCode = first.countryCode.toLower();
    t.title = group.isYouTube() ? first.name : first.country;
    // A single server shows its city instead of a count.
    t.subtitle = group.servers.size() > 1 ? QString::number(group.servers.size()) + QStringLiteral(" сервера")
                                          : first.city;
    bool anyKey = false;
    for (const Server &s : group.servers) {
        // Without the check for an empty id, a server whose own id is empty would count as
        // selected while no server is connected.
        t.selected = t.selected || (!context.connectedServerId.isEmpty() && s.id == context.connectedServerId);
        // Asks for the key, not the value: a server that was measured and did not answer counts as
        // measured too.
        anyKey = anyKey || context.latencies.contains(s.id);
    }
    t.latency = bestInGroup(group, context.latencies).latency;
    // One entry in the group is enough to end the measuring state, so a group whose first result
    // is "no answer" shows "--" until a sibling reports a number.
    t.measuring = !anyKey && !group.isHysteria2();
    t.reserveProtocol = group.isHysteria2();
    t.connected = context.connected;
    t.youtube = group.isYouTube();
    t.expandable = true;
    t.expanded = expanded;
    return t;
}

// The index must lie within the group; it is not checked here.
ServerTile buildServerTile(const ServerGroup &group, int index, const TileContext &context)
{
    const Server &s = group.servers.at(index);
    ServerTile t;
    t.flagCode = s.countryCode.toLower();
    // Numbers start at 1 and follow the position in the group: index 1 in a group of three for
    // Germany reads "Germany #2". A group's only server goes without a number.
    if (s.isYouTube())
        t.title = s.name;
    else if (group.servers.size() > 1)
        t.title = s.country + QStringLiteral(" #") + QString::number(index + 1);
    else
        t.title = s.country;
    t.subtitle = s.city;
    // Can be true before the tunnel is up; badge() looks at selected and connected together.
    t.selected = !context.connectedServerId.isEmpty() && s.id == context.connectedServerId;
    t.latency = latencyOf(context.latencies, s.id);
    // Only a server never measured is measuring; an empty value means it was
    // measured and did not answer, which shows as "--".
    t.measuring = !context.latencies.contains(s.id) && !group.isHysteria2();
    t.reserveProtocol = group.isHysteria2();
    t.connected = context.connected;
    t.youtube = s.isYouTube();
    return t;
}

ServerTile buildAutoTile(const TileContext &context)
{
    ServerTile t;
    t.title = QStringLiteral("Автовыбор");
    t.subtitle = QStringLiteral("Лучший сервер по пингу");
    // The reverse of the server rows: this entry is selected when the tunnel is up and no
    // connected server is known.
    t.selected = context.connectedServerId.isEmpty() && context.connected;
    t.connected = context.connected;
    return t;
}

QVariantMap tileToVariant(const ServerTile &tile)
{
    // Indexed by the enum values, so the order must follow BadgeKind and LatencyTone, and a new
    // enumerator needs its text here.
    static const char *kinds[] = {"none", "online", "measuring", "dash", "latency"};
    static const char *tones[] = {"good", "fair", "poor"};
    const Badge b = tile.badge();
    return {{QStringLiteral("flagCode"), tile.flagCode},
            {QStringLiteral("title"), tile.title},
            {QStringLiteral("subtitle"), tile.subtitle},
            {QStringLiteral("selected"), tile.selected},
            {QStringLiteral("badgeKind"), QString::fromLatin1(kinds[int(b.kind)])},
            {QStringLiteral("badgeText"), b.text},
            {QStringLiteral("badgeTone"), QString::fromLatin1(tones[int(b.tone)])},
            {QStringLiteral("youtube"), tile.youtube},
            {QStringLiteral("expandable"), tile.expandable},
            {QStringLiteral("expanded"), tile.expanded}};
}

// ---- the list model -----------------------------------------------------------------------------------

LocationsModel::LocationsModel(QObject *parent) : QAbstractListModel(parent) {}

// The list is flat: a valid parent is a row, and rows have no children.
int LocationsModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

// The tile roles bear the same names as the keys in tileToVariant(); renaming one means renaming
// the other.
QHash<int, QByteArray> LocationsModel::roleNames() const
{
    return {{KindRole, "kind"},
            {KeyRole, "groupKey"},
            {FlagCodeRole, "flagCode"},
            {TitleRole, "title"},
            {SubtitleRole, "subtitle"},
            {SelectedRole, "selected"},
            {BadgeKindRole, "badgeKind"},
            {BadgeTextRole, "badgeText"},
            {BadgeToneRole, "badgeTone"},
            {YoutubeRole, "youtube"},
            {ExpandableRole, "expandable"},
            {ExpandedRole, "expanded"},
            {ServerIdRole, "serverId"}};
}

// Answers in three steps: roles that depend on the row's kind, plain tile fields, and last the
// badge roles, the only ones that need the variant map.
QVariant LocationsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case KindRole:
        return row.kind == Heading ? QStringLiteral("heading") : row.kind == Group ? QStringLiteral("group")
                                                                                    : QStringLiteral("server");
    case KeyRole:
        // The heading has group -1, which must not reach at().
        return row.group >= 0 ? m_groups.at(row.group).key : QString();
    case ServerIdRole:
        return row.kind == ServerRow ? m_groups.at(row.group).servers.at(row.server).id : QString();
    case TitleRole:
        return row.kind == Heading ? kReserveHeading : row.tile.title;
    default:
        break;
    }
    // The heading's tile is a default one; stopping here keeps its false and empty fields from
    // passing as real values.
    if (row.kind == Heading)
        return {};
    const ServerTile &t = row.tile;
    switch (role) {
    case FlagCodeRole:
        return t.flagCode;
    case SubtitleRole:
        return t.subtitle;
    case SelectedRole:
        return t.selected;
    case YoutubeRole:
        return t.youtube;
    case ExpandableRole:
        return t.expandable;
    case ExpandedRole:
        return t.expanded;
    default:
        break;
    }
    const QVariantMap v = tileToVariant(t);
    switch (role) {
    case BadgeKindRole:
        return v.value(QStringLiteral("badgeKind"));
    case BadgeTextRole:
        return v.value(QStringLiteral("badgeText"));
    case BadgeToneRole:
        return v.value(QStringLiteral("badgeTone"));
    default:
        return {};
    }
}

// Works from the stored latencies and connection, so those must be up to date before the call. The
// heading yields a default tile, equal to the one it holds, and so is never announced as changed.
ServerTile LocationsModel::tileFor(const Row &row) const
{
    if (row.kind == Heading)
        return {};
    const TileContext context{m_latencies, m_connectedId, m_connected};
    const ServerGroup &group = m_groups.at(row.group);
    if (row.kind == Group)
        return buildGroupTile(group, context, m_expanded.contains(group.key));
    return buildServerTile(group, row.server, context);
}

// The group row comes first, then one row per server if the key is in the expanded set: a group of
// three gives one row or four.
QList<LocationsModel::Row> LocationsModel::rowsOfGroup(int group) const
{
    QList<Row> rows;
    Row head{Group, group, -1, {}};
    head.tile = tileFor(head);
    rows.append(head);
    if (m_expanded.contains(m_groups.at(group).key)) {
        for (int i = 0; i < m_groups.at(group).servers.size(); ++i) {
            Row r{ServerRow, group, i, {}};
            r.tile = tileFor(r);
            rows.append(r);
        }
    }
    return rows;
}

// Replaces all rows without telling views, so it has to run inside a model reset.
void LocationsModel::rebuildRows()
{
    m_rows.clear();
    for (int g = 0; g < m_groups.size(); ++g) {
        // Puts the heading before the first reserve group. Without reserve groups g never reaches
        // m_mainCount and no heading appears; with reserve groups only, it is row 0.
        if (g == m_mainCount)
            m_rows.append(Row{Heading, -1, -1, {}});
        m_rows.append(rowsOfGroup(g));
    }
}

// The expanded set is left alone, so a group that vanishes and comes back in a later list is still
// expanded.
void LocationsModel::setServers(const QList<Server> &servers)
{
    GroupedServers grouped = groupServers(servers);
    const int before = int(m_rows.size());
    beginResetModel();
    // Taken before the move below empties grouped.main.
    m_mainCount = int(grouped.main.size());
    m_groups = std::move(grouped.main);
    m_groups.append(std::move(grouped.reserve));
    rebuildRows();
    endResetModel();
    if (before != m_rows.size())
        emit countChanged();
}

void LocationsModel::setConnection(const LatencyMap &latencies, const QString &connectedServerId, bool connected)
{
    // Stored ahead of the loop because tileFor() reads these three fields; serverAt() later picks
    // a group's best server from the same latencies.
    m_latencies = latencies;
    m_connectedId = connectedServerId;
    m_connected = connected;
    int first = -1;
    int last = -1;
    for (int i = 0; i < m_rows.size(); ++i) {
        Row &row = m_rows[i];
        ServerTile next = tileFor(row);
        if (next == row.tile)
            continue;
        // Written before any announcement, so a view that reads back at once gets the new tile.
        row.tile = std::move(next);
        // One announcement per run of changed rows.
        if (first >= 0 && i != last + 1) {
            // If rows 1, 2 and 5 changed, reaching 5 announces 1 to 2 here, and the emit after the
            // loop announces 5 alone.
            emit dataChanged(index(first), index(last));
            first = -1;
        }
        if (first < 0)
            first = i;
        last = i;
    }
    if (first >= 0)
        emit dataChanged(index(first), index(last));
}

void LocationsModel::toggleExpanded(int row)
{
    if (row < 0 || row >= m_rows.size() || m_rows.at(row).kind != Group)
        return;
    const int group = m_rows.at(row).group;
    const QString key = m_groups.at(group).key;
    // One child row per server. A group has at least one, so the ranges below are never empty.
    const int size = int(m_groups.at(group).servers.size());
    if (m_expanded.contains(key)) {
        m_expanded.remove(key);
        // Collapsing a group of three at row 2 removes rows 3 to 5.
        beginRemoveRows(QModelIndex(), row + 1, row + size);
        m_rows.remove(row + 1, size);
        endRemoveRows();
    } else {
        // Must precede rowsOfGroup(), which adds server rows only for keys in the expanded set.
        m_expanded.insert(key);
        const QList<Row> rows = rowsOfGroup(group);
        beginInsertRows(QModelIndex(), row + 1, row + size);
        // Entry 0 is the group row, already in the list, so copying starts at 1.
        for (int i = 1; i < rows.size(); ++i)
            m_rows.insert(row + i, rows.at(i));
        endInsertRows();
    }
    // Recomputed after the set has changed, so that the tile's expanded flag, which isExpanded()
    // reads, follows it.
    m_rows[row].tile = tileFor(m_rows.at(row));
    emit dataChanged(index(row), index(row));
    emit countChanged();
}

std::optional<Server> LocationsModel::serverAt(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return std::nullopt;
    const Row &r = m_rows.at(row);
    if (r.kind == Heading)
        return std::nullopt;
    const ServerGroup &group = m_groups.at(r.group);
    if (r.kind == ServerRow)
        return group.servers.at(r.server);
    // With no latency known this is the group's first server.
    return group.servers.at(bestInGroup(group, m_latencies).index);
}

int LocationsModel::rowOfGroup(const QString &key) const
{
    // The kind is tested first: server rows carry the same group index as their group row, and the
    // heading's index is -1.
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_rows.at(i).kind == Group && m_groups.at(m_rows.at(i).group).key == key)
            return i;
    return -1;
}

// Walks up until a row that is no server row; server rows directly follow their group row, so that
// is their own group. A row out of range comes back unchanged.
int LocationsModel::groupRowOf(int row) const
{
    while (row > 0 && row < m_rows.size() && m_rows.at(row).kind == ServerRow)
        --row;
    return row;
}

// ---- the screen ---------------------------------------------------------------------------------------

LocationsController::LocationsController(QObject *parent)
    : QObject(parent), m_model(new LocationsModel(this)), m_tileRefresh(new QTimer(this))
{
    // Latencies arrive one server at a time; the rows follow once per turn
    // of the event loop, not once per value.
    m_tileRefresh->setSingleShot(true);
    m_tileRefresh->setInterval(0);
    connect(m_tileRefresh, &QTimer::timeout, this, &LocationsController::refreshTiles);
}

LocationsController::~LocationsController() = default;

void LocationsController::setWatchTimings(std::chrono::milliseconds interval, std::chrono::milliseconds lookupLimit)
{
    m_watchInterval = interval;
    m_lookupLimit = lookupLimit;
    // Only the period has to be handed to a running timer; the lookup limit is read afresh at each
    // tick.
    if (m_watcher)
        m_watcher->setInterval(interval);
}

void LocationsController::componentComplete()
{
    // A registry set beforehand takes precedence over the engine's.
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
    if (!m_registry)
        return;
    attach();
    // With this object as context, the call is dropped if the screen is destroyed first.
    QTimer::singleShot(0, this, &LocationsController::_onOpened);
}

void LocationsController::attach()
{
    // Connecting a second time would run every handler twice per signal. Without a registry
    // nothing is marked, so a later call can still attach.
    if (m_attached || !m_registry)
        return;
    m_attached = true;
    ServersProvider *servers = m_registry->serversProvider();
    connect(servers, &ServersProvider::changed, this, &LocationsController::onServersChanged);
    connect(m_registry->pingProvider(), &PingNotifier::changed, this, &LocationsController::scheduleTileRefresh);
    connect(m_registry->vpnProvider(), &VpnNotifier::changed, this, &LocationsController::scheduleTileRefresh);
    // Set before onServersChanged() runs, so that a list already held is not seen as new there,
    // grouped twice and measured; _onOpened() does the measuring.
    m_loaded = servers->phase() == ServersProvider::Phase::Loaded;
    if (m_loaded)
        m_model->setServers(servers->servers());
    onServersChanged();
    refreshTiles();
}

void LocationsController::_onOpened()
{
    attach();
    if (!m_registry)
        return;
    ServersProvider *servers = m_registry->serversProvider();
    servers->ensureLoaded();
    // A list that is still loading is measured by onServersChanged() once it arrives.
    if (servers->phase() == ServersProvider::Phase::Loaded && !servers->servers().isEmpty())
        m_registry->pingProvider()->measure(servers->servers());
    // Started whatever the phase; its first tick stops it again unless loading has failed.
    _startNetworkWatcher();
}

void LocationsController::onServersChanged()
{
    ServersProvider *servers = m_registry->serversProvider();
    const ServersProvider::Phase phase = servers->phase();
    const bool loaded = phase == ServersProvider::Phase::Loaded;
    // Acts on the step into Loaded only; further signals in that phase neither regroup nor measure
    // again.
    if (loaded && !m_loaded) {
        // A new value: group once, and measure it.
        m_model->setServers(servers->servers());
        refreshTiles();
        if (!servers->servers().isEmpty())
            m_registry->pingProvider()->measure(servers->servers());
    }
    m_loaded = loaded;

    // Any phase other than Loaded and Failed shows as "loading".
    const QString next = loaded ? QStringLiteral("list")
                                : phase == ServersProvider::Phase::Failed ? QStringLiteral("offline")
                                                                         : QStringLiteral("loading");
    if (next != m_view) {
        m_view = next;
        emit viewChanged();
    }
    // The offline view always has a watcher: one that stopped while a reload
    // was still under way would otherwise leave the screen waiting for a tap.
    if (phase == ServersProvider::Phase::Failed && !watcherActive())
        _startNetworkWatcher();
}

void LocationsController::scheduleTileRefresh()
{
    // A run already pending covers this change too, because refreshTiles() reads the providers'
    // state when it fires.
    if (!m_tileRefresh->isActive())
        m_tileRefresh->start();
}

void LocationsController::refreshTiles()
{
    if (!m_registry)
        return;
    // A direct call makes a pending run needless.
    m_tileRefresh->stop();
    const VpnNotifier *vpn = m_registry->vpnProvider();
    // An empty id stands for "no connected server"; the tile builders rely on that.
    const QString connectedId = vpn->state().connectedServer() ? vpn->state().connectedServer()->id : QString();
    const bool connected = vpn->state().status() == VpnStatus::Connected;
    const LatencyMap &latencies = m_registry->pingProvider()->state();
    m_model->setConnection(latencies, connectedId, connected);
    const ServerTile autoTile = buildAutoTile({latencies, connectedId, connected});
    if (!(autoTile == m_autoTile)) {
        m_autoTile = autoTile;
        emit autoTileChanged();
    }
}

QVariantMap LocationsController::autoTile() const { return tileToVariant(m_autoTile); }

// ---- refresh and the network watcher ------------------------------------------------------------------

void LocationsController::_refresh(bool fromTitleBar)
{
    attach();
    if (!m_registry)
        return;
    ServersProvider *servers = m_registry->serversProvider();
    // Taken before invalidate(), so the measurement below uses the list held until now.
    const QList<Server> before = servers->servers();
    servers->invalidate();
    _startNetworkWatcher();
    if (fromTitleBar && !before.isEmpty())
        m_registry->pingProvider()->measure(before);
}

bool LocationsController::watcherActive() const { return m_watcher && m_watcher->isActive(); }

void LocationsController::stopWatcher()
{
    if (!m_watcher)
        return;
    m_watcher->stop();
    // Until its deferred deletion the old timer is still a child; without a name it can't be
    // mistaken for the new "networkWatcher".
    m_watcher->setObjectName(QString());
    // Not deleted directly, since watcherTick() may get here from this timer's own timeout signal.
    m_watcher->deleteLater();
    // Cleared before the signal, so that watcherActive() already reads false in its handlers.
    m_watcher = nullptr;
    emit watcherActiveChanged();
}

// The first lookup comes one full period after the start, 3000 ms by default, and a restart begins
// that wait anew.
void LocationsController::_startNetworkWatcher()
{
    stopWatcher();
    m_watcher = new QTimer(this);
    m_watcher->setObjectName(QStringLiteral("networkWatcher"));
    m_watcher->setInterval(m_watchInterval);
    connect(m_watcher, &QTimer::timeout, this, [this] { fireAndForget(watcherTick()); });
    m_watcher->start();
    emit watcherActiveChanged();
}

QCoro::Task<> LocationsController::watcherTick()
{
    // The screen may be destroyed while the lookup is awaited; this pointer then turns null.
    QPointer<LocationsController> self(this);
    // Nothing to watch for unless loading has failed: the watcher ends itself at the first such
    // tick.
    if (!m_registry || m_registry->serversProvider()->phase() != ServersProvider::Phase::Failed) {
        stopWatcher();
        co_return;
    }
    // A lookup that outlasts the period is not started twice.
    if (m_lookupRunning)
        co_return;
    m_lookupRunning = true;
    bool online = false;
    try {
        // The setting may carry a port ("host:port"); only the name is looked up.
        const QString host = VpnNotifier::probeTarget(m_registry->settings().probeHost).first;
        online = co_await m_registry->hostLookup()->resolves(host, m_lookupLimit);
    } catch (...) {
        // No answer is the same as no network here.
    }
    // Must stay the first step after the wait, before any member is touched.
    if (!self)
        co_return;
    // Reached after a failed lookup as well; were the flag left set, no later tick would look up
    // again.
    m_lookupRunning = false;
    // The phase is asked again because a reload may have begun during the lookup. The watcher
    // keeps running, and its next tick decides whether to stop or retry.
    if (online && m_registry && m_registry->serversProvider()->phase() == ServersProvider::Phase::Failed)
        m_registry->serversProvider()->invalidate();
}

// ---- choosing an entry --------------------------------------------------------------------------------

bool LocationsController::hasActiveSubscription() const
{
    // Expects a registry; the callers of _choose() check for it. No subscription at all counts as
    // an inactive one.
    const auto &subscription = m_registry->authProvider()->state().subscription();
    return subscription && subscription->isActive;
}

void LocationsController::chooseAuto()
{
    attach();
    if (m_registry)
        _choose(std::nullopt);
}

void LocationsController::chooseRow(int row)
{
    attach();
    if (!m_registry)
        return;
    // The heading or a row out of range gives no server. That must not be passed on, because
    // _choose() takes an empty value as the automatic choice.
    const std::optional<Server> server = m_model->serverAt(row);
    if (server)
        _choose(server);
}

void LocationsController::_choose(const std::optional<Server> &server)
{
    if (!hasActiveSubscription()) {
        emit noticeRequested(kNoSubscriptionNotice);
        emit navigateRequested(QStringLiteral("/settings"));
        return;
    }
    PreferencesStore *preferences = m_registry->preferences();
    const bool automatic = !server.has_value();
    // Each write has its own try block: a failed one is logged and stops neither the other nor the
    // connection.
    try {
        preferences->setBool(prefs::autoMode, automatic);
    } catch (const std::exception &e) {
        qCWarning(lcLocations) << "cannot store the automatic mode:" << e.what();
    }
    // Set even if storing failed, so the running app follows the choice.
    m_registry->autoModeProvider()->setValue(automatic);
    try {
        if (automatic)
            preferences->remove(prefs::preferredServerId);
        else
            preferences->setString(prefs::preferredServerId, server->id);
    } catch (const std::exception &e) {
        qCWarning(lcLocations) << "cannot store the chosen server:" << e.what();
    }
    // In automatic mode the options carry no server.
    fireAndForget(m_registry->vpnProvider()->connect(VpnConnectOptions{server}));
    emit navigateRequested(QStringLiteral("/"));
}

void LocationsController::showFloatingNotice(QQuickItem *anchor, const QString &text)
{
    QQmlEngine *engine = qmlEngine(this);
    // An anchor that is null or not in a window means there is nowhere to float the notice.
    QQuickWindow *window = anchor ? anchor->window() : nullptr;
    if (!engine || !window)
        return;
    // Made in the engine's root context and parented to the window, so it
    // outlives this screen (the choice goes on to another one).
    // One notice at a time: a newer one replaces it.
    const auto shown = window->contentItem()->findChildren<QQuickItem *>(QStringLiteral("floatingNotice"),
                                                                        Qt::FindDirectChildrenOnly);
    // The search goes by object name, which is not set here, so the root item in the QML file has
    // to carry it.
    for (QQuickItem *old : shown)
        old->deleteLater();
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/Corvane/features/locations/locations_notice.qml")));
    QObject *object = component.createWithInitialProperties({{QStringLiteral("text"), text}}, engine->rootContext());
    auto *item = qobject_cast<QQuickItem *>(object);
    // Covers both a component that failed to load and a root object that is no visual item;
    // deleting null does nothing.
    if (!item) {
        qCWarning(lcLocations) << "notice:" << component.errorString();
        delete object;
        return;
    }
    // Keeps the QML engine's garbage collector from taking the item; the window's content item or
    // the timer below deletes it.
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    // The object parent ties the item's lifetime to the window and makes findChildren() see it;
    // the visual parent puts it on screen. Both are needed.
    item->setParent(window->contentItem());
    item->setParentItem(window->contentItem());
    // The item is the context, so the timer lapses if a newer notice or the closing window has
    // deleted it already.
    QTimer::singleShot(kNoticeMs, item, &QObject::deleteLater);
}

} // namespace corvane
