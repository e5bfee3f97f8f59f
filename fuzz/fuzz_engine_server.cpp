// The system engine's end of its protocol: request lines from three callers
// (root, a member of the control group, and a user who is neither), answered
// over real socket pairs, with the system guard loading its rules into a
// recording kernel. A line that starts with '1' or '2' comes from the member
// or the outsider; any other line from root.
//
// What must hold, whatever the lines: every nft transaction and the
// configuration handed to the core keep the invariants of engine_invariants.h,
// and the outsider never gets a tunnel started or a rule loaded.
//
// The core program does not exist, so a valid "start" fails at once instead
// of running anything.

#include "fuzz_common.h"
#include "engine_invariants.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include "engine/control_gate.h"
#include "engine/core_config.h"
#include "engine/engine_options.h"
#include "engine/peer_connection.h"
#include "engine/system_guard.h"
#include "engine/tunnel.h"
// The request handler is the server's own; reach it without a listener.
#define private public
#include "engine/engine_server.h"
#undef private

using namespace corvane::engine;
using corvane::fuzz::mustHold;

namespace {

constexpr qint64 kControlGid = 4242;

struct Client {
    PeerConnection *peer = nullptr;
    int far = -1;
    QByteArray heard;  // what the engine wrote to this client in the last input
};

struct World {
    QTemporaryDir dir;
    QList<QByteArray> transactions;
    NetGuard *net = nullptr;
    SystemGuard *guard = nullptr;
    Tunnel *tunnel = nullptr;
    EngineServer *server = nullptr;
    Client clients[3];

    World()
    {
        EngineOptions options;
        options.system = true;
        options.socketPath = dir.filePath(QStringLiteral("engine.sock"));
        options.coreCommand = {QStringLiteral("/nonexistent/core"), QStringLiteral("{config}")};
        options.controlGroup = QString::number(kControlGid);
        options.readyTimeoutMs = 50;
        Tunnel::Settings settings;
        settings.command = options.coreCommand;
        settings.configPath = dir.filePath(QStringLiteral("core.json"));
        settings.readyTimeoutMs = 50;
        settings.coreOutlivesEngine = false;
        tunnel = new Tunnel(settings);
        net = new NetGuard(std::make_unique<corvane::fuzz::RecordingKernel>(&transactions));
        guard = new SystemGuard(net);
        server = new EngineServer(options, tunnel);
        server->setSystemGuard(guard);
        // Root; a member of the control group; someone else, whom polkit is
        // never asked about (no process to ask for).
        const Caller callers[3] = {{0, 0, {}, ::getpid(), 1},
                                   {1001, 1001, {quint32(kControlGid)}, ::getpid(), 1},
                                   {1002, 1002, {}, 0, -1}};
        for (int i = 0; i < 3; ++i) {
            int fds[2];
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
            auto *socket = new QLocalSocket;
            socket->setSocketDescriptor(fds[0]);
            clients[i].far = fds[1];
            clients[i].peer = new PeerConnection(socket, callers[i].pid);
            clients[i].peer->setCaller(callers[i]);
            server->_peers.append(clients[i].peer);
        }
    }

    void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        char buf[65536];
        for (Client &c : clients) {
            ssize_t n;
            while ((n = ::read(c.far, buf, sizeof buf)) > 0)
                c.heard.append(buf, n);
        }
    }
};

// Pings stay on loopback: a fuzzed host name would mean real lookups.
QByteArray onLoopback(const QByteArray &line)
{
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (!doc.isObject() || doc.object().value(QStringLiteral("method")) != QLatin1String("ping"))
        return line;
    QJsonObject request = doc.object();
    QJsonObject args = request.value(QStringLiteral("args")).toObject();
    args.insert(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    request.insert(QStringLiteral("args"), args);
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    corvane::fuzz::ensureApp();
    static World world;
    for (Client &c : world.clients)
        c.heard.clear();
    for (QByteArray line : corvane::fuzz::bytes(data, size).split('\n')) {
        int from = 0;
        if (line.startsWith('1') || line.startsWith('2')) {
            from = line.at(0) - '0';
            line.remove(0, 1);
        }
        const qsizetype loadedBefore = world.transactions.size();
        const QByteArray startedBefore = world.server->_startedConfig;
        world.server->handleLine(world.clients[from].peer, onLoopback(line));
        world.settle();
        if (from == 2) {
            mustHold(world.transactions.size() == loadedBefore, "the outsider loaded firewall rules");
            mustHold(world.server->_startedConfig == startedBefore, "the outsider started a tunnel");
        }
    }
    mustHold(!world.clients[2].heard.contains("\"result\":\"started\""), "the outsider was told a tunnel started");
    if (!world.server->_startedConfig.isEmpty())
        corvane::fuzz::checkCoreConfig(world.server->_startedConfig);
    for (const QByteArray &t : std::as_const(world.transactions))
        corvane::fuzz::checkRuleset(t);
    // Each input starts from a machine without the engine's rules.
    world.guard->stopped();
    world.transactions.clear();
    world.server->_startedConfig.clear();
    return 0;
}
