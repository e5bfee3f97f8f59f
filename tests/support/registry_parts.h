#pragma once

// Puts a test's own parts into a client registry.

#include "core/platform/device_info.h"
#include "core/platform/failure.h"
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

// A computer name as given, or a platform that refuses to tell it.
class FixedDeviceInfo final : public DeviceInfo {
public:
    explicit FixedDeviceInfo(QString name, bool refuse = false) : m_name(std::move(name)), m_refuse(refuse) {}
    QString computerName() const override
    {
        if (m_refuse)
            throw PlainFailure(QStringLiteral("refused"));
        return m_name;
    }

private:
    QString m_name;
    bool m_refuse;
};

} // namespace corvane::testing
