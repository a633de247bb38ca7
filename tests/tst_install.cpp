#include "isolatedenvironment.h"
#include "standinnode.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString appId = QStringLiteral(APP_ID);

struct Run
{
    int exitCode;
    QByteArray output;
};

Run run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return {-1, program.toUtf8() + ": " + process.errorString().toUtf8()};
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAll()};
}

} // namespace

// The program as the package installs it: what lands where, the desktop files as the
// freedesktop validators see them, and the installed program talking to a node.
class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void installsWhereDebianExpects();
    void desktopFilesValidate_data();
    void desktopFilesValidate();
    void installedProgramAsksForTheBalance();

private:
    QString installed(const QString &relativePath) const { return prefix.filePath(relativePath); }

    QTemporaryDir root;
    QDir prefix;
};

void TestInstall::initTestCase()
{
    prefix = QDir(root.filePath(QStringLiteral("usr")));
    const Run install = run(QStringLiteral(CMAKE_COMMAND_PATH),
                            {QStringLiteral("--install"), QStringLiteral(BUILD_DIR),
                             QStringLiteral("--prefix"), prefix.path()});
    QVERIFY2(install.exitCode == 0, install.output.constData());
}

void TestInstall::installsWhereDebianExpects()
{
    QStringList files;
    QDirIterator everything(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (everything.hasNext())
        files.append(QDir(root.path()).relativeFilePath(everything.next()));
    files.sort();

    QStringList expected{
        "usr/bin/rivedediza-duza",
        "usr/share/applications/" + appId + ".desktop",
        "usr/share/doc/rivedediza-duza/changelog.gz",
        "usr/share/doc/rivedediza-duza/copyright",
        "usr/share/icons/hicolor/128x128/apps/" + appId + ".png",
        "usr/share/icons/hicolor/256x256/apps/" + appId + ".png",
        "usr/share/icons/hicolor/48x48/apps/" + appId + ".png",
        "usr/share/icons/hicolor/64x64/apps/" + appId + ".png",
        "usr/share/icons/hicolor/scalable/apps/" + appId + ".svg",
        "usr/share/man/man1/rivedediza-duza.1.gz",
        "usr/share/metainfo/" + appId + ".metainfo.xml",
    };
    expected.sort();
    QCOMPARE(files, expected);
    QVERIFY(QFileInfo(installed(QStringLiteral("bin/rivedediza-duza"))).isExecutable());

    // The desktop entry names the installed program and the icon by their installed names.
    QFile entry(installed("share/applications/" + appId + ".desktop"));
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray entryText = entry.readAll();
    QVERIFY(entryText.contains("\nExec=rivedediza-duza\n"));
    QVERIFY(entryText.contains("\nIcon=" + appId.toUtf8() + "\n"));
}

void TestInstall::desktopFilesValidate_data()
{
    QTest::addColumn<QString>("validator");
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("desktop entry") << "desktop-file-validate"
                                   << QStringList{"share/applications/" + appId + ".desktop"};
    QTest::newRow("AppStream data") << "appstreamcli"
        << QStringList{"validate", "--no-net", "share/metainfo/" + appId + ".metainfo.xml"};
}

void TestInstall::desktopFilesValidate()
{
    QFETCH(QString, validator);
    QFETCH(QStringList, arguments);
    arguments.last() = installed(arguments.last());

    const Run validation = run(validator, arguments);
    QVERIFY2(validation.exitCode == 0, validation.output.constData());
}

void TestInstall::installedProgramAsksForTheBalance()
{
    if (StandinNode::nodePortIsTaken())
        QSKIP("something already listens on 127.0.0.1:8332");

    StandinNode node;
    QVERIFY(node.start({}, 8332));
    QTemporaryDir scratch;
    QProcess program;
    program.setProcessEnvironment(isolatedEnvironment(scratch.path()));
    program.setWorkingDirectory(scratch.path());
    program.start(installed(QStringLiteral("bin/rivedediza-duza")), QStringList());
    QVERIFY(program.waitForStarted(10000));

    QTRY_VERIFY_WITH_TIMEOUT(node.output().contains(" POST / getbalance 200"), 30000);
    QCOMPARE(program.state(), QProcess::Running);
    program.terminate();
    QVERIFY(program.waitForFinished(10000));
    QVERIFY(QFile::exists(QDir(scratch.path()).filePath(QStringLiteral("wallet.dat"))));
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
