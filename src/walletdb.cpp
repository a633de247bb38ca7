/*
 * Keeps blobs in one SQLite table over a single connection that open() makes and the other methods
 * share. open() has to succeed before elements are read or written: it turns away a file holding
 * only other tables, then creates its own if absent. Reads and writes finalize their statements
 * before returning, so none is pending at close().
 */
#include "walletdb.h"

#include <sqlite3.h>

namespace {

const char createTableStatement[] =
    "CREATE TABLE IF NOT EXISTS main (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL);";

// True when the query's first column in its first row is a non-zero integer.
bool firstValueIsTrue(sqlite3 *db, const char *query)
{
    sqlite3_stmt *statement = nullptr;
    // A file that is no database fails here and reads as false; open() then fails at creating the
    // table.
    if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) != SQLITE_OK)
        return false;
    const bool isTrue = sqlite3_step(statement) == SQLITE_ROW
                        && sqlite3_column_int(statement, 0) != 0;
    sqlite3_finalize(statement);
    return isTrue;
}

} // namespace

WalletDB::WalletDB()
    : db(nullptr)
{
}

WalletDB::~WalletDB()
{
    close();
}

bool WalletDB::open(const QString &walletPath)
{
    const QByteArray path = walletPath.toUtf8();
    // SQLite usually hands back a connection even on failure, so db still needs close() after a
    // false return.
    if (sqlite3_open(path.constData(), &db) != SQLITE_OK)
        return false;
    if (holdsForeignTables())
        return false;
    return sqlite3_exec(db, createTableStatement, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// An SQLite file with tables but no "main" belongs to some other program; adding our
// table to it would change a file that is not ours.
bool WalletDB::holdsForeignTables()
{
    // Tables a and b give 2 = 2, foreign; Main and a give 2 = 1, not foreign. Without tables the
    // first condition is false, so a new file passes.
    return firstValueIsTrue(db, "SELECT count(*) > 0 AND count(*) = sum(lower(name) <> 'main') "
                                "FROM sqlite_master WHERE type = 'table';");
}

void WalletDB::close()
{
    if (db) {
        sqlite3_close(db);
        db = nullptr;
    }
}

bool WalletDB::writeElement(const QByteArray &key, const QByteArray &value)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO main (key, value) VALUES (?, ?);", -1,
                           &statement, nullptr)
        != SQLITE_OK)
        return false;

    // SQLITE_STATIC means SQLite makes no copy: both arrays must stay unchanged until the
    // statement is finalized.
    sqlite3_bind_blob(statement, 1, key.constData(), int(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(statement, 2, value.constData(), int(value.size()), SQLITE_STATIC);
    const int result = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return result == SQLITE_DONE;
}

bool WalletDB::readElement(const QByteArray &key, QByteArray &value)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM main WHERE key = ?;", -1, &statement, nullptr)
        != SQLITE_OK)
        return false;

    sqlite3_bind_blob(statement, 1, key.constData(), int(key.size()), SQLITE_STATIC);
    bool found = false;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        const void *blob = sqlite3_column_blob(statement, 0);
        const int size = sqlite3_column_bytes(statement, 0);
        // The blob's memory belongs to the statement, so it is copied before finalizing.
        value = QByteArray(static_cast<const char *>(blob), size);
        found = true;
    }
    sqlite3_finalize(statement);
    return found;
}
