#include "credentialsdriver.h"
#include "credentialstore.h"
#include "filecontents.h"
#include "nodecredentials.h"
#include "rpcclient.h"
#include "standinnode.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QRadioButton>
#include <QSettings>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

using WindowProbe::balanceText;
using WindowProbe::child;
using WindowProbe::logText;

namespace {

// Builds the header value the server should have received. For "node:pw" that is "Basic
// bm9kZTpwdw==". It works on bytes throughout, so credentials that are not valid text are compared
// exactly.
QByteArray authorizationFor(const QByteArray &userColonPassword)
{
    return "Basic " + userColonPassword.toBase64();
}

// As a run before this one left it.
void chooseNodeFile(const QString &path)
{
    // Has to run before the window or the NodeCredentials object is created, as it stands for a
    // choice that was already saved by then.
    CredentialStore::recordChoice({CredentialChoice::NodeFile, path});
}

} // namespace

// Credentials read from the file a node rewrites at every start, at the moment of each call.
class TestCredentialsFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void signsWithTheFirstLineAsItIs_data();
    void signsWithTheFirstLineAsItIs();
    void unusableFileSendsNothing_data();
    void unusableFileSendsNothing();
    void nodeRestartNeedsNothingFromTheUser();
    void dialogSwitchesToTheFileAndBack();
    void browsingShowsHiddenFilesAndTakesThePick();
    void choiceAndPathSurviveARestart();
    void relativePathMeansWhereItWasTyped_data();
    void relativePathMeansWhereItWasTyped();

private:
    // Valid only between init() and cleanup(), while the stage exists. The leading dot makes the
    // file hidden, which the browsing test depends on.
    QString credentialsPath() const { return stage->scratch.filePath(QStringLiteral(".rpc-credentials")); }

    // Owns the recording server and the scratch folder. Qt Test calls init() and cleanup() around
    // each data row as well, so no row sees requests or files from the one before.
    std::unique_ptr<WindowStage> stage;
};

void TestCredentialsFile::initTestCase()
{
    prepareTestEnvironment();
}

void TestCredentialsFile::init()
{
    // Choices are saved in QSettings, so one left by an earlier test would otherwise decide where
    // the next window reads its credentials.
    QSettings().clear();
    stage = std::make_unique<WindowStage>();
    // Every request gets the same successful answer whatever it asks or carries. The server does
    // not judge credentials; the tests inspect the recorded header instead.
    stage->server.setResponder([](const QByteArray &) {
        return RecordingServer::httpResponse(200, R"({"result":3})");
    });
}

void TestCredentialsFile::cleanup()
{
    // Ends the stage together with the test instead of leaving it alive until the next init()
    // replaces it.
    stage.reset();
}

void TestCredentialsFile::signsWithTheFirstLineAsItIs_data()
{
    // The first column is what the file holds, the second the exact bytes expected in front of the
    // base64 step.
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QByteArray>("pair");

    QTest::newRow("bare pair") << QByteArray("node:f00d") << QByteArray("node:f00d");
    // Only the first colon parts user from password, so later ones, even a trailing one, belong to
    // the password and must survive.
    QTest::newRow("colons in the password") << QByteArray("u:pa:ss:") << QByteArray("u:pa:ss:");
    QTest::newRow("LF") << QByteArray("node:pw\n") << QByteArray("node:pw");
    QTest::newRow("CRLF") << QByteArray("node:pw\r\n") << QByteArray("node:pw");
    QTest::newRow("further lines ignored") << QByteArray("node:pw\nother:line\n") << QByteArray("node:pw");
    // A detour through QString as UTF-8 would replace these bytes, so the row fails if the pair is
    // ever decoded on its way to the header. Each hex escape here ends at a character that is not
    // a hex digit; a letter from a to f right after one would be taken into it.
    QTest::newRow("bytes that are not UTF-8") << QByteArray("n\xe9:\xff\x01pw") << QByteArray("n\xe9:\xff\x01pw");
    QTest::newRow("empty password") << QByteArray("node:") << QByteArray("node:");
    // "node:" is 5 bytes, so 4091 more make 4096, the largest size still accepted. The row with
    // one byte more is among the unusable files.
    const QByteArray fourKiB = "node:" + QByteArray(4096 - 5, 'x');
    QTest::newRow("exactly 4 KiB") << fourKiB << fourKiB;
}

