#include "secure_store.h"

#include "../platform/async.h"
#include "../platform/failure.h"

#include <QPointer>
#include <qt6keychain/keychain.h>

namespace corvane {

namespace {

template<typename Job>
QCoro::Task<Job *> runJob(Job *job)
{
    // The job deletes itself after finished(); keep it until we have read it.
    job->setAutoDelete(false);
    job->start();
    co_await qCoro(static_cast<QKeychain::Job *>(job), &QKeychain::Job::finished);
    co_return job;
}

[[noreturn]] void raise(QKeychain::Job *job, const char *what)
{
    const QString message = QStringLiteral("secure store %1 failed: %2").arg(QLatin1String(what), job->errorString());
    job->deleteLater();
    throw PlainFailure(message);
}

} // namespace

const QStringList &KeychainSecureStore::knownKeys()
{
    static const QStringList keys{QStringLiteral("auth_token"), QStringLiteral("profile_cache"),
                                  QStringLiteral("vpn_cfg_cached_config_normal")};
    return keys;
}

KeychainSecureStore::KeychainSecureStore(QString service) : m_service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key, SecureOptions)
{
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(key);
    co_await runJob(job);
    if (job->error() == QKeychain::EntryNotFound) {
        job->deleteLater();
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError)
        raise(job, "read");
    const QString value = job->textData();
    job->deleteLater();
    co_return value;
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value, SecureOptions)
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setKey(key);
    job->setTextData(value);
    co_await runJob(job);
    if (job->error() != QKeychain::NoError)
        raise(job, "write");
    job->deleteLater();
}

QCoro::Task<> KeychainSecureStore::remove(QString key, SecureOptions)
{
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(key);
    co_await runJob(job);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        raise(job, "delete");
    job->deleteLater();
}

QCoro::Task<> KeychainSecureStore::removeAll(SecureOptions options)
{
    std::exception_ptr first;
    for (const QString &key : knownKeys()) {
        try {
            co_await remove(key, options);
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

QCoro::Task<> MemorySecureStore::enter(Op op, const QString &key)
{
    log.append({op, key});
    if (const int ms = m_delays.value(op); ms > 0) {
        ++m_pending;
        co_await delay(std::chrono::milliseconds(ms));
        --m_pending;
    }
    if (m_failures.value(op) > 0) {
        m_failures[op] -= 1;
        throw PlainFailure(QStringLiteral("injected secure store failure"));
    }
}

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString key, SecureOptions)
{
    co_await enter(Op::Read, key);
    if (!entries.contains(key))
        co_return std::nullopt;
    co_return entries.value(key);
}

QCoro::Task<> MemorySecureStore::write(QString key, QString value, SecureOptions)
{
    co_await enter(Op::Write, key);
    entries.insert(key, value);
}

QCoro::Task<> MemorySecureStore::remove(QString key, SecureOptions)
{
    co_await enter(Op::Remove, key);
    entries.remove(key);
}

QCoro::Task<> MemorySecureStore::removeAll(SecureOptions)
{
    co_await enter(Op::RemoveAll, QStringLiteral("*"));
    entries.clear();
}

} // namespace corvane
