// The development service's request bodies: every route that reads one,
// signed in as the seeded demo account, against an in-memory database.

#include "fuzz_common.h"

#include "devserver/app.h"
#include "devserver/http_server.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace devserver;

namespace {

// The first input byte, modulo the 19 rows, picks the method and path, so adding or moving rows
// changes which route an existing input reaches.
const char *const kRoutes[][2] = {
    {"POST", "/api/auth/send-code"},       {"POST", "/api/auth/verify-code"},
    {"POST", "/api/auth/devices-preview"}, {"DELETE", "/api/auth/devices-preview"},
    {"POST", "/api/devices/register"},     {"POST", "/api/devices/heartbeat"},
    {"POST", "/api/qr/confirm"},           {"POST", "/api/auth/join"},
    {"POST", "/api/auth/bind-email/send-code"}, {"POST", "/api/auth/bind-email/verify"},
    {"POST", "/api/promo/apply"},          {"POST", "/api/support-chat/link"},
    {"POST", "/api/support-chat/message"}, {"POST", "/dev/accounts"},
    {"POST", "/dev/fail"},                 {"POST", "/dev/version"},
    {"POST", "/dev/settings"},             {"POST", "/dev/session"},
    {"POST", "/dev/support/message"},
};

struct World {
    App app;
    QByteArray token;

    static Options options()
    {
        Options o;
        o.port = 0;
        o.vpnServers = false;
        return o;
    }

    World() : app(options())
    {
        QString error;
        // The message handler set by ensureApp swallows this text, but qFatal still aborts the
        // process.
        if (!app.start(&error))
            qFatal("devserver did not start");
        signIn();
    }

    // Calls the handler directly, without a socket. If the answer lacks data.token, each JSON
    // lookup falls through to an empty value and the token ends up empty.
    void signIn()
    {
        HttpRequest r;
        r.method = "POST";
        r.path = QStringLiteral("/dev/session");
        r.headers.insert("content-type", "application/json");
        r.body = R"({"email":"demo@corvane.example"})";
        const HttpResponse answer = app.handle(r);
        token = QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("data")).toObject()
                    .value(QStringLiteral("token")).toString().toUtf8();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    corvane::fuzz::ensureApp();
    // Built on the first call, after ensureApp, and kept for the whole run, so what one input
    // stores can affect later ones until the next reset.
    static World world;
    static int runs = 0;
    if (size == 0)
        return 0;
    // Keeps the database small over a long run.
    if (++runs % 2000 == 0) {
        world.app.reset();
        // Must follow the reset, so that the token sent below comes from a session made after it.
        world.signIn();
    }
    // A first byte of 20 gives 20 % 19 = 1, which is POST /api/auth/verify-code.
    const auto &route = kRoutes[data[0] % (sizeof kRoutes / sizeof kRoutes[0])];
    HttpRequest r;
    r.method = route[0];
    r.path = QString::fromLatin1(route[1]);
    r.headers.insert("content-type", "application/json");
    r.headers.insert("authorization", "Bearer " + world.token);
    r.headers.insert("x-device-id", "fuzz-device");
    // The selector byte is left out; a one-byte input therefore sends an empty body.
    r.body = corvane::fuzz::bytes(data + 1, size - 1);
    const HttpResponse answer = world.app.handle(r);
    (void)answer.status;
    return 0;
}
