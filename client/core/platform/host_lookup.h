#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>

namespace corvane {

// Name lookup with a time limit, used as the "is there a network" probe.
class HostLookup {
public:
    virtual ~HostLookup() = default;
    // True when the name resolved to at least one address within the limit.
    virtual QCoro::Task<bool> resolves(QString host, std::chrono::milliseconds limit);
};

} // namespace corvane