void TestCredentialsFile::signsWithTheFirstLineAsItIs()
{
    QFETCH(QByteArray, contents);
    QFETCH(QByteArray, pair);
    QVERIFY(writeFile(credentialsPath(), contents));
    chooseNodeFile(credentialsPath());

    // Declared before the client, which is given a pointer to it, so that it is destroyed after
    // the client.
    NodeCredentials credentials;
    RPCClient client;
    client.setCredentials(&credentials);
    QSignalSpy responses(&client, &RPCClient::rpcResponseReceived);
    client.sendRPCRequest(QStringLiteral("getbalance"), QJsonArray());
    QVERIFY(responses.wait(5000));
    QCOMPARE(stage->server.requests().size(), 1);
    QCOMPARE(RecordingServer::header(stage->server.requests().first(), "Authorization"),
             authorizationFor(pair));
}

void TestCredentialsFile::unusableFileSendsNothing_data()
{
    // The kind tells the test function which obstacle to create; the reason is the end of the log
    // line expected for it.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("missing") << "missing" << "No such file or directory";
    QTest::newRow("a directory") << "directory" << "it is not a regular file";
    QTest::newRow("a FIFO nobody writes to") << "fifo" << "it is not a regular file";
    QTest::newRow("a device") << "device" << "it is not a regular file";
    QTest::newRow("1 MiB") << "huge" << "it is larger than 4 KiB";
    QTest::newRow("4 KiB and a byte") << "justTooLarge" << "it is larger than 4 KiB";
    // Its size reads as 0 and its first line holds a colon: only what is read tells, as for a
    // file that grows after it was measured.
    QTest::newRow("a /proc file larger than it is measured") << "procFile" << "it is larger than 4 KiB";
    QTest::newRow("empty") << "empty" << "it is empty";
    QTest::newRow("no colon") << "noColon" << "its first line is not user:password";
    QTest::newRow("colon only on the second line") << "colonLater" << "its first line is not user:password";
    QTest::newRow("not readable by this account") << "unreadable"
        << "Permission denied (it belongs to the account that runs the node)";
}

void TestCredentialsFile::unusableFileSendsNothing()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    QString path = credentialsPath();
    // "missing" matches no branch, so nothing is created at the path. A FIFO without a writer
    // blocks an ordinary open for reading, and /dev/zero never reaches an end, so a careless read
    // would hang on either. The file that is just too large has 5 + 4092 = 4097 bytes. The check
    // macros expand to single statements, which is why they can stand in this chain without
    // braces.
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir().mkdir(path));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == QLatin1String("device"))
        path = QStringLiteral("/dev/zero");
    else if (kind == QLatin1String("huge"))
        QVERIFY(writeFile(path, "node:" + QByteArray(1024 * 1024, 'x')));
    else if (kind == QLatin1String("justTooLarge"))
        QVERIFY(writeFile(path, "node:" + QByteArray(4096 - 4, 'x')));
    else if (kind == QLatin1String("procFile"))
        path = QStringLiteral("/proc/self/maps");
    else if (kind == QLatin1String("empty"))
        QVERIFY(writeFile(path, QByteArray()));
    else if (kind == QLatin1String("noColon"))
        QVERIFY(writeFile(path, "node-f00d\n"));
    else if (kind == QLatin1String("colonLater"))
        QVERIFY(writeFile(path, "node\nf00d:x\n"));
    else if (kind == QLatin1String("unreadable") && ::geteuid() == 0)
        path = QStringLiteral("/proc/sys/vm/compact_memory"); // write-only, even for root
    else if (kind == QLatin1String("unreadable")) {
        // The file must exist before its permissions can change. Root is not held back by
        // permission bits, which is why the branch above uses another path for that account.
        QVERIFY(writeFile(path, "node:pw"));
        QFile::setPermissions(path, QFileDevice::WriteOwner);
    }
    chooseNodeFile(path);

    MainWindow window;
    auto *client = window.findChild<RPCClient *>();
    // Connecting the spies after the window is built loses nothing only because the start-up
    // failure is reported later, from the event loop. An error emitted inside the constructor
    // would leave the count below at 0.
    QSignalSpy responses(client, &RPCClient::rpcResponseReceived);
    QSignalSpy errors(client, &RPCClient::rpcErrorOccurred);
    // The start-up call has already ended, unsent; now a click, from the event loop too.
    QTRY_COMPARE(errors.size(), 1);
    QTest::mouseClick(child<QPushButton>(window, "btnSend"), Qt::LeftButton);
    // Still 1 directly after the click: the failure must not be emitted from within the click
    // handler, but arrive once the event loop runs.
    QCOMPARE(errors.size(), 1);
    QTRY_COMPARE(errors.size(), 2);

    // Leaves time for a stray response, a third error or a late request to show up before the
    // counts are checked for good.
    QTest::qWait(100);
    QCOMPARE(responses.size(), 0);
    QCOMPARE(errors.size(), 2);
    QCOMPARE(stage->server.requests().size(), 0);
    // The two-argument form of arg() fills both places in one pass, so a percent sign and digit in
    // the path would not be taken for a placeholder.
    const QString line = QStringLiteral("[RPC Node Error]: Cannot read the node's credentials file %1: %2")
                             .arg(path, reason);
    // The whole log is compared: one line for the start-up call, one for the click, and nothing
    // else.
    QCOMPARE(logText(window), line + QLatin1Char('\n') + line);
}

