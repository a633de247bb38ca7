/*
 * Checks the wallet store as a key/value file: what it creates, what it returns after being closed
 * and reopened, and what it refuses. Most tests write through one store inside a block, let it go
 * out of scope, and read through a second one, so the values must come from the file and not from
 * memory. The last test puts files made by something else at the store's path and requires their
 * bytes to survive an open and a read. Each test works on its own scratch path.
 */
#include "foreignfiles.h"
#include "scratchdirectory.h"
#include "walletdb.h"

#include <QFile>
#include <QTest>

namespace {

// A file that cannot be opened looks the same as an empty one, which is why the caller first makes
// sure that its expected contents are not empty.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file is closed when the function returns, so the bytes are flushed before a store opens the
// path. A failed check here marks the test as failed but returns from this helper alone.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

class TestWalletDB : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void createsTableOnFirstOpenAndReopens();
    void storesAndKeepsElements_data();
    void storesAndKeepsElements();
    void overwriteKeepsLastValue();
    void keysAreRawBytes();
    void missingKeyLeavesValueAlone();
    void closedStoreRefusesEverything();
    void leavesForeignFilesUntouched_data();
    void leavesForeignFilesUntouched();

private:
    std::unique_ptr<ScratchDirectory> scratch;
    QString path;
};

void TestWalletDB::init()
{
    scratch = std::make_unique<ScratchDirectory>();
    path = scratch->filePath(QStringLiteral("wallet.dat"));
}

void TestWalletDB::cleanup()
{
    scratch.reset();
}

void TestWalletDB::createsTableOnFirstOpenAndReopens()
{
    {
        WalletDB store;
        QVERIFY(store.open(path));
    }
    QVERIFY(QFile::exists(path));
    // The primary key also adds an automatic index, but its sql column is NULL and group_concat
    // skips NULLs, so one CREATE statement remains.
    QCOMPARE(sqliteValue(path, "SELECT group_concat(sql, ';') FROM sqlite_master;"),
             QStringLiteral("CREATE TABLE main (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)"));

    WalletDB again;
    QVERIFY(again.open(path));
    QVERIFY(again.writeElement("k", "v"));
}

void TestWalletDB::storesAndKeepsElements_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("text") << QByteArray("name") << QByteArray("value");
    // Both columns are NOT NULL, so an empty value here, or an empty key in the next row, has to
    // be stored as a blob of length zero and not as NULL.
    QTest::newRow("empty value") << QByteArray("empty") << QByteArray("");
    QTest::newRow("empty key") << QByteArray("") << QByteArray("under the empty key");
    // The explicit length of 5 is needed because the constructor would otherwise stop at the first
    // NUL, leaving "k" as the key and nothing as the value.
    QTest::newRow("NUL bytes") << QByteArray("k\0ey\0", 5) << QByteArray("\0v\0a\0", 5);
    QTest::newRow("binary") << ForeignFiles::randomBytes(64) << ForeignFiles::randomBytes(4096);
    QTest::newRow("several MiB") << QByteArray("big") << ForeignFiles::randomBytes(6 * 1024 * 1024);
}

void TestWalletDB::storesAndKeepsElements()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);

    {
        WalletDB store;
        QVERIFY(store.open(path));
        QVERIFY(store.writeElement(QByteArray("neighbour"), QByteArray("n")));
        QVERIFY(store.writeElement(key, value));
        // The old content shows that a read replaces the buffer. With the empty value, a read that
        // left it alone would return "stale" and fail.
        QByteArray read("stale");
        QVERIFY(store.readElement(key, read));
        QCOMPARE(read, value);
    }

    WalletDB reopened;
    QVERIFY(reopened.open(path));
    QByteArray read("stale");
    QVERIFY(reopened.readElement(key, read));
    QCOMPARE(read.size(), value.size());
    QCOMPARE(read, value);
    QVERIFY(reopened.readElement(QByteArray("neighbour"), read));
    QCOMPARE(read, QByteArray("n"));
}

