/*
 * Installs the build into a temporary tree and checks the result from outside, by running other
 * programs and reading what they leave behind. initTestCase fills that tree once, and the tests of
 * the layout, the desktop files and the running program read it through installed(), so they
 * depend on it having succeeded. The package test goes its own way: it has CPack build a .deb from
 * the build directory and inspects that with dpkg-deb. The tools are started through run(), whose
 * merged output becomes the failure message.
 */
#include "isolatedenvironment.h"
#include "standinnode.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString appId = QStringLiteral(APP_ID);

// An exitCode of -1 stands for a program that did not start or that crashed, so comparing with 0
// covers those cases too.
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
    // Without a started process there is no output to show, so the program's name and the error
    // string take its place in the failure message.
    if (!process.waitForStarted(10000))
        return {-1, program.toUtf8() + ": " + process.errorString().toUtf8()};
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAll()};
}

// Returns what follows "key=" on the first line that starts with it, whatever group the line is
// in, or an empty array if there is none. With key "Categories", the line
// "Categories=Office;Finance;" gives "Office;Finance;". Including the '=' in the match keeps
// "Name" from matching "Name[de]=".
QByteArray entryValue(const QByteArray &entryText, const QByteArray &key)
{
    for (const QByteArray &line : entryText.split('\n')) {
        if (line.startsWith(key + '='))
            return line.mid(key.size() + 1);
    }
    return QByteArray();
}

QByteArray packageField(const QString &deb, const QString &field)
{
    return run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), deb, field}).output.trimmed();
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
    void packageRecommendsWhatLoadsAtRunTimeAndRunsNoScripts();

private:
    QString installed(const QString &relativePath) const { return prefix.filePath(relativePath); }

    QTemporaryDir root;
    // Points at usr below root only once initTestCase has run; before that it is the current
    // directory.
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
    // The walk starts above usr and includes hidden files, so a stray file beside usr fails the
    // comparison as well.
    QDirIterator everything(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (everything.hasNext())
        files.append(QDir(root.path()).relativeFilePath(everything.next()));
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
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
    // The comparison above sees only names; the execute permission needs its own check.
    QVERIFY(QFileInfo(installed(QStringLiteral("bin/rivedediza-duza"))).isExecutable());

    // The desktop entry names the installed program and the icon by their installed names.
    QFile entry(installed("share/applications/" + appId + ".desktop"));
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray entryText = entry.readAll();
    // The newlines on both sides pin the whole line: "TryExec=" or an added argument would not
    // match.
    QVERIFY(entryText.contains("\nExec=rivedediza-duza\n"));
    QVERIFY(entryText.contains("\nIcon=" + appId.toUtf8() + "\n"));
    // Menus file the program under Office or under Finance, by the desktop's own taste.
    const QList<QByteArray> categories = entryValue(entryText, "Categories").split(';');
    QVERIFY2(categories.contains("Office") && categories.contains("Finance"), entryText.constData());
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
    // Only the last argument is a path, stored relative to the prefix; options before it pass
    // through unchanged.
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
    // Declared after the node and the scratch directory, so it is destroyed first: if a check
    // below fails, the program is killed before its directory is removed.
    QProcess program;
    program.setProcessEnvironment(isolatedEnvironment(scratch.path()));
    program.setWorkingDirectory(scratch.path());
    program.start(installed(QStringLiteral("bin/rivedediza-duza")), QStringList());
    QVERIFY(program.waitForStarted(10000));

    QTRY_VERIFY_WITH_TIMEOUT(node.output().contains(" POST / getbalance 200"), 30000);
    // Having asked for the balance is not enough: the program must also have survived the reply.
    QCOMPARE(program.state(), QProcess::Running);
    program.terminate();
    QVERIFY(program.waitForFinished(10000));
    QVERIFY(QFile::exists(QDir(scratch.path()).filePath(QStringLiteral("wallet.dat"))));
}

// The .deb as CPack makes it from this build. The dependency scan is left out: it needs
// dpkg-dev, and what is checked here does not depend on it.
void TestInstall::packageRecommendsWhatLoadsAtRunTimeAndRunsNoScripts()
{
    QTemporaryDir output;
    const Run pack = run(QStringLiteral("cpack"),
                         {QStringLiteral("--config"), QStringLiteral(BUILD_DIR "/CPackConfig.cmake"),
                          QStringLiteral("-B"), output.path(),
                          QStringLiteral("-D"), QStringLiteral("CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF")});
    QVERIFY2(pack.exitCode == 0, pack.output.constData());
    const QStringList debs = QDir(output.path()).entryList({QStringLiteral("*.deb")});
    // Also guards first() below, which must not be called on an empty list.
    QCOMPARE(debs.size(), 1);
    const QString deb = QDir(output.path()).filePath(debs.first());

    // A Secret Service to reach, and the Wayland plugin, loaded only as the program runs.
    QStringList recommended;
    // "qt6-wayland, gnome-keyring" splits into two names, the second with a leading space that
    // trimmed() removes. The order in the field does not matter, as the list is sorted.
    for (const QByteArray &package : packageField(deb, QStringLiteral("Recommends")).split(','))
        recommended.append(QString::fromUtf8(package.trimmed()));
    recommended.sort();
    QCOMPARE(recommended, QStringList({"gnome-keyring", "qt6-wayland"}));

    // Installing and removing it never touches the user's wallet, settings or keychain
    // entry: nothing runs but dpkg's own unpacking.
    QTemporaryDir control;
    const Run unpacked = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--control"), deb, control.path()});
    QVERIFY2(unpacked.exitCode == 0, unpacked.output.constData());
    QStringList controlFiles = QDir(control.path()).entryList(QDir::Files);
    controlFiles.sort();
    // An exact list, so a maintainer script such as postinst or prerm would show up as an extra
    // name and fail here.
    QCOMPARE(controlFiles, QStringList({"control", "md5sums"}));
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
