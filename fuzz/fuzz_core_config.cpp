// The core configuration the engine receives in "start", and the redaction
// of its secrets from the core's error lines.

#include "fuzz_common.h"

#include "engine/core_config.h"

using namespace corvane::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    corvane::fuzz::ensureApp();
    const QByteArray text = corvane::fuzz::bytes(data, size);
    CoreConfig config;
    QString error;
    if (parseCoreConfig(text, &config, &error))
        (void)redact(QString::fromUtf8(text.left(400)), config.secrets);
    return 0;
}
