// The client's end of the engine protocol: the input is what an engine sends,
// one line at a time, over the engine's local socket to the real channel,
// while the connection controller and the latency holder have calls waiting
// on it. Answers are decoded by the calls they answer, and the engine's own
// calls reach the controller's handler, whose reactions (new calls, state
// changes) take their turn before the next line. The fuzzer's side of the
// socket answers "hello" by itself.
//
// Each input starts with a fresh controller whose calls are numbered from 1:
// "status" (as when an engine answers again) and then a "ping" per server.
// What must hold: whatever an engine answers to "ping", a latency is a
// number of milliseconds no lower than 0, or unknown.
//
// CORVANE_FUZZ_TRACE=1 prints what the client sends, to write seeds by.

#include "fuzz_common.h"

// The channel's pending calls and numbering are its own; reach them.
#define private public
#include "core/platform/tunnel_channel.h"
#undef private

#include "core/platform/clock.h"
#include "core/services/exclusions_service.h"
#include "core/services/ping_service.h"
#include "core/services/state_controller.h"
#include "core/services/vpn_service.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_store.h"
#include "core/storage/storage_service.h"
#include "core/platform/async.h"

#include "engine_fakes.h"

#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

void mustHold(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void turn()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The fuzzer as the engine: it answers "hello" and writes what it is given.
struct FakeEngine {
    QTemporaryDir dir;
    QLocalServer server;
    QPointer<QLocalSocket> peer;

    FakeEngine()
    {
        server.listen(dir.filePath(QStringLiteral("engine.sock")));
        QObject::connect(&server, &QLocalServer::newConnection, &server, [this] {
            while (QLocalSocket *s = server.nextPendingConnection()) {
                peer = s;
                QObject::connect(s, &QLocalSocket::readyRead, s, [s] {
                    while (s->canReadLine()) {
                        const QByteArray line = s->readLine();
                        if (qEnvironmentVariableIsSet("CORVANE_FUZZ_TRACE"))
                            std::fprintf(stderr, "client: %s", line.constData());
                        const QJsonObject request = QJsonDocument::fromJson(line).object();
                        if (request.value(QStringLiteral("method")) != QLatin1String("hello"))
                            continue;
                        const QJsonObject caps{{QStringLiteral("fullTunnel"), false},
                                               {QStringLiteral("killSwitch"), false},
                                               {QStringLiteral("appExclusions"), false}};
                        const QJsonObject answer{{QStringLiteral("id"), request.value(QStringLiteral("id"))},
                                                 {QStringLiteral("result"),
                                                  QJsonObject{{QStringLiteral("protocol"), 1},
                                                              {QStringLiteral("mode"), QStringLiteral("user")},
                                                              {QStringLiteral("canControl"), true},
                                                              {QStringLiteral("capabilities"), caps}}}};
                        s->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
                    }
                });
            }
        });
    }
    QString socket() const { return server.fullServerName(); }
};

QCoro::Task<> ask(EngineChannel *channel)
{
    try {
        co_await channel->invoke(QStringLiteral("isTv"));
    } catch (...) {
    }
}

// Every call still waiting fails, and whatever that sets going runs.
void cutCalls(EngineChannel *channel)
{
    for (int i = 0; i < 8 && !channel->m_pending.isEmpty(); ++i) {
        channel->failAll(QStringLiteral("FUZZ"), QStringLiteral("the input has ended"));
        turn();
    }
}

// One controller and what it needs, as the registry builds them, with every
// pause at zero so that a reaction completes within a turn.
struct Controller {
    MemoryPreferences prefs;
    MemorySecureStore secure;
    StorageService storage{&secure, &prefs};
    ManualClock clock{QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7))};
    FakeLookup lookup;
    BoolState autoMode{true};
    ExclusionsService exclusions{&prefs, {}};
    PingNotifier ping;
    std::unique_ptr<VpnNotifier> vpn;

    explicit Controller(EngineChannel *channel) : ping(channel, &clock)
    {
        secure.entries.insert(securekeys::vpnConfigCache,
                              QString::fromUtf8(QJsonDocument(configAnswer(QStringLiteral("a"))).toJson()));
        PingTimings p;
        p.sliceGap = 0ms;
        p.interval = 1h;
        p.skipWindow = 0ms;
        ping.setTimings(p);
        VpnDependencies deps;
        deps.channel = channel;
        deps.storage = &storage;
        deps.backend.getConfig = [](bool, QStringList, QStringList, bool, QString serverId) {
            return answer(configAnswer(serverId.isEmpty() ? QStringLiteral("a") : serverId));
        };
        deps.backend.heartbeat = [](QString) { return done(); };
        deps.ping = &ping;
        deps.autoMode = &autoMode;
        deps.exclusions = &exclusions;
        deps.hostLookup = &lookup;
        deps.clock = &clock;
        deps.probeHost = QStringLiteral("probe.test");
        vpn = std::make_unique<VpnNotifier>(std::move(deps));
        VpnTimings t;
        t.reconnectPause = 0ms;
        t.togglePause = 0ms;
        t.controlCenterPause = 0ms;
        t.switchPause = 0ms;
        t.healthInterval = 1h;
        t.heartbeatInterval = 1h;
        vpn->setTimings(t);
    }

    static QCoro::Task<QJsonObject> answer(QJsonObject o) { co_return o; }
    static QCoro::Task<> done() { co_return; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApp();
    static FakeEngine engine;
    static EngineChannel *channel = [] {
        auto *c = new EngineChannel(engine.socket(), QStringLiteral("/nonexistent/engine"));
        c->setAutoStart(false);
        return c;
    }();
    // Connected and past its hello; a line may have cut the connection last time.
    for (int i = 0; i < 50 && !(channel->isConnected() && channel->m_handshaken && engine.peer); ++i) {
        if (i % 10 == 0)
            fireAndForget(ask(channel));
        turn();
    }
    cutCalls(channel);
    if (!engine.peer)
        return 0;
    channel->m_nextId = 1;

    {
        Controller c(channel);
        // As after an engine came back: the controller asks what runs.
        emit channel->engineAttached();
        turn();
        c.vpn->setServers({makeServer(QStringLiteral("a"), QStringLiteral("DE"), 1001),
                           makeServer(QStringLiteral("b"), QStringLiteral("NL"), 1002)});
        turn();
        for (const QByteArray &line : fuzz::bytes(data, size).split('\n')) {
            if (!engine.peer)
                break;
            engine.peer->write(line + '\n');
            engine.peer->flush();
            turn();
        }
        cutCalls(channel);
        for (const std::optional<int> &ms : c.ping.state())
            mustHold(!ms || *ms >= 0, "a negative latency");
        c.vpn->dispose();
    }
    turn();
    return 0;
}
