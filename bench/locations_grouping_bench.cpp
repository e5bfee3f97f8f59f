// How long the locations screen takes to turn a server list into its rows:
// grouping alone, the whole model for a new list, and one refresh of every
// row after a latency change. Prints medians; asserts nothing.

#include "features/locations/locations_controller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace corvane;

namespace {

// A plausible large list: 60 countries, a few cities each, one server in 20
// on the video route, one in 12 on a reserve protocol, in backend order.
QList<Server> makeServers(int count)
{
    QRandomGenerator rng(42);
    QList<Server> list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        Server s;
        const int country = int(rng.bounded(60));
        s.id = QStringLiteral("srv-%1").arg(i);
        s.countryCode = QString(QChar('A' + country / 26)) + QChar('A' + country % 26);
        s.country = QStringLiteral("Country ") + s.countryCode;
        s.city = QStringLiteral("City %1").arg(rng.bounded(5));
        s.name = QStringLiteral("Server %1").arg(i);
        s.ip = QStringLiteral("10.%1.%2.%3").arg(i >> 16 & 255).arg(i >> 8 & 255).arg(i & 255);
        s.port = 443;
        if (rng.bounded(20) == 0)
            s.iconKey = QStringLiteral("youtube");
        if (rng.bounded(12) == 0)
            s.protocol = QStringLiteral("hysteria2");
        list << s;
    }
    return list;
}

LatencyMap makeLatencies(const QList<Server> &servers)
{
    QRandomGenerator rng(7);
    LatencyMap map;
    for (const Server &s : servers)
        map.insert(s.id, rng.bounded(10) == 0 ? std::nullopt : std::optional<int>(int(rng.bounded(400))));
    return map;
}

template<typename F>
double medianMs(int runs, F &&f)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        times.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int runs = 21;
    const QStringList args = app.arguments();
    if (const qsizetype i = args.indexOf(QStringLiteral("--runs")); i > 0 && i + 1 < args.size())
        runs = std::max(1, args.at(i + 1).toInt());

    std::printf("%8s %8s %10s %10s %10s %10s\n", "servers", "groups", "group ms", "model ms", "refresh ms",
                "expand ms");
    for (const int count : {1000, 10000}) {
        const QList<Server> servers = makeServers(count);
        const LatencyMap latencies = makeLatencies(servers);
        GroupedServers grouped;
        const double grouping = medianMs(runs, [&] { grouped = groupServers(servers); });

        LocationsModel model;
        const double build = medianMs(runs, [&] { model.setServers(servers); });
        int flip = 0;
        // Every row again after a change of the map (the connection flag
        // alternates so that each run really changes every row).
        const double refresh =
            medianMs(runs, [&] { model.setConnection(latencies, QString(), (flip++ % 2) == 0); });
        // Opening and closing the largest location.
        int largest = 0;
        for (int g = 1; g < model.groups().size(); ++g)
            if (model.groups().at(g).servers.size() > model.groups().at(largest).servers.size())
                largest = g;
        const int row = model.rowOfGroup(model.groups().at(largest).key);
        const double expand = medianMs(runs, [&] { model.toggleExpanded(row); });

        std::printf("%8d %8lld %10.3f %10.3f %10.3f %10.3f\n", count,
                    static_cast<long long>(grouped.main.size() + grouped.reserve.size()), grouping, build, refresh,
                    expand);
    }
    return 0;
}
