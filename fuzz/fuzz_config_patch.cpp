// The tunnel configuration as the backend sends it, patched for the engine.

#include "fuzz_common.h"

#include "core/services/vpn_service.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApp();
    const QJsonDocument doc = QJsonDocument::fromJson(fuzz::bytes(data, size));
    if (!doc.isObject())
        return 0;
    const QJsonObject patched = VpnNotifier::_patchConfigForPlatform(doc.object());
    (void)QJsonDocument(patched).toJson(QJsonDocument::Compact);
    return 0;
}
