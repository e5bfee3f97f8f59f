// The support chat's server-sent event stream, fed in pieces of any size.

#include "fuzz_common.h"

#include "core/services/support_service.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApp();
    if (size == 0)
        return 0;
    // The first byte picks the chunk size, so chunk edges land everywhere.
    const size_t chunk = 1 + data[0] % 64;
    SseParser parser;
    for (size_t at = 1; at < size; at += chunk)
        (void)parser.feed(fuzz::bytes(data + at, std::min(chunk, size - at)));
    return 0;
}
