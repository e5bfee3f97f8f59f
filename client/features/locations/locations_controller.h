#pragma once

#include "core/models/models.h"
#include "core/services/ping_service.h"
#include "core/services/registry.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <optional>


class QTimer;

namespace corvane {

// ---- grouping -----------------------------------------------------------------------------------------

// Country code, protocol ("vless" when the server has none) and icon key,
// joined by "_": servers with the same key form one location.
QString groupKey(const Server &server);
// The protocol a server counts with: "vless" when it names none.
QString protocolOf(const Server &server);

// Servers sharing a group key; protocol, icon key and country are those of
// the first server.
struct ServerGroup {
    QString key;
    QList<Server> servers;

    const Server &first() const { return servers.constFirst(); }
    QString protocol() const { return protocolOf(first()); }
    bool isYouTube() const { return first().isYouTube(); }
    bool isHysteria2() const { return first().isHysteria2(); }
    bool isMain() const { return protocol() == QLatin1String("vless"); }
};

// The two sections of the list. Main: the "vless" groups, video groups first,
// then the others, each part in the order of its first server. Reserve: every
// other protocol, in group order.
struct GroupedServers {
    QList<ServerGroup> main;
    QList<ServerGroup> reserve;
};

GroupedServers groupServers(const QList<Server> &servers);

// ---- one row ------------------------------------------------------------------------------------------

enum class BadgeKind { None, Online, Measuring, NoLatency, Latency };
// Green up to 99 ms, orange from 100 to 249 ms, red from 250 ms.
enum class LatencyTone { Good, Fair, Poor };
LatencyTone latencyTone(int ms);

struct Badge {
    BadgeKind kind = BadgeKind::None;
    QString text;                  // "онлайн", "--" or "42 ms"; empty otherwise
    LatencyTone tone = LatencyTone::Good; // meaningful for a latency only
};

// The inputs of one row of the list (the screen's ServerTile).
struct ServerTile {
    QString flagCode; // lower-case country code; empty for the automatic entry
    QString title;
    QString subtitle;
    bool selected = false;
    std::optional<int> latency;
    bool measuring = false;
    bool reserveProtocol = false; // a "hysteria2" group: never measured
    bool connected = false;       // the tunnel is up
    bool youtube = false;
    bool expandable = false;
    bool expanded = false;

    // The check mark shows when selected; this is what stands beside it.
    Badge badge() const;
    bool operator==(const ServerTile &) const = default;
};

// Of the group's servers that have a latency, the lowest; the earlier of
// equals. With none measured, the first server and no latency.
struct BestServer {
    int index = 0;
    std::optional<int> latency;
};
BestServer bestInGroup(const ServerGroup &group, const LatencyMap &latencies);

// What a row needs to know about the connection.
struct TileContext {
    const LatencyMap &latencies;
    QString connectedServerId; // of connectedServer; empty when there is none
    bool connected = false;
};

ServerTile buildGroupTile(const ServerGroup &group, const TileContext &context, bool expanded);
// The indented row of the group's server at `index`.
ServerTile buildServerTile(const ServerGroup &group, int index, const TileContext &context);
ServerTile buildAutoTile(const TileContext &context);

// ---- the list model -----------------------------------------------------------------------------------

// The rows the list shows: the main groups (each followed by its servers when
// expanded), then the "Резервные" heading and the reserve groups. Grouping
// runs once per new server list; latency and connection changes only refresh
// the rows' tiles.
class LocationsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by LocationsController")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Kind { Heading, Group, ServerRow };
    enum Role {
        KindRole = Qt::UserRole + 1,
        KeyRole,
        FlagCodeRole,
        TitleRole,
        SubtitleRole,
        SelectedRole,
        BadgeKindRole,
        BadgeTextRole,
        BadgeToneRole,
        YoutubeRole,
        ExpandableRole,
        ExpandedRole,
        ServerIdRole,
    };

    static inline const QString kReserveHeading = QStringLiteral("Резервные");

    explicit LocationsModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // A new list: groups again and keeps the expanded keys.
    void setServers(const QList<Server> &servers);
    // Refreshes every row's tile; rows that changed are announced.
    void setConnection(const LatencyMap &latencies, const QString &connectedServerId, bool connected);
    // Adds or removes the group's key in the expanded set (group rows only).
    void toggleExpanded(int row);

    const QList<ServerGroup> &groups() const { return m_groups; }
    int mainGroupCount() const { return m_mainCount; }
    const QSet<QString> &expandedKeys() const { return m_expanded; }
    Kind kindAt(int row) const { return m_rows.at(row).kind; }
    const ServerTile &tileAt(int row) const { return m_rows.at(row).tile; }
    // The server a tap on the row connects to: a group's best, or the row's
    // own server; nothing for the heading.
    std::optional<Server> serverAt(int row) const;
    // The row of a group by key, or -1.
    int rowOfGroup(const QString &key) const;

