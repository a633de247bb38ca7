/*
 * Exercises a wallet store where writes can fail: once while a second SQLite connection holds an
 * exclusive lock, and once over repeated rounds in which a separate writer process is killed at a
 * random moment. The writer prints an index for each element it reports as stored, and the test
 * reopens the file after each kill and looks up the indexes collected so far. Both tests finish
 * with SQLite's own integrity check. A new scratch directory per test keeps their files apart.
 */
#include "foreignfiles.h"
#include "scratchdirectory.h"
#include "storeelements.h"
#include "walletdb.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <sqlite3.h>

// The wallet store under a competing lock and under processes killed mid-write.
class TestStoreFaults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void exclusiveLockRefusesWritesWithoutDamage();
    void killedWriterLosesNoAcknowledgedWrite();

private:
    std::unique_ptr<ScratchDirectory> scratch;
    QString path;
};

void TestStoreFaults::init()
{
    scratch = std::make_unique<ScratchDirectory>();
    path = scratch->filePath(QStringLiteral("wallet.dat"));
}

void TestStoreFaults::cleanup()
{
    scratch.reset();
}

void TestStoreFaults::exclusiveLockRefusesWritesWithoutDamage()
{
    WalletDB store;
    QVERIFY(store.open(path));
    QVERIFY(store.writeElement("kept", "value"));

    sqlite3 *other = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &other), SQLITE_OK);
    QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);

    // The other connection holds the lock here, so both writes have to report failure, for a key
    // that exists as well as for a new one.
    QVERIFY(!store.writeElement("kept", "overwritten"));
    QVERIFY(!store.writeElement("new", "x"));

    QCOMPARE(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    // The same open store must work again once the lock is released, without being reopened.
    QVERIFY(store.writeElement("new", "x"));
    QByteArray value;
    QVERIFY(store.readElement("kept", value));
    QCOMPARE(value, QByteArray("value"));
    QVERIFY(store.readElement("new", value));
    QCOMPARE(value, QByteArray("x"));
    QCOMPARE(sqliteValue(path, "PRAGMA integrity_check;"), QStringLiteral("ok"));
}

void TestStoreFaults::killedWriterLosesNoAcknowledgedWrite()
{
    constexpr int rounds = 100;
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator moments(seed);
    // First index handed to the next writer. If the last acknowledgement was 7, element 8 may be
    // half done, so the next round starts at 9.
    qint64 next = 0;
    QList<qint64> acknowledged;
    qint64 losses = 0;

    for (int round = 0; round < rounds; ++round) {
        QProcess writer;
        writer.start(QStringLiteral(STORE_WRITER_PATH), {path, QString::number(next)});
        QVERIFY(writer.waitForStarted());
        // The moment is counted from the first acknowledged write, so that a slow start (a
        // sanitizer build on a busy machine) cannot use it all up before writing begins.
        QVERIFY(writer.waitForReadyRead(30000));
        // The upper bound is exclusive, so the wait is 0 to 74 ms.
        QTest::qWait(int(moments.bounded(0, 75)));
        writer.kill();
        QVERIFY(writer.waitForFinished());

        // Output such as "4\n5\n" splits into "4", "5" and an empty tail, which is skipped because
        // it would convert to 0.
        for (const QByteArray &ack : writer.readAllStandardOutput().split('\n')) {
            if (!ack.isEmpty())
                acknowledged.append(ack.toLongLong());
        }
        // The next writer starts past the element that may have been in flight at the kill.
        next = (acknowledged.isEmpty() ? next : acknowledged.last()) + 2;

        WalletDB reopened;
        QVERIFY2(reopened.open(path), qPrintable(QStringLiteral("round %1").arg(round)));
        // Each round checks the whole list again, so the count restarts to avoid adding up old
        // results.
        losses = 0;
        for (qint64 index : std::as_const(acknowledged)) {
            QByteArray value;
            if (!reopened.readElement(elementKey(index), value) || value != elementValue(index))
                ++losses;
        }
        QVERIFY2(losses == 0, qPrintable(QStringLiteral("round %1 lost %2").arg(round).arg(losses)));
    }

    QCOMPARE(sqliteValue(path, "PRAGMA integrity_check;"), QStringLiteral("ok"));
    qInfo("crash rounds: %d kills (seed %u), %lld acknowledged writes, %lld lost",
          rounds, seed, qint64(acknowledged.size()), losses);
    QVERIFY(!acknowledged.isEmpty());
}

QTEST_GUILESS_MAIN(TestStoreFaults)
#include "tst_storefaults.moc"
