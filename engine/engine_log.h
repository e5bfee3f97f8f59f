#pragma once

#include <QString>

namespace corvane::engine {

// Keeps the engine's messages in a private file beside its socket as well as
// on stderr, for the client's diagnostics archive. The file (0600) is moved
// to ".1" at half of maxBytes, so the two together stay within maxBytes.
void installEngineLog(const QString &path, qint64 maxBytes = 5 * 1024 * 1024);

} // namespace corvane::engine
