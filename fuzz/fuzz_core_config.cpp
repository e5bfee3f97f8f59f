// The core configuration the engine receives in "start": what it builds for
// the core never names a file or a socket and never listens beyond loopback,
// and the redaction of its secrets from the core's error lines.

#include "fuzz_common.h"

#include "engine/capture_config.h"
#include "engine/core_config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace corvane::engine;

namespace {

void mustHold(bool condition)
{
    if (!condition)
        std::abort();
}

void check(const QJsonValue &v)
{
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            for (const char *forbidden : {"certificateFile", "keyFile", "dsSettings", "redirect", "sendThrough", "api",
                                          "reverse", "transport", "inboundDetour", "outboundDetour", "error"})
                mustHold(it.key() != QLatin1String(forbidden));
            if (it.key() == u"network")
                mustHold(it->toString() != u"domainsocket" && it->toString() != u"ds");
            if (it.key() == u"listen")
                mustHold(it->toString() == u"127.0.0.1");
            check(*it);
        }
    } else if (v.isArray()) {
        for (const QJsonValue &x : v.toArray())
            check(x);
    } else if (v.isString()) {
        mustHold(!v.toString().startsWith(QLatin1String("ext:")));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    corvane::fuzz::ensureApp();
    const QByteArray text = corvane::fuzz::bytes(data, size);
    CoreConfig config;
    QString error;
    if (!parseCoreConfig(text, &config, &error))
        return 0;
    const QJsonObject built = QJsonDocument::fromJson(config.text).object();
    check(built);
    mustHold(built.value(QStringLiteral("log")).toObject()
             == QJsonObject({{QStringLiteral("loglevel"), QStringLiteral("warning")},
                             {QStringLiteral("access"), QStringLiteral("none")}}));
    (void)redact(QString::fromUtf8(text.left(400)), config.secrets);
    // The system engine's rewrite of what was built keeps every inbound on loopback.
    CaptureConfig capture;
    if (prepareCaptureConfig(config.text, QString(), 41000, &capture, &error))
        check(QJsonDocument::fromJson(capture.text).object());
    return 0;
}