void TestCredentialsFile::nodeRestartNeedsNothingFromTheUser()
{
    // Here the node itself writes the file; the test never does, and only tells it where.
    const QStringList nodeArguments{QStringLiteral("--credentials-file"), credentialsPath()};
    auto node = std::make_unique<StandinNode>();
    QVERIFY(node->start(nodeArguments));
    // Kept for the second start, as the window goes on calling the same port.
    const quint16 port = node->port();
    NodeEndpoint::setPortForTesting(port);
    chooseNodeFile(credentialsPath());

    MainWindow window;
    QTRY_COMPARE(balanceText(window), QStringLiteral("12.50000000 VELMOR"));

    node.reset();
    // With the old file gone, the credentials used after the restart can only come from the one
    // the new node writes.
    QVERIFY(!QFile::exists(credentialsPath()));
    // A restart takes a moment, and the window idles meanwhile: the connection the node
    // closed is closed on the program's side too before the next call.
    QTest::qWait(100);
    node = std::make_unique<StandinNode>();
    QVERIFY(node->start(nodeArguments, port));

    child<QLineEdit>(window, "lineEditAddress")->setText(QStringLiteral("vlm1") + QString(40, QLatin1Char('d')));
    child<QDoubleSpinBox>(window, "spinBoxAmount")->setValue(2);
    QTest::mouseClick(child<QPushButton>(window, "btnSend"), Qt::LeftButton);
    // Status 200 in the new node's output shows that it accepted the credentials, without anything
    // having been entered in the window.
    QTRY_VERIFY(node->output().contains(" POST / sendtoaddress 200"));
    // Called by name through the meta-object, so the method has to remain a slot or be marked
    // invokable under this name.
    QVERIFY(QMetaObject::invokeMethod(&window, "refreshWalletData"));
    // 12.5 less the 2 just sent.
    QTRY_COMPARE(balanceText(window), QStringLiteral("10.50000000 VELMOR"));
    QVERIFY2(!logText(window).contains(QStringLiteral("Error")), qPrintable(logText(window)));
}

