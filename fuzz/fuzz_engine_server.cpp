// The engine's end of its protocol: request lines from a client, answered
// over a real socket pair. The core program does not exist, so a valid
// "start" fails at once instead of running anything.

#include "fuzz_common.h"

#include <QJsonValue>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include "engine/core_config.h"
#include "engine/engine_options.h"
#include "engine/peer_connection.h"
#include "engine/tunnel.h"
// The request handler is the server's own; reach it without a listener.
#define private public
#include "engine/engine_server.h"
#undef private

using namespace corvane::engine;

namespace {

struct World {
    QTemporaryDir dir;
    Tunnel *tunnel = nullptr;
    EngineServer *server = nullptr;
    PeerConnection *peer = nullptr;
    int far = -1;

    World()
    {
        EngineOptions options;
        options.socketPath = dir.filePath(QStringLiteral("engine.sock"));
        options.coreCommand = {QStringLiteral("/nonexistent/core"), QStringLiteral("{config}")};
        options.readyTimeoutMs = 50;
        Tunnel::Settings settings;
        settings.command = options.coreCommand;
        settings.configPath = dir.filePath(QStringLiteral("core.json"));
        settings.readyTimeoutMs = 50;
        tunnel = new Tunnel(settings);
        server = new EngineServer(options, tunnel);
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
        auto *socket = new QLocalSocket;
        socket->setSocketDescriptor(fds[0]);
        far = fds[1];
        peer = new PeerConnection(socket, ::getpid());
    }

    // Whatever the engine wrote back is read and dropped.
    void drain()
    {
        QCoreApplication::processEvents();
        char buf[65536];
        while (::read(far, buf, sizeof buf) > 0) {
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    corvane::fuzz::ensureApp();
    static World world;
    for (QByteArray line : corvane::fuzz::bytes(data, size).split('\n')) {
        // Pings stay on loopback: a fuzzed host name would mean real lookups.
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject() && doc.object().value(QStringLiteral("method")) == QLatin1String("ping")) {
            QJsonObject request = doc.object();
            QJsonObject args = request.value(QStringLiteral("args")).toObject();
            args.insert(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
            request.insert(QStringLiteral("args"), args);
            line = QJsonDocument(request).toJson(QJsonDocument::Compact);
        }
        world.server->handleLine(world.peer, line);
    }
    world.drain();
    return 0;
}
