// The backend's records (account, subscription, server, device) from JSON.

#include "fuzz_common.h"

#include "core/models/models.h"
#include "core/platform/failure.h"
#include "core/utils/plan_name.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApp();
    const QJsonDocument doc = QJsonDocument::fromJson(fuzz::bytes(data, size));
    // Malformed JSON or a top-level array gives an empty object here, so the record parsers also
    // run with every field absent.
    const QJsonObject o = doc.object();
    // Each record has its own try, so a Failure from one does not keep the others from running; an
    // exception of another type is not caught.
    try { (void)User::fromJson(o).displayEmail(QStringLiteral("@tg.example")); } catch (const Failure &) {}
    try { (void)Subscription::fromJson(o); } catch (const Failure &) {}
    try {
        const Server s = Server::fromJson(o);
        (void)s.flagEmoji();
        (void)s.isYouTube();
    } catch (const Failure &) {}
    try { (void)Device::fromJson(o); } catch (const Failure &) {}
    // Only top-level strings are tried, whatever their key.
    for (const QJsonValue &v : o) {
        if (v.isString()) {
            try { (void)parseIsoDateTime(v.toString()); } catch (const Failure &) {}
            (void)shortPlanName(v.toString());
        }
    }
    return 0;
}
