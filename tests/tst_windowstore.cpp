/*
 * Builds the main window over different states of wallet.dat in the current directory and checks
 * that a store which cannot be opened leads to one error box, after which the window still fetches
 * and shows the balance. A catcher records the message boxes, and the stage's server receives the
 * balance request and sends the reply. Files that were there beforehand must come out byte for
 * byte the same. Each test has its own stage, which the window must not outlive.
 */
#include "foreignfiles.h"
#include "mainwindow.h"
#include "modalboxcatcher.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QFile>
#include <QTest>

#include <memory>

#include <unistd.h>

using WindowProbe::balanceText;

// The wallet store the window opens at start-up, and what it does with files it finds.
class TestWindowStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void createsEmptyWalletFile();
    void reportsStoreFailureAndCarriesOn_data();
    void reportsStoreFailureAndCarriesOn();

private:
    std::unique_ptr<WindowStage> stage;
};

void TestWindowStore::initTestCase()
{
    prepareTestEnvironment();
}

void TestWindowStore::init()
{
    stage = std::make_unique<WindowStage>();
}

void TestWindowStore::cleanup()
{
    stage.reset();
}

void TestWindowStore::createsEmptyWalletFile()
{
    {
        // Constructing and destroying the window is enough to create the file. The checks run
        // after it has gone.
        MainWindow window;
    }
    QVERIFY(QFile::exists(QStringLiteral("wallet.dat")));
    // One key/value table, and nothing in it yet.
    QCOMPARE(sqliteValue(QStringLiteral("wallet.dat"),
                         "SELECT group_concat(name, ';') FROM sqlite_master;"),
             QStringLiteral("main;sqlite_autoindex_main_1"));
    QCOMPARE(sqliteValue(QStringLiteral("wallet.dat"), "SELECT count(*) FROM main;"),
             QStringLiteral("0"));
}

void TestWindowStore::reportsStoreFailureAndCarriesOn_data()
{
    QTest::addColumn<QByteArray>("existingFile");
    QTest::addColumn<bool>("unwritable");
    // True when the error box is expected. The row with a differently shaped main table is the one
    // that opens without it.
    QTest::addColumn<bool>("failsToOpen");

    QTest::newRow("random bytes") << ForeignFiles::randomBytes(8192) << false << true;
    QTest::newRow("Berkeley DB wallet") << ForeignFiles::berkeleyDb() << false << true;
    QTest::newRow("SQLite file of another program")
        << ForeignFiles::sqliteDatabase("CREATE TABLE accounts (name TEXT, key BLOB);"
                                        "INSERT INTO accounts VALUES ('savings', x'c0ffee');")
        << false << true;
    QTest::newRow("truncated store") << ForeignFiles::truncatedStore() << false << true;
    QTest::newRow("table main of another shape")
        << ForeignFiles::sqliteDatabase("CREATE TABLE main (id INTEGER, note TEXT);"
                                        "INSERT INTO main VALUES (1, 'kept');")
        << false << false;
    // The contents are left empty because no file is written in this case.
    QTest::newRow("unwritable directory") << QByteArray() << true << true;
}

void TestWindowStore::reportsStoreFailureAndCarriesOn()
{
    QFETCH(QByteArray, existingFile);
    QFETCH(bool, unwritable);
    QFETCH(bool, failsToOpen);

    if (unwritable) {
        // Permissions do not bind root, so root gets a file system that takes no new files.
        if (geteuid() == 0)
            QDir::setCurrent(QStringLiteral("/proc"));
        else
            QFile::setPermissions(stage->scratch.path(), QFile::ReadOwner | QFile::ExeOwner);
    } else {
        // Goes out of scope at the end of this branch, which flushes the bytes before the window
        // opens the file.
        QFile file(QStringLiteral("wallet.dat"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(existingFile);
    }

    // The box appears while the window is being constructed, so the catcher has to be in place
    // first.
    ModalBoxCatcher catcher;
    {
        MainWindow window;
        QCOMPARE(catcher.boxes.size(), failsToOpen ? 1 : 0);
        if (failsToOpen) {
            QCOMPARE(catcher.boxes.first().title, QStringLiteral("Storage Error"));
            QCOMPARE(catcher.boxes.first().text, QStringLiteral("Failed to initiate data store engine."));
            QCOMPARE(catcher.boxes.first().icon, QMessageBox::Critical);
            QCOMPARE(catcher.boxes.first().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        }

        // The balance request must go out whether or not the store opened.
        QTRY_COMPARE(stage->server.requests().size(), 1);
        QVERIFY(RecordingServer::bodyOf(stage->server.requests().first()).contains("\"getbalance\""));
        // The whole number 4 has to be shown with eight decimals, as 4.00000000.
        stage->server.answer(0, RecordingServer::httpResponse(200, R"({"result":4})"));
        QTRY_COMPARE(balanceText(window), QStringLiteral("4.00000000 VELMOR"));
    }

    // Undoes both ways of blocking writes: the directory gets its write permission back so that
    // its contents can be removed, and the working directory returns from /proc.
    QFile::setPermissions(stage->scratch.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir::setCurrent(stage->scratch.path());
    // In the unwritable case there was no earlier file to compare with.
    if (!unwritable) {
        QFile file(QStringLiteral("wallet.dat"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == existingFile);
    }
}

QTEST_MAIN(TestWindowStore)
#include "tst_windowstore.moc"
