// The client's end of the engine protocol: lines as the engine sends them
// (answers to pending calls and calls of the engine's own).

#include "fuzz_common.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonValue>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

// The line handler is the channel's own; reach it without a socket.
#define private public
#define protected public
#include "core/platform/tunnel_channel.h"
#undef private
#undef protected

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApp();
    static EngineChannel *channel = [] {
        auto *c = new EngineChannel(QStringLiteral("/nonexistent/engine.sock"), QStringLiteral("/nonexistent/engine"));
        c->setMethodCallHandler([](const QString &method, const QJsonValue &args) {
            (void)method.size();
            (void)args.type();
        });
        return c;
    }();
    for (const QByteArray &line : fuzz::bytes(data, size).split('\n'))
        channel->handleLine(line.trimmed());
    return 0;
}
