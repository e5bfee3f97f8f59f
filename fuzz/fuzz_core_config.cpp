// The core configuration the engine receives in "start", through the
// configuration builder: what it builds for the core, and the system engine's
// capture rewrite with the firewall rules made from its addresses, hold the
// invariants of engine_invariants.h; the redaction of secrets runs on it too.

#include "fuzz_common.h"
#include "engine_invariants.h"

#include "engine/capture_config.h"
#include "engine/core_config.h"

using namespace corvane::engine;
using corvane::fuzz::mustHold;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    corvane::fuzz::ensureApp();
    const QByteArray text = corvane::fuzz::bytes(data, size);
    CoreConfig config;
    QString error;
    if (!parseCoreConfig(text, &config, &error)) {
        mustHold(!error.isEmpty(), "a refusal says why");
        return 0;
    }
    corvane::fuzz::checkCoreConfig(config.text);
    mustHold(config.readyPort != 0 && corvane::fuzz::loopbackLiteral(config.readyHost),
             "the engine waits for a loopback inbound");
    // (A secret made of stars may be what a redaction leaves; nothing to hide there.)
    for (const QString &secret : std::as_const(config.secrets))
        mustHold(secret.isEmpty() || secret.contains(u'*') || !redact(QString::fromUtf8(text.left(400)), config.secrets).contains(secret),
                 "a secret survives its redaction");

    // The system engine's rewrite, and the rules its endpoints become. The
    // server address comes from the same input, as a caller sends both.
    const QString serverIp = QString::fromUtf8(text.right(40)).section(u'"', -2, -2);
    CaptureConfig capture;
    if (!prepareCaptureConfig(config.text, serverIp, 41000, &capture, &error))
        return 0;
    corvane::fuzz::checkCoreConfig(capture.text);
    QList<QByteArray> transactions;
    NetGuard net{std::make_unique<corvane::fuzz::RecordingKernel>(&transactions)};
    for (bool killSwitch : {false, true}) {
        GuardPlan plan;
        plan.tproxyPort = 41000;
        plan.servers = capture.servers;
        plan.killSwitch = killSwitch;
        plan.ownerUid = 1000;
        net.apply(plan, &error);
    }
    for (const QByteArray &t : std::as_const(transactions))
        corvane::fuzz::checkRuleset(t);
    return 0;
}
