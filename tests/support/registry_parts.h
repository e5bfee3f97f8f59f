#pragma once

// Puts a test's own parts into a client registry.

#include "core/services/registry.h"

#include <memory>
#include <utility>

namespace corvane::testing {

// Hands `registry` a new T through one of its setters and keeps a pointer to
// it for the test, e.g. give<MemoryPreferences>(registry, &Registry::setPreferences).
template<typename T, typename Base, typename... Args>
T *give(Registry &registry, void (Registry::*set)(std::unique_ptr<Base>), Args &&...args)
{
    auto owned = std::make_unique<T>(std::forward<Args>(args)...);
    T *kept = owned.get();
    (registry.*set)(std::move(owned));
    return kept;
}

} // namespace corvane::testing
