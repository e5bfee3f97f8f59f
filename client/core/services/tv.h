#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace corvane {

class BoolState;
class Registry;

// Asks the engine whether this device is a television ("isTv") and stores the
// answer in isTvProvider. No answer or a failure means no television. Never
// fails; the root starts it without waiting.
QCoro::Task<bool> detectTvAndSetOrientation(Registry &registry);

// isTvProvider as QML sees it: `Tv.isTv`.
class TvState : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Tv)
    QML_SINGLETON
    Q_PROPERTY(bool isTv READ isTv NOTIFY isTvChanged)
public:
    explicit TvState(BoolState *source, QObject *parent = nullptr);
    static TvState *create(QQmlEngine *engine, QJSEngine *);

    bool isTv() const;

signals:
    void isTvChanged();

private:
    QPointer<BoolState> m_source;
};

} // namespace corvane
