/*
 * Wraps one named Qt SQLite connection and owns the devserver's schema. After open succeeds, every
 * query helper goes through exec, which prepares, binds by position, runs, and throws
 * std::runtime_error on failure; the helpers differ only in how they read the result. open is the
 * one place that turns those exceptions into a false return with a message. Transactions belong to
 * the connection, so statements run between begin and commit take part in them without further
 * setup.
 */
#include "db.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include <stdexcept>

namespace devserver {

namespace {

// Runs in full at every open, which is why each statement says IF NOT EXISTS. An existing table is
// left as it is, so editing a column here does not change a database file created earlier. Indexes
// come after the tables they refer to. SQLite allows many NULLs in a UNIQUE column, so accounts
// without a telegram_id do not collide, whereas two empty strings would.
const char *const schema[] = {
    "CREATE TABLE IF NOT EXISTS accounts("
    " id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, name TEXT, vless_uuid TEXT NOT NULL UNIQUE,"
    " telegram_id TEXT UNIQUE, email_verified INTEGER NOT NULL DEFAULT 0,"
    " plan_name TEXT, sub_active INTEGER NOT NULL DEFAULT 0, end_at INTEGER NOT NULL DEFAULT 0,"
    " devices_limit INTEGER NOT NULL DEFAULT 5, created_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS devices("
    " id TEXT PRIMARY KEY, account_id TEXT NOT NULL, device_id TEXT NOT NULL, name TEXT NOT NULL,"
    " platform TEXT NOT NULL, last_seen INTEGER NOT NULL, created_at INTEGER NOT NULL,"
    " UNIQUE(account_id, device_id))",
    // Tokens are kept as hashes; "revoked" names why a token stopped working.
    "CREATE TABLE IF NOT EXISTS sessions("
    " token_hash TEXT PRIMARY KEY, account_id TEXT NOT NULL, device_id TEXT NOT NULL,"
    " revoked TEXT, created_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS codes("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL, code TEXT NOT NULL, purpose TEXT NOT NULL,"
    " account_id TEXT, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,"
    " used INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS outbox("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL, code TEXT NOT NULL, purpose TEXT NOT NULL,"
    " at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS qr_sessions("
    " token TEXT PRIMARY KEY, device_id TEXT NOT NULL, device_name TEXT NOT NULL, platform TEXT NOT NULL,"
    " created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, status TEXT NOT NULL,"
    " account_id TEXT, session_token TEXT)",
    "CREATE TABLE IF NOT EXISTS invites("
    " token TEXT PRIMARY KEY, account_id TEXT NOT NULL, created_at INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL, used_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS promo_codes("
    " code TEXT PRIMARY KEY, days INTEGER NOT NULL, expires_at INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS promo_redemptions("
    " code TEXT NOT NULL, account_id TEXT NOT NULL, at INTEGER NOT NULL, PRIMARY KEY(code, account_id))",
    "CREATE TABLE IF NOT EXISTS telegram_states("
    " state TEXT PRIMARY KEY, account_id TEXT NOT NULL, expires_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS telegram_codes("
    " code TEXT PRIMARY KEY, state TEXT NOT NULL, telegram_id TEXT NOT NULL, expires_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS web_sessions("
    " token_hash TEXT PRIMARY KEY, account_id TEXT NOT NULL, kind TEXT NOT NULL, expires_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS chats("
    " chat_id TEXT PRIMARY KEY, account_id TEXT, created_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS chat_messages("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, chat_id TEXT NOT NULL, sender TEXT NOT NULL, text TEXT NOT NULL,"
    " ts INTEGER NOT NULL, file_id TEXT)",
    "CREATE TABLE IF NOT EXISTS files("
    " id TEXT PRIMARY KEY, content_type TEXT NOT NULL, data BLOB NOT NULL, created_at INTEGER NOT NULL)",
    // VLESS ids that the loopback servers already accept but no account holds yet.
    "CREATE TABLE IF NOT EXISTS vless_spare(uuid TEXT PRIMARY KEY)",
    "CREATE INDEX IF NOT EXISTS codes_email ON codes(email, purpose)",
    "CREATE INDEX IF NOT EXISTS outbox_email ON outbox(email)",
    "CREATE INDEX IF NOT EXISTS messages_chat ON chat_messages(chat_id)",
    "CREATE INDEX IF NOT EXISTS sessions_device ON sessions(account_id, device_id)",
};

// Has to name every table in the schema above: a table added there but not here would keep its
// rows through clearAll.
const char *const tables[] = {"accounts", "devices", "sessions", "codes", "outbox", "qr_sessions", "invites",
                              "promo_codes", "promo_redemptions", "telegram_states", "telegram_codes",
                              "web_sessions", "chats", "chat_messages", "files", "vless_spare"};

// Positions count from 0 and follow the order of the "?" marks in the statement.
void bindAll(QSqlQuery &q, const QVariantList &binds)
{
    for (int i = 0; i < binds.size(); ++i)
        q.bindValue(i, binds[i]);
}

}  // namespace

// Qt looks connections up by name in a process-wide registry. Putting the object's address in the
// name keeps two live Db objects from replacing each other's connection.
Db::Db() : _connection(QStringLiteral("corvane-devserver-%1").arg(quintptr(this))) {}

Db::~Db()
{
    if (_db.isOpen())
        _db.close();
    // The member handle must be let go before removeDatabase, or Qt warns that the connection is
    // still in use. For the same reason, queries returned by exec should not outlive this object.
    _db = QSqlDatabase();
    QSqlDatabase::removeDatabase(_connection);
}

// The error pointer is written on failure without a null check, so callers must pass a valid one.
bool Db::open(const QString &path, QString *error)
{
    _db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connection);
    _db.setDatabaseName(path.isEmpty() ? QStringLiteral(":memory:") : path);
    if (!_db.open()) {
        *error = _db.lastError().text();
        return false;
    }
    try {
        exec(QStringLiteral("PRAGMA foreign_keys = OFF"));
        if (!path.isEmpty())
            exec(QStringLiteral("PRAGMA journal_mode = WAL"));
        createSchema();
    } catch (const std::exception &e) {
        *error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

void Db::createSchema()
{
    for (const char *statement : schema)
        exec(QString::fromUtf8(statement));
}

// Returns the query already executed and positioned before the first row, so callers must call
// next() before reading values. The exception text holds the SQL but not the bound values.
QSqlQuery Db::exec(const QString &sql, const QVariantList &binds)
{
    QSqlQuery q(_db);
    if (!q.prepare(sql))
        throw std::runtime_error(("prepare failed: " + q.lastError().text() + " in " + sql).toStdString());
    bindAll(q, binds);
    if (!q.exec())
        throw std::runtime_error(("statement failed: " + q.lastError().text() + " in " + sql).toStdString());
    return q;
}

// Meaningful for INSERT, UPDATE and DELETE. SQLite counts the rows an UPDATE matched, even when
// the new values equal the old ones.
int Db::execAffected(const QString &sql, const QVariantList &binds)
{
    return exec(sql, binds).numRowsAffected();
}

// Gives an invalid QVariant when there is no row. A NULL column also reads as null, so use row()
// where the two must be told apart.
QVariant Db::scalar(const QString &sql, const QVariantList &binds)
{
    QSqlQuery q = exec(sql, binds);
    return q.next() ? q.value(0) : QVariant();
}

std::optional<QVariantMap> Db::row(const QString &sql, const QVariantList &binds)
{
    QSqlQuery q = exec(sql, binds);
    if (!q.next())
        return std::nullopt;
    // Keyed by column name: if a SELECT yields two columns with the same name, the later one
    // replaces the earlier, so joins need aliases.
    QVariantMap m;
    const QSqlRecord rec = q.record();
    for (int i = 0; i < rec.count(); ++i)
        m.insert(rec.fieldName(i), q.value(i));
    return m;
}

QList<QVariantMap> Db::rows(const QString &sql, const QVariantList &binds)
{
    QSqlQuery q = exec(sql, binds);
    QList<QVariantMap> out;
    while (q.next()) {
        QVariantMap m;
        const QSqlRecord rec = q.record();
        for (int i = 0; i < rec.count(); ++i)
            m.insert(rec.fieldName(i), q.value(i));
        out.append(m);
    }
    return out;
}

// SQLite does not nest transactions, so calling this while one is open throws.
void Db::begin()
{
    if (!_db.transaction())
        throw std::runtime_error("cannot begin a transaction");
}

void Db::commit()
{
    if (!_db.commit())
        throw std::runtime_error("cannot commit");
}

void Db::rollback()
{
    // The result is ignored on purpose of the call in inTransaction, where the exception that led
    // here must go on to the caller.
    _db.rollback();
}

// Deletes in list order, which is free because the schema declares no foreign keys. AUTOINCREMENT
// counters are not reset, so new ids continue after the old ones. Without a surrounding
// transaction each DELETE commits separately.
void Db::clearAll()
{
    for (const char *table : tables)
        exec(QStringLiteral("DELETE FROM %1").arg(QString::fromLatin1(table)));
}

// Looks at accounts alone; rows left in other tables do not count.
bool Db::isEmpty()
{
    return scalar(QStringLiteral("SELECT COUNT(*) FROM accounts")).toInt() == 0;
}

}  // namespace devserver