void TestWalletDB::overwriteKeepsLastValue()
{
    {
        WalletDB store;
        QVERIFY(store.open(path));
        QVERIFY(store.writeElement("key", "first"));
        QVERIFY(store.writeElement("key", "second"));
    }
    WalletDB reopened;
    QVERIFY(reopened.open(path));
    QByteArray read;
    QVERIFY(reopened.readElement("key", read));
    QCOMPARE(read, QByteArray("second"));
}

void TestWalletDB::keysAreRawBytes()
{
    // These keys differ by case, by length or by a NUL byte. Each is stored with its own index, so
    // if "Key" and "key" were treated as one, reading index 0 would give "1". The last key is 4
    // bytes long, against 3 for "key".
    const QList<QByteArray> keys{"Key", "key", "KEY", "", QByteArray(1, '\0'), QByteArray("key\0", 4)};
    {
        WalletDB store;
        QVERIFY(store.open(path));
        for (int index = 0; index < keys.size(); ++index)
            QVERIFY(store.writeElement(keys.at(index), QByteArray::number(index)));
    }
    WalletDB reopened;
    QVERIFY(reopened.open(path));
    for (int index = 0; index < keys.size(); ++index) {
        QByteArray read;
        QVERIFY(reopened.readElement(keys.at(index), read));
        QCOMPARE(read, QByteArray::number(index));
    }
}

void TestWalletDB::missingKeyLeavesValueAlone()
{
    WalletDB store;
    QVERIFY(store.open(path));
    QVERIFY(store.writeElement("present", "x"));

    QByteArray value("caller's bytes");
    QVERIFY(!store.readElement("absent", value));
    // Differs from the stored key by case alone, so it must count as missing.
    QVERIFY(!store.readElement("Present", value));
    QCOMPARE(value, QByteArray("caller's bytes"));
}

void TestWalletDB::closedStoreRefusesEverything()
{
    QByteArray value("untouched");
    WalletDB neverOpened;
    QVERIFY(!neverOpened.writeElement("k", "v"));
    QVERIFY(!neverOpened.readElement("k", value));

    WalletDB store;
    QVERIFY(store.open(path));
    QVERIFY(store.writeElement("k", "v"));
    store.close();
    // A second close on a closed store must do no harm.
    store.close();
    QVERIFY(!store.writeElement("k", "w"));
    QVERIFY(!store.readElement("k", value));
    QCOMPARE(value, QByteArray("untouched"));
}

void TestWalletDB::leavesForeignFilesUntouched_data()
{
    QTest::addColumn<QByteArray>("contents");
    // Whether open() is expected to succeed. The file must stay unchanged in either case.
    QTest::addColumn<bool>("opens");

    QTest::newRow("random bytes") << ForeignFiles::randomBytes(8192) << false;
    QTest::newRow("Berkeley DB wallet") << ForeignFiles::berkeleyDb() << false;
    QTest::newRow("SQLite file of another program")
        << ForeignFiles::sqliteDatabase("CREATE TABLE keys (id INTEGER PRIMARY KEY, secret BLOB);"
                                        "INSERT INTO keys (secret) VALUES (x'0badc0de');")
        << false;
    // This file opens because a table called main is already there, although its columns are not
    // the store's.
    QTest::newRow("table main of another shape")
        << ForeignFiles::sqliteDatabase("CREATE TABLE main (id INTEGER, note TEXT);"
                                        "INSERT INTO main VALUES (1, 'kept');")
        << true;
    QTest::newRow("truncated store") << ForeignFiles::truncatedStore() << false;
}

void TestWalletDB::leavesForeignFilesUntouched()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, opens);
    QVERIFY(!contents.isEmpty());
    writeFile(path, contents);

    {
        WalletDB store;
        QCOMPARE(store.open(path), opens);
        QByteArray value;
        // The result is ignored, since what matters is that the attempt leaves the file alone,
        // even after a failed open.
        store.readElement("k", value);
    }

    // Compared after the block has destroyed the store, so changes made while closing would be
    // seen too.
    QVERIFY(fileBytes(path) == contents);
}

QTEST_GUILESS_MAIN(TestWalletDB)
#include "tst_walletdb.moc"