void TestCredentialsFile::dialogSwitchesToTheFileAndBack()
{
    QVERIFY(writeFile(credentialsPath(), "node:from-the-file\n"));
    MainWindow window;
    window.show();
    // Waits for the start-up call, so that the request caused by the dialog is the one at index 1.
    QTRY_COMPARE(stage->server.requests().size(), 1);

    CredentialsDialog *dialog = CredentialsDriver::open(window);
    // Keyboard focus and the Return key below need the dialog to be the active window.
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    auto *fileRadio = CredentialsDriver::field<QRadioButton>(dialog, "fileRadio");
    auto *pathEdit = CredentialsDriver::field<QLineEdit>(dialog, "credentialsFileEdit");
    auto *userNameEdit = CredentialsDriver::field<QLineEdit>(dialog, "userNameEdit");
    auto *ok = CredentialsDriver::field<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok);
    // The ampersand marks the keyboard shortcut and is not part of the visible wording.
    QCOMPARE(QString(fileRadio->text()).remove(QLatin1Char('&')),
             QStringLiteral("Read them from the node's credentials file"));
    QVERIFY(userNameEdit->isEnabled());
    QVERIFY(!pathEdit->isEnabled());

    // A radio button reacts only on its indicator and label. The default click position, the
    // centre of the widget, can lie beyond them when the layout stretches it, so the click goes
    // near the left edge.
    QTest::mouseClick(fileRadio, Qt::LeftButton, {}, QPoint(5, fileRadio->height() / 2));
    QVERIFY(fileRadio->isChecked());
    QVERIFY(!userNameEdit->isEnabled());
    QVERIFY(!CredentialsDriver::field<QLineEdit>(dialog, "passwordEdit")->isEnabled());
    QVERIFY(!CredentialsDriver::field<QCheckBox>(dialog, "rememberCheckBox")->isEnabled());
    QVERIFY(pathEdit->isEnabled());
    QVERIFY(!ok->isEnabled()); // no path yet
    pathEdit->setFocus();
    QTest::keyClicks(pathEdit, credentialsPath());
    QVERIFY(ok->isEnabled());
    // Return in the path field stands in for pressing OK, so this also covers the dialog's default
    // button.
    QTest::keyClick(pathEdit, Qt::Key_Return);

    QTRY_COMPARE(stage->server.requests().size(), 2);
    // The line feed written to the file is missing from the expected pair, as only the first line
    // counts.
    QCOMPARE(RecordingServer::header(stage->server.requests().at(1), "Authorization"), authorizationFor("node:from-the-file"));
    // The dialog must be gone from the window's children before the next one is opened and
    // searched for its fields.
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());

    dialog = CredentialsDriver::open(window);
    QVERIFY(CredentialsDriver::field<QRadioButton>(dialog, "fileRadio")->isChecked());
    QCOMPARE(CredentialsDriver::field<QLineEdit>(dialog, "credentialsFileEdit")->text(), credentialsPath());
    auto *enteredRadio = CredentialsDriver::field<QRadioButton>(dialog, "enteredRadio");
    QCOMPARE(QString(enteredRadio->text()).remove(QLatin1Char('&')),
             QStringLiteral("Enter the user name and password"));
    QTest::mouseClick(enteredRadio, Qt::LeftButton, {}, QPoint(5, enteredRadio->height() / 2));
    CredentialsDriver::type(dialog, QStringLiteral("carol"), QStringLiteral("typed"));
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);

    QTRY_COMPARE(stage->server.requests().size(), 3);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(2), "Authorization"), authorizationFor("carol:typed"));
}

// A node's credentials file usually starts with a dot.
void TestCredentialsFile::browsingShowsHiddenFilesAndTakesThePick()
{
    QVERIFY(writeFile(credentialsPath(), "node:picked\n"));
    MainWindow window;
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    QTest::mouseClick(CredentialsDriver::field<QRadioButton>(dialog, "fileRadio"), Qt::LeftButton, {}, QPoint(5, 5));
    auto *pathEdit = CredentialsDriver::field<QLineEdit>(dialog, "credentialsFileEdit");
    // Names a file that does not exist, in the scratch folder. The chooser is expected to open in
    // that folder, and the later pick has to replace this text.
    QTest::keyClicks(pathEdit, stage->scratch.filePath(QStringLiteral("elsewhere")));
    auto *browse = CredentialsDriver::field<QPushButton>(dialog, "browseButton");
    QCOMPARE(QString(browse->text()).remove(QLatin1Char('&')), QStringLiteral("Browse…"));
    browse->click();

    QFileDialog *chooser = nullptr;
    // The assignment sits inside the polled condition, so the search is repeated until the chooser
    // exists and is visible.
    QTRY_VERIFY((chooser = dialog->findChild<QFileDialog *>()) && chooser->isVisible());
    QVERIFY(chooser->filter().testFlag(QDir::Hidden));
    QCOMPARE(chooser->directory().absolutePath(), QDir(stage->scratch.path()).absolutePath());
    chooser->selectFile(credentialsPath());
    // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
    // chooser's own version still runs.
    static_cast<QDialog *>(chooser)->accept();
    QCOMPARE(pathEdit->text(), credentialsPath());
}

