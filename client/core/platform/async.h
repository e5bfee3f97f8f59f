#pragma once

// Small helpers for the coroutine sequences that run on the one event loop.

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace corvane {

// Every waiter waits for the next fire(); several may wait at once.
class AsyncLatch : public QObject {
    Q_OBJECT
public:
    QCoro::Task<> wait()
    {
        m_armed = true;
        co_await qCoro(this, &AsyncLatch::fired);
    }

public slots:
    // The wake-up is queued. A second one queued before the first arrives
    // would reach a waiter that has gone on, maybe ended and freed: every
    // fire() until the waiter waits again folds into the first.
    void fire()
    {
        if (!m_armed)
            return;
        m_armed = false;
        emit fired();
    }

signals:
    void fired();

private:
    bool m_armed = false;
};

// Holds a flag up for as long as it lives, in a coroutine frame: it is
// lowered on every way out, unless its owner is gone by then.
class RaisedFlag {
public:
    RaisedFlag(QObject *owner, bool &flag) : m_owner(owner), m_flag(flag) { m_flag = true; }
    ~RaisedFlag()
    {
        if (m_owner)
            m_flag = false;
    }
    RaisedFlag(const RaisedFlag &) = delete;
    RaisedFlag &operator=(const RaisedFlag &) = delete;

private:
    QPointer<QObject> m_owner;
    bool &m_flag;
};

// Waits without blocking the event loop.
inline QCoro::Task<> delay(std::chrono::milliseconds ms)
{
    if (ms.count() <= 0) {
        // Still yield once so callers never resume synchronously.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        co_return;
    }
    co_await QCoro::sleepFor(ms);
}

namespace detail {

template<typename T>
struct RaceState {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
};

template<>
struct RaceState<void> {
    std::exception_ptr error;
    bool finished = false;
};

template<typename T>
QCoro::Task<> runInto(QCoro::Task<T> task, std::shared_ptr<RaceState<T>> state,
                      std::shared_ptr<AsyncLatch> latch)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finished = true;
    latch->fire();
}

template<typename T>
QCoro::Task<bool> waitRace(std::shared_ptr<RaceState<T>> state, std::shared_ptr<AsyncLatch> latch,
                           std::chrono::milliseconds limit)
{
    if (!state->finished) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, latch.get(), &AsyncLatch::fire);
        timer.start(limit);
        co_await latch->wait();
    }
    if (!state->finished)
        co_return false;
    if (state->error)
        std::rethrow_exception(state->error);
    co_return true;
}

} // namespace detail

// Waits at most `limit` for `task`. Gives nothing when the time runs out first;
// the task then keeps running on its own and its result is dropped. A failure
// of the task before the limit is raised to the caller.
template<typename T>
QCoro::Task<std::optional<T>> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit)
{
    auto state = std::make_shared<detail::RaceState<T>>();
    auto latch = std::make_shared<AsyncLatch>();
    detail::runInto<T>(std::move(task), state, latch);
    if (!co_await detail::waitRace<T>(state, latch, limit))
        co_return std::nullopt;
    co_return std::move(state->value);
}

// The same for a task without a result: true when it finished in time.
inline QCoro::Task<bool> withTimeoutVoid(QCoro::Task<> task, std::chrono::milliseconds limit)
{
    auto state = std::make_shared<detail::RaceState<void>>();
    auto latch = std::make_shared<AsyncLatch>();
    detail::runInto<void>(std::move(task), state, latch);
    co_return co_await detail::waitRace<void>(state, latch, limit);
}

// Starts a task without waiting for it; its failure is dropped on purpose.
template<typename T>
void fireAndForget(QCoro::Task<T> task)
{
    [](QCoro::Task<T> t) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
        }
    }(std::move(task));
}

} // namespace corvane
