// SQLite access for the devserver. Every statement is prepared with bound
// values; a failing statement is a bug of ours and throws (the HTTP layer turns
// it into a 500), never something a request body can cause.
#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

class QSqlQuery;

namespace devserver {

class Db {
public:
    Db();
    ~Db();

    // An empty path keeps everything in memory.
    bool open(const QString &path, QString *error);

    QSqlQuery exec(const QString &sql, const QVariantList &binds = {});
    int execAffected(const QString &sql, const QVariantList &binds = {});
    QVariant scalar(const QString &sql, const QVariantList &binds = {});
    std::optional<QVariantMap> row(const QString &sql, const QVariantList &binds = {});
    QList<QVariantMap> rows(const QString &sql, const QVariantList &binds = {});

    void begin();
    void commit();
    void rollback();

    // Removes every row of every table (the seed then runs again).
    void clearAll();
    bool isEmpty();

private:
    void createSchema();
    QString _connection;
    QSqlDatabase _db;
};

// Runs a block in one transaction; rolls back when it throws.
template <typename F>
auto inTransaction(Db &db, F &&f) -> decltype(f())
{
    db.begin();
    try {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            db.commit();
        } else {
            auto result = f();
            db.commit();
            return result;
        }
    } catch (...) {
        db.rollback();
        throw;
    }
}

}  // namespace devserver