    // For keyboard navigation in QML.
    Q_INVOKABLE bool isHeading(int row) const { return row >= 0 && row < m_rows.size() && m_rows.at(row).kind == Heading; }
    Q_INVOKABLE bool isGroup(int row) const { return row >= 0 && row < m_rows.size() && m_rows.at(row).kind == Group; }
    Q_INVOKABLE bool isExpanded(int row) const { return isGroup(row) && m_rows.at(row).tile.expanded; }
    // The group row a server row belongs to; the row itself otherwise.
    Q_INVOKABLE int groupRowOf(int row) const;

signals:
    void countChanged();

private:
    struct Row {
        Kind kind;
        int group = -1;  // index into m_groups
        int server = -1; // index in the group, for server rows
        ServerTile tile;
    };
    QList<Row> rowsOfGroup(int group) const;
    ServerTile tileFor(const Row &row) const;
    void rebuildRows();

    QList<ServerGroup> m_groups; // main groups, then reserve groups
    int m_mainCount = 0;
    QList<Row> m_rows;
    QSet<QString> m_expanded;
    LatencyMap m_latencies;
    QString m_connectedId;
    bool m_connected = false;
};

// ---- the screen ---------------------------------------------------------------------------------------

// State and operations of the locations screen: which view shows, the rows,
// the automatic entry, the choice of an entry and the network watcher that
// reloads the list by itself while the offline view shows.
class LocationsController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(LocationsModel *model READ model CONSTANT)
    // "loading", "list" or "offline".
    Q_PROPERTY(QString view READ view NOTIFY viewChanged)
    // The automatic entry, with the same keys as a row of the model.
    Q_PROPERTY(QVariantMap autoTile READ autoTile NOTIFY autoTileChanged)
    Q_PROPERTY(bool watcherActive READ watcherActive NOTIFY watcherActiveChanged)
public:
    static inline const QString kNoSubscriptionNotice =
        QStringLiteral("Для выбора сервера нужна активная подписка");

    explicit LocationsController(QObject *parent = nullptr);
    ~LocationsController() override;

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }
    // The watcher's period and its lookup limit; tests shrink them.
    void setWatchTimings(std::chrono::milliseconds interval, std::chrono::milliseconds lookupLimit);

    LocationsModel *model() const { return m_model; }
    QString view() const { return m_view; }
    QVariantMap autoTile() const;
    bool watcherActive() const;

    // The title-bar button (`fromTitleBar`) and "Повторить": load the list
    // again and watch the network; the title-bar button also measures the
    // list held before the reload.
    Q_INVOKABLE void _refresh(bool fromTitleBar = false);
    // At most one runs: starting it stops the one that runs.
    void _startNetworkWatcher();

    Q_INVOKABLE void chooseAuto();
    Q_INVOKABLE void chooseRow(int row);
    Q_INVOKABLE void toggleRow(int row) { m_model->toggleExpanded(row); }
    // No entry is chosen without an active subscription: a notice, then the
    // settings screen. Otherwise stores the choice, starts a connection
    // without waiting and returns home.
    void _choose(const std::optional<Server> &server);

    // Shows `text` floating over the bottom of `anchor`'s window for a few
    // seconds; it stays while the screen goes.
    Q_INVOKABLE void showFloatingNotice(QQuickItem *anchor, const QString &text);

    // After the first frame: loads the list when needed, measures the one
    // held and starts the watcher.
    void _onOpened();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void viewChanged();
    void autoTileChanged();
    void watcherActiveChanged();
    void navigateRequested(const QString &location);
    void noticeRequested(const QString &text);

private:
    void attach();
    void onServersChanged();
    void scheduleTileRefresh();
    void refreshTiles();
    void stopWatcher();
    QCoro::Task<> watcherTick();
    bool hasActiveSubscription() const;

    QPointer<Registry> m_registry;
    bool m_attached = false;
    LocationsModel *m_model;
    QString m_view = QStringLiteral("loading");
    ServerTile m_autoTile;
    QTimer *m_tileRefresh;
    QTimer *m_watcher = nullptr;
    bool m_lookupRunning = false;
    std::chrono::milliseconds m_watchInterval{3000};
    std::chrono::milliseconds m_lookupLimit{2000};
    bool m_loaded = false; // the provider held a list at the last change
};

// What QML reads of a tile.
QVariantMap tileToVariant(const ServerTile &tile);

} // namespace corvane
