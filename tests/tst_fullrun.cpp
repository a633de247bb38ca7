#include "scratchdirectory.h"
#include "standinnode.h"

#include <QProcess>
#include <QTest>

// Runs the whole program once, start to close, against the stand-in node. In the
// sanitizer build LeakSanitizer checks that run on its way out.
class TestFullRun : public QObject
{
    Q_OBJECT

private slots:
    void startBalanceSendClose_data();
    void startBalanceSendClose();
};

void TestFullRun::startBalanceSendClose_data()
{
    QTest::addColumn<bool>("plantLeak");
    QTest::newRow("as shipped") << false;
#if defined(__SANITIZE_ADDRESS__)
    QTest::newRow("control: a planted leak is reported") << true;
#endif
}

void TestFullRun::startBalanceSendClose()
{
    QFETCH(bool, plantLeak);
    ScratchDirectory scratch;
    StandinNode node;
    QVERIFY(node.start());

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), scratch.filePath(QStringLiteral("config")));
    if (plantLeak)
        environment.insert(QStringLiteral("FULLRUN_PLANT_LEAK"), QStringLiteral("1"));
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(scratch.path());
    program.start(QStringLiteral(FULLRUN_PATH), {QString::number(node.port())});
    QVERIFY(program.waitForFinished(120000));
    const QByteArray errors = program.readAllStandardError();

    // The planted leak must end in a non-zero exit code, so this row returns before the checks for
    // a normal run.
    if (plantLeak) {
        QVERIFY2(errors.contains("ERROR: LeakSanitizer: detected memory leaks"), errors.constData());
        QVERIFY(program.exitCode() != 0);
        return;
    }
    // Comes before the exit code so that a failure prints the sanitizer's report.
    QVERIFY2(!errors.contains("Sanitizer"), errors.constData());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    // Retried, since the node's output can arrive after the program has ended.
    QTRY_VERIFY(node.output().contains(" POST / sendtoaddress 200"));
    QVERIFY(QFile::exists(scratch.filePath(QStringLiteral("wallet.dat"))));
}

QTEST_GUILESS_MAIN(TestFullRun)
#include "tst_fullrun.moc"