void TestCredentialsFile::choiceAndPathSurviveARestart()
{
    QVERIFY(writeFile(credentialsPath(), "node:only-in-the-file"));
    {
        // The enclosing block destroys this window and its dialog before the second window is
        // created, which makes that one a restart.
        MainWindow window;
        CredentialsDialog *dialog = CredentialsDriver::open(window);
        QTest::mouseClick(CredentialsDriver::field<QRadioButton>(dialog, "fileRadio"), Qt::LeftButton, {}, QPoint(5, 5));
        QTest::keyClicks(CredentialsDriver::field<QLineEdit>(dialog, "credentialsFileEdit"), credentialsPath());
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
        QTRY_COMPARE(stage->server.requests().size(), 2);
    }

    QCOMPARE(CredentialStore::savedChoice().source, CredentialChoice::NodeFile);
    QCOMPARE(CredentialStore::savedChoice().nodeFilePath, credentialsPath());

    // New contents under the same path: the third request can carry them only if the file is read
    // again and not remembered from the first window.
    QVERIFY(writeFile(credentialsPath(), "node:rewritten-at-restart"));
    MainWindow restarted;
    QTRY_COMPARE(stage->server.requests().size(), 3);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(2), "Authorization"), authorizationFor("node:rewritten-at-restart"));

    QSettings settings;
    // Writes pending changes out, since the file is read directly below.
    settings.sync();
    QFile settingsFile(settings.fileName());
    QVERIFY(settingsFile.open(QIODevice::ReadOnly));
    const QByteArray stored = settingsFile.readAll();
    // Finding the path shows that this is the file holding the choice, which gives the two checks
    // for absent passwords their meaning.
    QVERIFY(stored.contains(credentialsPath().toUtf8()));
    QVERIFY(!stored.contains("only-in-the-file"));
    QVERIFY(!stored.contains("rewritten-at-restart"));
}

void TestCredentialsFile::relativePathMeansWhereItWasTyped_data()
{
    // What is typed into the path field, and whether it should resolve below the home folder or
    // below the scratch folder. Surrounding spaces must be dropped before either rule applies, so
    // " ~/node/creds  " still means the home folder.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("inTheHomeFolder");
    QTest::newRow("relative") << "node/creds" << false;
    QTest::newRow("from the dot") << "./node/creds" << false;
    QTest::newRow("with spaces around") << "  node/creds " << false;
    QTest::newRow("from the home folder") << "~/node/creds" << true;
    QTest::newRow("from the home folder, spaces around") << " ~/node/creds  " << true;
}

void TestCredentialsFile::relativePathMeansWhereItWasTyped()
{
    QFETCH(QString, typed);
    QFETCH(bool, inTheHomeFolder);
    // A home of its own, apart from the folder the program runs in.
    const QTemporaryDir home;
    const QByteArray previousHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    // Runs on every way out, including the early return of a failed check, so later tests do not
    // inherit this home. Being declared after the temporary folder, it puts HOME back before that
    // folder is removed.
    const auto restoreHome = qScopeGuard([&] { qputenv("HOME", previousHome); });
    const QDir meant(inTheHomeFolder ? home.path() : stage->scratch.path());
    QVERIFY(meant.mkdir(QStringLiteral("node")));
    QVERIFY(writeFile(meant.filePath(QStringLiteral("node/creds")), "node:typed-relative"));
    {
        MainWindow window;
        CredentialsDialog *dialog = CredentialsDriver::open(window);
        QTest::mouseClick(CredentialsDriver::field<QRadioButton>(dialog, "fileRadio"), Qt::LeftButton, {}, QPoint(5, 5));
        QTest::keyClicks(CredentialsDriver::field<QLineEdit>(dialog, "credentialsFileEdit"), typed);
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
        QTRY_COMPARE(stage->server.requests().size(), 2);
    }
    // The saved path must already be absolute: "./node/creds" is stored as the scratch folder's
    // path followed by node/creds, so it no longer depends on the folder a later run starts in.
    QCOMPARE(CredentialStore::savedChoice().nodeFilePath,
             meant.absoluteFilePath(QStringLiteral("node/creds")));

    const ScratchDirectory startedElsewhere;
    MainWindow restarted;
    QTRY_COMPARE(stage->server.requests().size(), 3);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(2), "Authorization"), authorizationFor("node:typed-relative"));
}

// Supplies main() with the application object the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestCredentialsFile)
#include "tst_credentialsfile.moc"
