// The locations screen without a window: grouping, ordering, row texts,
// badges and their colours as tables; the list model; and the controller's
// choices and network watcher against a loopback backend.

#include "coro_test.h"
#include "test_locations_world.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;

namespace {

// "key[a,b] key[c]"
QString describe(const QList<ServerGroup> &groups)
{
    // Groups and ids are written in the order they are held, so one string comparison checks
    // membership and both orders. An empty list gives an empty string.
    QStringList parts;
    for (const ServerGroup &g : groups) {
        QStringList ids;
        for (const Server &s : g.servers)
            ids << s.id;
        parts << g.key + QLatin1Char('[') + ids.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    return parts.join(QLatin1Char(' '));
}

// "a=40 b=- c" : a measured at 40 ms, b measured and unreachable, c never.
LatencyMap latencies(const QString &description)
{
    LatencyMap map;
    for (const QString &entry : description.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList kv = entry.split(QLatin1Char('='));
        // A bare "c" splits into one part and is left out of the map. That is how "never measured"
        // differs from "b=-", which is stored with an empty value.
        if (kv.size() < 2)
            continue;
        // For "a=- b=300" this stores a without a value and b as 300.
        map.insert(kv.at(0), kv.at(1) == QLatin1String("-") ? std::nullopt : std::optional<int>(kv.at(1).toInt()));
    }
    return map;
}

// The key comes from the first server, and the others are not checked against it. The description
// must name at least one server, since first() needs a non-empty list.
ServerGroup group(const QString &descriptions)
{
    const QList<Server> list = servers(descriptions);
    return ServerGroup{groupKey(list.first()), list};
}

// Flattens a badge to one word or phrase for the tables. A colour is added to latencies alone, as
// in "40 ms green"; "онлайн" and "--" stay bare because their tone is not compared.
QString badgeText(const Badge &b)
{
    switch (b.kind) {
    case BadgeKind::None:
        return QStringLiteral("none");
    case BadgeKind::Measuring:
        return QStringLiteral("ring");
    default:
        break;
    }
    QString tone;
    if (b.kind == BadgeKind::Latency)
        tone = b.tone == LatencyTone::Good ? QStringLiteral(" green")
             : b.tone == LatencyTone::Fair ? QStringLiteral(" orange")
                                           : QStringLiteral(" red");
    return b.text + tone;
}

} // namespace

// The tests climb in three layers: the functions that group servers and build tiles, then
// LocationsModel fed by hand, then LocationsController in a World with a loopback backend and a
// scripted ping channel. Servers are written as "id:country:protocol:icon:city", where trailing
// parts may be left out, so "a b c" lands in one group.
class TestLocations : public QObject {
    Q_OBJECT

private slots:
    // ---- grouping and order -------------------------------------------------------------------------

    void grouping_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("mainSection");
        QTest::addColumn<QString>("reserve");

        // A key joins country, protocol and icon with underscores, so a group without an icon ends
        // in one: "DE_vless_".
        QTest::newRow("one key per country") << "a:DE b:NL c:DE" << "DE_vless_[a,c] NL_vless_[b]" << "";
        QTest::newRow("no protocol counts as vless") << "a:DE b:DE:vless" << "DE_vless_[a,b]" << "";
        QTest::newRow("protocols part groups; non-vless is reserve")
            << "a:DE b:DE:hysteria2" << "DE_vless_[a]" << "DE_hysteria2_[b]";
        QTest::newRow("any other protocol is reserve too")
            << "a:DE:trojan b:NL" << "NL_vless_[b]" << "DE_trojan_[a]";
        // The video group comes first although its server is second in the input.
        QTest::newRow("icon key parts groups") << "a:DE b:DE::youtube" << "DE_vless_youtube[b] DE_vless_[a]" << "";
        // Groups are ordered by first appearance: FI, DE video, NL, US video, with e joining FI.
        // Moving the video groups to the front gives DE, US, then FI, NL.
        QTest::newRow("video groups first, each part in group order")
            << "a:FI b:DE::youtube c:NL d:US::youtube e:FI"
            << "DE_vless_youtube[b] US_vless_youtube[d] FI_vless_[a,e] NL_vless_[c]" << "";
        QTest::newRow("reserve keeps group order")
            << "a:NL:hysteria2 b:DE c:DE:hysteria2 d:NL:hysteria2"
            << "DE_vless_[b]" << "NL_hysteria2_[a,d] DE_hysteria2_[c]";
        // The protocol decides the section before the icon does, so this server does not reach the
        // video groups of the main section.
        QTest::newRow("a video server of another protocol is reserve")
            << "a:DE:hysteria2:youtube" << "" << "DE_hysteria2_youtube[a]";
        // No servers means no groups at all, not one empty group.
        QTest::newRow("empty list") << "" << "" << "";
    }
    void grouping()
    {
        QFETCH(QString, mainSection);
        QFETCH(QString, reserve);
        QFETCH(QString, input);
        // Both sections come from one call, so a server put in the wrong one changes both strings.
        const GroupedServers g = groupServers(servers(input));
        QCOMPARE(describe(g.main), mainSection);
        QCOMPARE(describe(g.reserve), reserve);
    }

