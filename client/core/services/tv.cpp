#include "tv.h"

#include "../platform/tunnel_channel.h"
#include "registry.h"
#include "state_controller.h"

#include <QJsonValue>
#include <QQmlEngine>

namespace corvane {

QCoro::Task<bool> detectTvAndSetOrientation(Registry &registry)
{
    bool isTv = false;
    try {
        const QJsonValue answer = co_await registry.tunnelChannel()->invoke(QStringLiteral("isTv"));
        isTv = answer.isBool() && answer.toBool();
    } catch (...) {
        // No engine or a failing one: an ordinary (non-television) layout.
    }
    registry.isTvProvider()->setValue(isTv);
    // A desktop window has no preferred orientation to request (landscape on a
    // television, portrait elsewhere): the window manager decides its shape.
    co_return isTv;
}

TvState::TvState(BoolState *source, QObject *parent) : QObject(parent), m_source(source)
{
    if (m_source)
        connect(m_source, &BoolState::valueChanged, this, &TvState::isTvChanged);
}

TvState *TvState::create(QQmlEngine *engine, QJSEngine *)
{
    // An engine without a registry (a bare QML tool) sees no television.
    Registry *registry = Registry::fromEngine(engine);
    return new TvState(registry ? registry->isTvProvider() : nullptr);
}

bool TvState::isTv() const { return m_source && m_source->value(); }

} // namespace corvane
