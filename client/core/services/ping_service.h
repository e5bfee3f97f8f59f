#pragma once

#include "../models/models.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

class QJSEngine;
class QQmlEngine;
class QTimer;

namespace corvane {

class AsyncLatch;
class Clock;
class TunnelChannel;

// Server id to latency in milliseconds. No key: never measured; a key without
// a value: unreachable, or not measurable (hysteria2).
using LatencyMap = QHash<QString, std::optional<int>>;

// Intervals of the latency passes; tests shrink them.
struct PingTimings {
    std::chrono::milliseconds interval{15000};  // between periodic passes
    std::chrono::milliseconds sliceGap{250};    // between slices of a pass
    std::chrono::milliseconds skipWindow{1000}; // a pass this soon after the last start is skipped
    int pingTimeoutMs = 3000;                   // asked of the engine for each "ping"
};

// Holder of the latency map (pingProvider). Measures every server through the
// engine's "ping", three at a time, and again every 15 seconds. Each change
// publishes a new map.
class PingNotifier : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // Server id to milliseconds; null for unreachable servers.
    Q_PROPERTY(QVariantMap latencies READ latencies NOTIFY changed)
    Q_PROPERTY(bool measuring READ isMeasuring NOTIFY measuringChanged)
public:
    static constexpr int kSliceSize = 3;
    static constexpr int kDefaultPort = 443;

    PingNotifier(TunnelChannel *channel, Clock *clock, QObject *parent = nullptr);
    ~PingNotifier() override;

    // Defined with the registry, which owns the holder.
    static PingNotifier *create(QQmlEngine *engine, QJSEngine *);

    const LatencyMap &state() const { return m_state; }
    QVariantMap latencies() const;
    bool isMeasuring() const { return m_busy; }

    void setTimings(const PingTimings &t) { m_timings = t; }
    const PingTimings &timings() const { return m_timings; }
    bool timerActive() const;

    // Starts a pass now without waiting, and one every interval over the
    // same list (replacing the list of an earlier call).
    void measure(QList<Server> servers);
    // Runs a pass and waits for it. While another pass is running it waits
    // for that one instead; within the skip window it returns at once.
    QCoro::Task<> measureOnce(QList<Server> servers);
    // The measured server with the lowest latency; the earlier of equals.
    std::optional<Server> bestServer(const QList<Server> &servers) const;
    // Stops the periodic passes; the holder is not used afterwards.
    void dispose();

signals:
    void stateChanged(const corvane::LatencyMap &previous);
    void changed();
    void measuringChanged();
    // After every pass that ran (not after a skipped one).
    void passFinished();

private:
    QCoro::Task<> _measureAll(QList<Server> servers);
    QCoro::Task<> _measureOne(Server server);
    void setValue(const QString &id, std::optional<int> ms);

    TunnelChannel *m_channel;
    Clock *m_clock;
    PingTimings m_timings;
    LatencyMap m_state;
    QTimer *m_timer = nullptr;
    QList<Server> m_timerList;
    bool m_busy = false;
    std::optional<QDateTime> m_lastStart;
    std::unique_ptr<AsyncLatch> m_passDone;
};

} // namespace corvane

Q_DECLARE_METATYPE(corvane::LatencyMap)
