/*
 * Compares WalletDB with bare SQLite on single-key writes and reads. Each measurement builds a new
 * store in a temporary directory, runs its operations through perSecond(), and throws the store
 * away, so no round inherits rows from another. PreparedOnceStore is the plain side and also fills
 * the store that WalletDB then reads, so its table has to be one WalletDB understands. Opening and
 * filling happen before the clock starts.
 */
#include "rows.h"
#include "walletdb.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <sqlite3.h>

namespace {

const QByteArray value(64, 'v');

QByteArray keyFor(int index)
{
    return "key-" + QByteArray::number(index);
}

// A store file of its own for each measurement, gone when the measurement ends.
class ScratchStore
{
public:
    QString path() const { return directory.filePath(QStringLiteral("wallet.dat")); }

private:
    QTemporaryDir directory;
};

// Runs work count times and gives how many per second.
double perSecond(int count, const std::function<bool(int)> &work)
{
    QElapsedTimer elapsed;
    elapsed.start();
    for (int index = 0; index < count; ++index) {
        // A failed operation still counts towards the rate, but its note fails the whole run.
        if (!work(index))
            noteFailure(QStringLiteral("a store operation failed"));
    }
    return count / (elapsed.nsecsElapsed() / 1e9);
}

// The plain way: the same statements on a raw connection, each prepared once and reset
// between uses.
class PreparedOnceStore
{
public:
    explicit PreparedOnceStore(const QString &path)
    {
        sqlite3_open(path.toUtf8().constData(), &db);
        sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS main (key BLOB PRIMARY KEY NOT NULL, "
                         "value BLOB NOT NULL);", nullptr, nullptr, nullptr);
        // The table has to exist by now, because SQLite checks a statement against the schema when
        // preparing it.
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO main (key, value) VALUES (?, ?);", -1,
                           &insert, nullptr);
        sqlite3_prepare_v2(db, "SELECT value FROM main WHERE key = ?;", -1, &select, nullptr);
    }
    ~PreparedOnceStore()
    {
        // Statements go first: sqlite3_close() refuses to close a connection that still has
        // unfinalized ones.
        sqlite3_finalize(insert);
        sqlite3_finalize(select);
        sqlite3_close(db);
    }

    bool write(const QByteArray &key)
    {
        // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, so they must stay
        // alive through the step. A temporary from keyFor() does, as it lives until the whole call
        // expression ends.
        sqlite3_bind_blob(insert, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 2, value.constData(), int(value.size()), SQLITE_STATIC);
        const bool done = sqlite3_step(insert) == SQLITE_DONE;
        // Without the reset, the next call could not bind new values to this statement.
        sqlite3_reset(insert);
        return done;
    }

    bool read(const QByteArray &key, QByteArray &read)
    {
        sqlite3_bind_blob(select, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        const bool found = sqlite3_step(select) == SQLITE_ROW;
        if (found) {
            // Copies the bytes out before the reset below, which invalidates the column's pointer.
            read = QByteArray(static_cast<const char *>(sqlite3_column_blob(select, 0)),
                              sqlite3_column_bytes(select, 0));
        }
        sqlite3_reset(select);
        return found;
    }

    // Fills the store in one transaction, to have something to read.
    void fill(int count)
    {
        // Outside a transaction, each of the 1000 inserts would be a commit of its own.
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        for (int index = 0; index < count; ++index)
            write(keyFor(index));
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }

private:
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr;
    sqlite3_stmt *select = nullptr;
};

double walletDbWrites(int count)
{
    // Declared before the store, so it is destroyed after it and the directory outlives the open
    // database.
    ScratchStore scratch;
    WalletDB store;
    store.open(scratch.path());
    return perSecond(count, [&](int index) { return store.writeElement(keyFor(index), value); });
}

double preparedOnceWrites(int count)
{
    ScratchStore scratch;
    PreparedOnceStore store(scratch.path());
    return perSecond(count, [&](int index) { return store.write(keyFor(index)); });
}

constexpr int storedKeys = 1000;

double walletDbReads(int count)
{
    ScratchStore scratch;
    // This temporary closes its connection at the end of the statement, before WalletDB opens the
    // same file.
    PreparedOnceStore(scratch.path()).fill(storedKeys);
    WalletDB store;
    store.open(scratch.path());
    QByteArray read;
    // The index wraps to stay on stored keys: read 1000 asks for key-0 again, so a miss is a real
    // failure.
    return perSecond(count, [&](int index) { return store.readElement(keyFor(index % storedKeys), read); });
}

double preparedOnceReads(int count)
{
    ScratchStore scratch;
    PreparedOnceStore store(scratch.path());
    store.fill(storedKeys);
    QByteArray read;
    return perSecond(count, [&](int index) { return store.read(keyFor(index % storedKeys), read); });
}

} // namespace

QList<BenchRow> storeRows(const BenchSize &size)
{
    const int rounds = size.pick(5, 1);
    const int writes = size.pick(500, 20);
    const int reads = size.pick(100000, 1000);
    const MedianPair writeRates = alternate(rounds, [&] { return walletDbWrites(writes); },
                                            [&] { return preparedOnceWrites(writes); });
    const MedianPair readRates = alternate(rounds, [&] { return walletDbReads(reads); },
                                           [&] { return preparedOnceReads(reads); });
    return {{QStringLiteral("3. store writes, each a durable commit"), QStringLiteral("/s"),
             writeRates.ours, writeRates.plain, QStringLiteral(">= 0.9x")},
            {QStringLiteral("3. store reads"), QStringLiteral("/s"), readRates.ours,
             readRates.plain, QStringLiteral(">= 0.9x")}};
}
