// The version service's answer.

#include "fuzz_common.h"

#include "core/services/update_service.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApp();
    const QByteArray body = fuzz::bytes(data, size);
    // The file name and the map round trip run only on an answer that parseAnswer accepts;
    // otherwise the input ends here.
    if (const auto info = UpdateService::parseAnswer(body, 12)) {
        (void)UpdateService::fileNameFor(info->url);
        (void)UpdateInfo::fromMap(info->toMap());
    }
    return 0;
}