    // ---- row texts ---------------------------------------------------------------------------------

    void groupRowTexts_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QStringList>("serverTitles");

        // A lone server would gain nothing from "#1" or a count, so its city takes the place of
        // the count.
        QTest::newRow("one server: its city, no number")
            << "a:DE:::Берлин" << "Country DE" << "Берлин" << QStringList{"Country DE"};
        QTest::newRow("three servers: count, numbered rows")
            << "a:NL b:NL c:NL" << "Country NL" << "3 сервера"
            << QStringList{"Country NL #1", "Country NL #2", "Country NL #3"};
        QTest::newRow("two servers") << "a:FI b:FI" << "Country FI" << "2 сервера"
                                     << QStringList{"Country FI #1", "Country FI #2"};
        // Video groups are titled by the first server's name instead of the country.
        QTest::newRow("video group: the server's name")
            << "y:DE::youtube:Франкфурт" << "Name y" << "Франкфурт" << QStringList{"Name y"};
        // Names already tell these rows apart, so they get no "#1" and "#2".
        QTest::newRow("video servers keep their names")
            << "y:DE::youtube z:DE::youtube" << "Name y" << "2 сервера" << QStringList{"Name y", "Name z"};
    }
    void groupRowTexts()
    {
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QString, group);
        QFETCH(QStringList, serverTitles);
        // The fetched variable hides the helper of the same name, hence the leading colons.
        const ServerGroup g = ::group(group);
        const LatencyMap none;
        // No latencies, no server id and no tunnel: the texts must come from the group alone.
        const TileContext context{none, QString(), false};
        const ServerTile tile = buildGroupTile(g, context, false);
        QCOMPARE(tile.title, title);
        QCOMPARE(tile.subtitle, subtitle);
        // A group row can be expanded even when it holds one server.
        QVERIFY(tile.expandable);
        QCOMPARE(tile.flagCode, g.first().countryCode.toLower());
        QStringList titles;
        for (int i = 0; i < g.servers.size(); ++i) {
            // The index also supplies the number in the title: 0 gives "#1" when the group has
            // several servers.
            const ServerTile row = buildServerTile(g, i, context);
            titles << row.title;
            QCOMPARE(row.subtitle, g.servers.at(i).city);
            QVERIFY(!row.expandable);
        }
        QCOMPARE(titles, serverTitles);
    }

    // ---- best server, measuring and badges ----------------------------------------------------------

    void groupLatency_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("latencies");
        QTest::addColumn<int>("bestIndex");
        QTest::addColumn<QString>("groupBadge");
        QTest::addColumn<QString>("rowBadges");

        // With nothing to compare, the first server stands for the group, and the ring shows that
        // its result is still to come.
        QTest::newRow("nothing measured yet: first server, rings")
            << "a b c" << "" << 0 << "ring" << "ring ring ring";
        // The group takes the badge of its best server, here index 1 with 40 ms. The rows keep
        // their own: 120 is past the green range, 90 is within it.
        QTest::newRow("lowest wins") << "a b c" << "a=120 b=40 c=90" << 1 << "40 ms green"
                                     << "120 ms orange|40 ms green|90 ms green";
        // An equal latency does not displace the server found earlier, so the choice stays with b.
        QTest::newRow("the earlier of equals") << "a b c" << "a=70 b=50 c=50" << 1 << "50 ms green"
                                               << "70 ms green|50 ms green|50 ms green";
        // Measured without an answer is "--", on the group and on its own row;
        // only a server never measured keeps the ring.
        QTest::newRow("a failed server shows --; the unmeasured one measures")
            << "a b" << "a=-" << 0 << "--" << "-- ring";
        QTest::newRow("unreachable ones are skipped") << "a b" << "a=- b=300" << 1 << "300 ms red" << "--|300 ms red";
        // No server qualifies, so the index falls back to 0, but the badge is "--" and not a ring
        // because both were tried.
        QTest::newRow("all unreachable") << "a b" << "a=- b=-" << 0 << "--" << "-- --";
        // The failed measurement of h is ignored: this protocol shows as online whatever the map
        // says.
        QTest::newRow("hysteria2: online, never measured")
            << "h:NL:hysteria2 i:NL:hysteria2" << "h=-" << 0 << "онлайн" << "онлайн онлайн";
    }
    void groupLatency()
    {
        QFETCH(QString, latencies);
        QFETCH(int, bestIndex);
        QFETCH(QString, groupBadge);
        QFETCH(QString, group);
        QFETCH(QString, rowBadges);
        const ServerGroup g = ::group(group);
        const LatencyMap map = ::latencies(latencies);
        // The index points into the group's own server list, and the group badge below depends on
        // it.
        QCOMPARE(bestInGroup(g, map).index, bestIndex);
        const TileContext context{map, QString(), false};
        QCOMPARE(badgeText(buildGroupTile(g, context, true).badge()), groupBadge);
        QStringList rows;
        for (int i = 0; i < g.servers.size(); ++i)
            rows << badgeText(buildServerTile(g, i, context).badge());
        // Badges such as "40 ms green" contain spaces, so those table rows part them with "|". The
        // result is joined with whichever separator the expected text uses.
        const QChar sep = rowBadges.contains(QLatin1Char('|')) ? QLatin1Char('|') : QLatin1Char(' ');
        QCOMPARE(rows.join(sep), rowBadges);
    }

    void badge_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("reserve");
        QTest::addColumn<bool>("measuring");
        QTest::addColumn<int>("latency"); // -1: none
        QTest::addColumn<QString>("badge");

        // Zero is a real measurement and must not be taken for a missing one.
        QTest::newRow("0 ms") << false << false << false << false << 0 << "0 ms green";
        // These rows sit on both sides of each limit: green up to 99, orange from 100 to 249, red
        // from 250.
        QTest::newRow("99 ms") << false << false << false << false << 99 << "99 ms green";
        QTest::newRow("100 ms is orange") << false << false << false << false << 100 << "100 ms orange";
        QTest::newRow("249 ms") << false << false << false << false << 249 << "249 ms orange";
        QTest::newRow("250 ms is red") << false << false << false << false << 250 << "250 ms red";
        QTest::newRow("3000 ms") << false << false << false << false << 3000 << "3000 ms red";
        QTest::newRow("no latency") << false << false << false << false << -1 << "--";
        QTest::newRow("measuring") << false << false << false << true << -1 << "ring";
        // From here on the rows fix which state wins when several hold at once.
        QTest::newRow("reserve beats measuring") << false << false << true << true << -1 << "онлайн";
        // A known latency of 40 is hidden while the tunnel is up.
        QTest::newRow("connected: others online") << false << true << false << false << 40 << "онлайн";
        QTest::newRow("connected: also while measuring") << false << true << false << true << -1 << "онлайн";
        // The selected row has its own mark, so while connected it gets no badge.
        QTest::newRow("connected and selected: only the mark") << true << true << false << false << 40 << "none";
        QTest::newRow("selected, not connected: latency") << true << false << false << false << 180 << "180 ms orange";
    }
    void badge()
    {
        QFETCH(bool, selected);
        QFETCH(bool, connected);
        QFETCH(bool, reserve);
        QFETCH(bool, measuring);
        QFETCH(QString, badge);
        QFETCH(int, latency);
        // The tile is filled by hand, which lets the table combine states freely without a group
        // or a latency map.
        ServerTile t;
        t.selected = selected;
        t.connected = connected;
        t.reserveProtocol = reserve;
        t.measuring = measuring;
        // The latency stays unset for -1. Zero could not serve as that marker, since it is a valid
        // value with a row of its own.
        if (latency >= 0)
            t.latency = latency;
        QCOMPARE(badgeText(t.badge()), badge);
    }

    void selection_data()
    {
        QTest::addColumn<QString>("connectedId");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("expected"); // automatic entry, group, rows a and b; "*" marks selected

        // With the tunnel down and no server known, no entry is marked, not even the automatic
        // one.
        QTest::newRow("nothing yet") << "" << false << "auto:-- group:40 ms green a:90 ms green b:40 ms green";
        // A tunnel without a known server is credited to the automatic entry.
        QTest::newRow("tunnel up, server unknown") << "" << true << "auto*:none group:онлайн a:онлайн b:онлайн";
        // The mark goes on both the group and the row of b, so it can be seen while the group is
        // collapsed.
        QTest::newRow("connected to b") << "b" << true << "auto:онлайн group*:none a:онлайн b*:none";
        // The last server stays marked after the tunnel goes down, but the badges return to
        // latencies.
        QTest::newRow("last server b, tunnel down")
            << "b" << false << "auto:-- group*:40 ms green a:90 ms green b*:40 ms green";
        // The id belongs to no server of this group, so nothing here is marked, yet the rows still
        // show "онлайн" because the tunnel is up.
        QTest::newRow("another group's server") << "z" << true << "auto:онлайн group:онлайн a:онлайн b:онлайн";
    }
    void selection()
    {
        QFETCH(QString, connectedId);
        QFETCH(bool, connected);
        QFETCH(QString, expected);
        const ServerGroup g = group(QStringLiteral("a b"));
        // b is the faster one, so the group shows 40 ms wherever latencies are visible.
        const LatencyMap map = latencies(QStringLiteral("a=90 b=40"));
        const TileContext context{map, connectedId, connected};
        auto describeTile = [](const QString &name, const ServerTile &t) {
            return name + (t.selected ? QStringLiteral("*:") : QStringLiteral(":")) + badgeText(t.badge());
        };
        const ServerTile autoTile = buildAutoTile(context);
        // The automatic entry stands for no particular server, so it has no latency, ring or flag,
        // and nothing to expand.
        QVERIFY(!autoTile.measuring && !autoTile.latency && autoTile.flagCode.isEmpty() && !autoTile.expandable);
        QCOMPARE(autoTile.title, QStringLiteral("Автовыбор"));
        QCOMPARE(autoTile.subtitle, QStringLiteral("Лучший сервер по пингу"));
        const QStringList got{describeTile(QStringLiteral("auto"), autoTile),
                              describeTile(QStringLiteral("group"), buildGroupTile(g, context, false)),
                              describeTile(QStringLiteral("a"), buildServerTile(g, 0, context)),
                              describeTile(QStringLiteral("b"), buildServerTile(g, 1, context))};
        QCOMPARE(got.join(QLatin1Char(' ')), expected);
    }

    // ---- the model ---------------------------------------------------------------------------------

    void modelRowsAndExpansion()
    {
        LocationsModel model;
        // This gives four rows: the video group, DE with a and c, the reserve heading, and NL.
        // Groups start collapsed, and the heading takes a row number like any other row.
        model.setServers(servers(QStringLiteral("a:DE b:NL:hysteria2 c:DE y:US::youtube")));
        auto titles = [&model] {
            QStringList out;
            for (int i = 0; i < model.rowCount(); ++i)
                out << model.data(model.index(i), LocationsModel::TitleRole).toString();
            return out;
        };
        QCOMPARE(titles(), (QStringList{"Name y", "Country DE", "Резервные", "Country NL"}));
        QVERIFY(model.isHeading(2));

        // Expanding must announce an insertion, one for the whole run of rows, so a view can keep
        // the rows it already has.
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        model.toggleExpanded(1);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(titles(), (QStringList{"Name y", "Country DE", "Country DE #1", "Country DE #2", "Резервные",
                                        "Country NL"}));
        QVERIFY(model.data(model.index(1), LocationsModel::ExpandedRole).toBool());
        // Row 3 is "Country DE #2", and its group sits at row 1. Below a group its servers follow
        // in list order, so row 2 is a and row 3 is c.
        QCOMPARE(model.groupRowOf(3), 1);
        QCOMPARE(model.serverAt(3)->id, QStringLiteral("c"));

        // A new list keeps what was expanded.
        model.setServers(servers(QStringLiteral("c:DE a:DE")));
        // The group has moved from row 1 to row 0 and is still open, so expansion cannot be tied
        // to a row number.
        QCOMPARE(titles(), (QStringList{"Country DE", "Country DE #1", "Country DE #2"}));
        // The servers follow the new list's order, so c now comes first.
        QCOMPARE(model.serverAt(1)->id, QStringLiteral("c"));

        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        model.toggleExpanded(0);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(titles(), (QStringList{"Country DE"}));
        // Opens the group again so that row 1 is a server. The count of 3, one group and two
        // servers, then shows that toggling that row changed nothing.
        model.toggleExpanded(0);
        model.toggleExpanded(1); // a server row: nothing
        QCOMPARE(model.rowCount(), 3);
    }

    void modelGroupTapTakesTheBestServer()
    {
        LocationsModel model;
        model.setServers(servers(QStringLiteral("a b c")));
        QCOMPARE(model.serverAt(0)->id, QStringLiteral("a")); // nothing measured: the first
        // b did not answer and 30 is below 80, so the same group row now stands for c.
        model.setConnection(latencies(QStringLiteral("a=80 b=- c=30")), QString(), false);
        QCOMPARE(model.serverAt(0)->id, QStringLiteral("c"));
    }

    void modelAnnouncesOnlyChangedRows()
    {
        LocationsModel model;
        // Three countries make three collapsed groups, with b's at row 1.
        model.setServers(servers(QStringLiteral("a:DE b:NL c:FI")));
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        model.setConnection(latencies(QStringLiteral("b=50")), QString(), false);
        QCOMPARE(changed.count(), 1);
        // The two ends of the announced range are the same row, so the unaffected groups are not
        // redrawn.
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 1);
        QCOMPARE(changed.at(0).at(1).toModelIndex().row(), 1);
        QCOMPARE(model.data(model.index(1), LocationsModel::BadgeTextRole).toString(), QStringLiteral("50 ms"));
        QCOMPARE(model.data(model.index(1), LocationsModel::BadgeToneRole).toString(), QStringLiteral("good"));
        changed.clear();
        // Equal values in a newly built map must announce nothing: what counts is whether a row
        // looks different.
        model.setConnection(latencies(QStringLiteral("b=50")), QString(), false);
        QCOMPARE(changed.count(), 0);
    }

    // ---- the controller ----------------------------------------------------------------------------

    void choosing_data()
    {
        // "(none)" stands for a preference that is not set, and "(no request)" for a configuration
        // that was not asked for.
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("autoModePref");
        QTest::addColumn<QString>("preferredPref");
        QTest::addColumn<QString>("configQuery");

        // Automatic mode still names a server, the fastest of all: 40 ms on de-2 against 90 and
        // 70. It also removes the preferred server.
        QTest::newRow("automatic") << "auto" << true << "/" << "true" << "(none)" << "serverId=de-2&auto=true";
        QTest::newRow("a group: its fastest server") << "group" << true << "/" << "false" << "de-2"
                                                     << "serverId=de-2";
        QTest::newRow("a server row") << "row" << true << "/" << "false" << "de-1" << "serverId=de-1";
        // Without a subscription the stored choice stays "old" and automatic mode is not written.
        QTest::newRow("no subscription: notice, settings") << "row" << false << "/settings" << "(none)" << "old"
                                                           << "(no request)";
        QTest::newRow("no subscription, automatic") << "auto" << false << "/settings" << "(none)" << "old"
                                                    << "(no request)";
    }
    void choosing()
    {
        QFETCH(QString, location);
        QFETCH(QString, autoModePref);
        QFETCH(QString, preferredPref);
        QFETCH(QString, configQuery);
        QFETCH(QString, entry);
        QFETCH(bool, active);
        World w;
        w.api.list = servers(QStringLiteral("de-1:DE de-2:DE nl-1:NL"));
        // The ports differ because the ping channel looks its answers up by port.
        w.api.list[0].port = 1001;
        w.api.list[1].port = 1002;
        w.api.list[2].port = 1003;
        w.channel->msByPort = {{1001, 90}, {1002, 40}, {1003, 70}};
        w.lookup->online = true;
        QVERIFY(w.api.up());
        // An earlier choice is stored so that overwriting, removing and leaving it alone can be
        // told apart.
        w.prefs->setString(prefs::preferredServerId, QStringLiteral("old"));
        w.registry->autoModeProvider()->setValue(!active); // so a change shows
        w.signIn(active);

        auto screen = w.open();
        QTRY_COMPARE(screen->view(), QStringLiteral("list"));
        // All three results must be in before a choice is made. With nothing measured, the group
        // would fall back to its first server, de-1, instead of de-2.
        QTRY_COMPARE(w.registry->pingProvider()->state().size(), 3);
        QSignalSpy navigate(screen.get(), &LocationsController::navigateRequested);
        QSignalSpy notice(screen.get(), &LocationsController::noticeRequested);

        if (entry == QLatin1String("auto")) {
            screen->chooseAuto();
        } else {
            // The row is found by group key, so the test does not depend on where the group stands
            // in the list.
            const int row = screen->model()->rowOfGroup(QStringLiteral("DE_vless_"));
            if (entry == QLatin1String("row")) {
                // The servers have no rows until the group is open. After that, the row just below
                // it is de-1.
                screen->toggleRow(row);
                screen->chooseRow(row + 1);
            } else {
                screen->chooseRow(row);
            }
        }

        // Checked without waiting: the choice navigates at once and does not hold the screen until
        // the request is answered.
        QCOMPARE(navigate.count(), 1);
        QCOMPARE(navigate.at(0).at(0).toString(), location);
        QCOMPARE(notice.count(), active ? 0 : 1);
        if (!active)
            QCOMPARE(notice.at(0).at(0).toString(), QStringLiteral("Для выбора сервера нужна активная подписка"));
        // The preference is optional, so "not written" can be told from a stored false.
        const auto autoMode = w.prefs->getBool(prefs::autoMode);
        QCOMPARE(autoMode ? QString::fromLatin1(*autoMode ? "true" : "false") : QStringLiteral("(none)"),
                 autoModePref);
        QCOMPARE(w.prefs->getString(prefs::preferredServerId).value_or(QStringLiteral("(none)")),
                 preferredPref);

        QString query = QStringLiteral("(no request)");
        if (active) {
            QCOMPARE(w.registry->autoModeProvider()->value(), entry == QLatin1String("auto"));
            // The request goes out after the choice has returned, so it has to be waited for.
            QTRY_COMPARE(w.api.count(QStringLiteral("/api/config")), 1);
            query = w.api.lastQuery(QStringLiteral("/api/config")).toString();
            QTRY_COMPARE(w.registry->vpnProvider()->state().status(), VpnStatus::Connecting);
        } else {
            // An absent request cannot be waited for, so the event loop runs for 20 ms to give a
            // stray one time to arrive.
            QTest::qWait(20);
            QCOMPARE(w.api.count(QStringLiteral("/api/config")), 0);
            // It was set to true before the screen opened, as active is false in these rows, and
            // must still be so.
            QCOMPARE(w.registry->autoModeProvider()->value(), true);
        }
        QCOMPARE(query, configQuery);
    }

    void offlineReloadsWhenTheNetworkReturns()
    {
        World w;
        w.api.list = servers(QStringLiteral("a:DE b:NL"));
        w.signIn(true);
        auto screen = w.open(); // the backend is not listening
        QTRY_COMPARE(screen->view(), QStringLiteral("offline"));
        QVERIFY(screen->watcherActive());

        // No network: the watcher only looks.
        QTRY_VERIFY(w.lookup->lookups() >= 3);
        // Several looks have passed and the provider is still in its failed state: without a
        // network the watcher starts no reload.
        QCOMPARE(w.registry->serversProvider()->phase(), ServersProvider::Phase::Failed);

        // "Повторить", several times: still one watcher.
        for (int i = 0; i < 3; ++i)
            screen->_refresh(false);
        // Timers are counted by object name among the screen's children, so a second watcher
        // started by a retry would show up here.
        QCOMPARE(screen->findChildren<QTimer *>(QStringLiteral("networkWatcher")).size(), 1);
        // The retries run into the closed backend and must be over before the network returns.
        QTRY_COMPARE(screen->view(), QStringLiteral("offline"));

        // The backend comes up before the lookup reports a network. The other way round, the
        // watcher could reload against a port where nothing listens yet.
        QVERIFY(w.api.up());
        w.lookup->online = true;
        QTRY_COMPARE(screen->view(), QStringLiteral("list"));
        QCOMPARE(screen->model()->rowCount(), 2);
        // Measured as it arrived, and the watcher stopped at its next look.
        QTRY_COMPARE(w.registry->pingProvider()->state().size(), 2);
        QTRY_VERIFY(!screen->watcherActive());
    }

    void watcherStopsWithTheScreen()
    {
        World w;
        auto screen = w.open();
        QTRY_COMPARE(screen->view(), QStringLiteral("offline"));
        // The rising count proves that the watcher was running. Without this, a watcher that never
        // started would pass the check below.
        const int before = w.lookup->lookups();
        QTRY_VERIFY(w.lookup->lookups() > before);
        screen.reset();
        // Read right after the screen is destroyed. A timer that outlived it would raise the count
        // during the wait.
        const int after = w.lookup->lookups();
        QTest::qWait(150);
        QCOMPARE(w.lookup->lookups(), after);
    }

    void titleBarRefreshMeasuresTheHeldList()
    {
        World w;
        w.api.list = servers(QStringLiteral("a b c d"));
        QVERIFY(w.api.up());
        auto screen = w.open();
        // The first measurement must finish before the baseline is taken, or its pings would be
        // counted as the refresh's.
        QTRY_COMPARE(w.registry->pingProvider()->state().size(), 4);
        w.clock->advance(5000);
        const int pings = w.channel->pings;
        QSignalSpy view(screen.get(), &LocationsController::viewChanged);
        screen->_refresh(true);
        // Measured at once (the first slice starts right away), then reloaded.
        QVERIFY(w.channel->pings > pings);
        // The view goes back to loading even though a list is held.
        QCOMPARE(screen->view(), QStringLiteral("loading"));
        QTRY_COMPARE(screen->view(), QStringLiteral("list"));
        // One request came from opening the screen and one from the refresh.
        QCOMPARE(w.api.count(QStringLiteral("/api/servers")), 2);

        // "Повторить" does not measure the old list.
        w.clock->advance(5000);
        const int pings2 = w.channel->pings;
        screen->_refresh(false);
        // Compared before the event loop runs again, so pings for the newly loaded list cannot be
        // mixed in.
        QCOMPARE(w.channel->pings, pings2);
        QTRY_COMPARE(screen->view(), QStringLiteral("list"));
    }

    void latenciesAndConnectionReachTheRows()
    {
        World w;
        w.api.list = servers(QStringLiteral("a b"));
        // Only a has a scripted latency, so the group badge can reach 120 ms through a alone.
        w.api.list[0].port = 2001;
        w.channel->msByPort = {{2001, 120}};
        QVERIFY(w.api.up());
        auto screen = w.open();
        QTRY_COMPARE(screen->view(), QStringLiteral("list"));
        LocationsModel *model = screen->model();
        // The list is shown before its latencies arrive, so the badge has to be waited for.
        QTRY_COMPARE(model->data(model->index(0), LocationsModel::BadgeTextRole).toString(), QStringLiteral("120 ms"));
        QCOMPARE(model->data(model->index(0), LocationsModel::BadgeToneRole).toString(), QStringLiteral("fair"));
        // No tunnel is up, so the automatic entry shows "--" even though its neighbour has a
        // latency.
        QCOMPARE(screen->autoTile().value(QStringLiteral("badgeText")).toString(), QStringLiteral("--"));
    }
};

// Runs on a core application without a window system, while still providing the event loop that
// the timers and the loopback backend need.
QTEST_GUILESS_MAIN(TestLocations)
#include "test_locations.moc"
