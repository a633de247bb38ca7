/*
 * Tests the main window in two ways: in-process against a recording server that plays the node,
 * and by starting the real program as a child process. Qt Test calls init() and cleanup() around
 * each data row, so every row gets a fresh WindowStage and with it a fresh server. The balance and
 * log tests go through windowAnsweredWith(), which sets the canned HTTP reply, builds a window and
 * waits until its RPC client has reported a response or an error; only then are the label and log
 * read. The last two tests watch the child's output and its core file limit.
 */
#include "isolatedenvironment.h"
#include "mainwindow.h"
#include "rpcclient.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLineEdit>
#include <QMenuBar>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <memory>

using WindowProbe::balanceText;
using WindowProbe::child;
using WindowProbe::logText;

namespace {

// Lists the object names in layout order, so a comparison checks position as well as membership.
// Use it only on layouts that hold nothing but widgets: for a spacer or nested layout, widget() is
// null and the call through it would crash.
QStringList itemNames(QLayout *layout)
{
    QStringList names;
    for (int index = 0; index < layout->count(); ++index)
        names << layout->itemAt(index)->widget()->objectName();
    return names;
}

} // namespace

// The window as the entry opens it: its form, the balance it shows and what it logs.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test runs the private slots in the order declared here, and a slot named with the suffix
    // _data supplies the rows for the slot of the same name without it.
    void opensAsTheEntryPresentsIt();
    void buildsTheForm_data();
    void buildsTheForm();
    void setsTheFormUp();
    void showsNumericResultAsBalance_data();
    void showsNumericResultAsBalance();
    void ignoresResultsThatAreNotNumbers_data();
    void ignoresResultsThatAreNotNumbers();
    void logsEachFailureOnce_data();
    void logsEachFailureOnce();
    void keepsTheConsoleQuiet();
    void crashLeavesNoCoreFile();

private:
    // Returns null when no single outcome arrives in time, so callers must check the pointer
    // before they dereference it.
    std::unique_ptr<MainWindow> windowAnsweredWith(const QByteArray &rawReply);

    // Holds the server the window talks to. It exists only between init() and cleanup(), so a
    // _data function, which runs before init(), must not touch it.
    std::unique_ptr<WindowStage> stage;
};

void TestMainWindow::initTestCase()
{
    prepareTestEnvironment();
}

void TestMainWindow::init()
{
    stage = std::make_unique<WindowStage>();
}

void TestMainWindow::cleanup()
{
    // Dropping the stage here ends the old one before init() builds the next; a plain assignment
    // in init() would construct the new stage while the old one was still alive.
    stage.reset();
}

std::unique_ptr<MainWindow> TestMainWindow::windowAnsweredWith(const QByteArray &rawReply)
{
    // The responder must be in place before the window exists, since the window sends its first
    // call without being asked. The reply is captured by value because the server keeps the lambda
    // after this function's argument may be gone.
    stage->server.setResponder([rawReply](const QByteArray &) { return rawReply; });
    auto window = std::make_unique<MainWindow>();
    auto *client = window->findChild<RPCClient *>();
    // Attaching the spies after the constructor loses nothing, because the reply is delivered by
    // the event loop, which does not run again until the wait below. Keep event processing out of
    // the lines between.
    QSignalSpy responses(client, &RPCClient::rpcResponseReceived);
    QSignalSpy errors(client, &RPCClient::rpcErrorOccurred);
    // The window's handlers were connected first, so they have run once a spy has fired.
    if (!QTest::qWaitFor([&] { return responses.size() + errors.size() == 1; }, 5000))
        return nullptr;
    return window;
}

void TestMainWindow::opensAsTheEntryPresentsIt()
{
    MainWindow window;
    Startup::presentMainWindow(window);

    QCOMPARE(window.windowTitle(), QStringLiteral("Rivedediza Duza"));
    QCOMPARE(window.size(), QSize(850, 550));
    // The identity desktops match the window to its menu entry by, and the entry's icon.
    QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("org.rivedediza.Duza"));
    // The sizes are sorted by width so that the comparison does not depend on the order in which
    // the icon reports them.
    QList<QSize> iconSizes = window.windowIcon().availableSizes();
    std::sort(iconSizes.begin(), iconSizes.end(),
              [](const QSize &a, const QSize &b) { return a.width() < b.width(); });
    QCOMPARE(iconSizes, QList<QSize>({QSize(48, 48), QSize(64, 64), QSize(128, 128)}));
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QCOMPARE(tabs->currentWidget()->objectName(), QStringLiteral("tab_2"));
    QCOMPARE(balanceText(window), QStringLiteral("Balance"));
    QCOMPARE(logText(window), QString());

    // The request leaves through the event loop, so the untouched label and log are checked before
    // this wait and the request itself is polled for.
    QTRY_COMPARE(stage->server.requests().size(), 1);
    QVERIFY(RecordingServer::bodyOf(stage->server.requests().first()).contains("\"getbalance\""));
    QCOMPARE(balanceText(window), QStringLiteral("Balance")); // no reply yet
}

void TestMainWindow::buildsTheForm_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");

    // Each entry is object name, exact class and parent's object name; the object name also serves
    // as the row's tag in the test output.
    const QList<std::array<const char *, 3>> objects = {
        {"centralwidget", "QWidget", "MainWindow"},
        {"verticalLayout_2", "QVBoxLayout", "centralwidget"},
        {"tabWidget", "QTabWidget", "centralwidget"},
        {"tab", "QWidget", "qt_tabwidget_stackedwidget"},
        {"labelBalanceValue", "QLabel", "tab"},
        {"tab_2", "QWidget", "qt_tabwidget_stackedwidget"},
        {"verticalLayout", "QVBoxLayout", "tab_2"},
        {"lineEditAddress", "QLineEdit", "tab_2"},
        {"spinBoxAmount", "QDoubleSpinBox", "tab_2"},
        {"btnSend", "QPushButton", "tab_2"},
        {"textEditLog", "QPlainTextEdit", "tab_2"},
        {"Console", "QWidget", "qt_tabwidget_stackedwidget"},
        {"progressBar", "QProgressBar", "centralwidget"},
        {"menubar", "QMenuBar", "MainWindow"},
        {"statusbar", "QStatusBar", "MainWindow"},
    };
    // Tab pages are reparented into the tab widget's internal stack.
    for (const auto &[name, className, parentName] : objects)
        QTest::newRow(name) << name << className << parentName;
}

void TestMainWindow::buildsTheForm()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);

    MainWindow window;
    QObject *object = window.findChild<QObject *>(name);
    QVERIFY(object);
    // className() gives the most derived class that has Q_OBJECT, so swapping a widget for such a
    // subclass fails this row even though findChild() would still find it.
    QCOMPARE(object->metaObject()->className(), className.toLatin1());
    QCOMPARE(object->parent()->objectName(), parentName);
}

void TestMainWindow::setsTheFormUp()
{
    MainWindow window;

    auto *tabs = child<QTabWidget>(window, "tabWidget");
    QCOMPARE(tabs->count(), 3);
    const QStringList titles{"Overview", "Send", "Page"};
    const QStringList pages{"tab", "tab_2", "Console"};
    for (int index = 0; index < 3; ++index) {
        QCOMPARE(tabs->tabText(index), titles.at(index));
        QCOMPARE(tabs->widget(index)->objectName(), pages.at(index));
    }
    // Index 1 is the "Send" page, so the window opens there and not on the first tab.
    QCOMPARE(tabs->currentIndex(), 1);
    // Without a layout on this page, nothing moves the balance label, and the fixed geometry
    // checked further down is what the user gets.
    QVERIFY(!child<QWidget>(window, "tab")->layout());
    QVERIFY(child<QWidget>(window, "Console")->children().isEmpty());

    QCOMPARE(itemNames(child<QVBoxLayout>(window, "verticalLayout_2")),
             QStringList({"tabWidget", "progressBar"}));
    QCOMPARE(itemNames(child<QVBoxLayout>(window, "verticalLayout")),
             QStringList({"lineEditAddress", "spinBoxAmount", "btnSend", "textEditLog"}));

    auto *label = child<QLabel>(window, "labelBalanceValue");
    QCOMPARE(label->geometry(), QRect(10, 45, 151, 31));
    QCOMPARE(label->text(), QStringLiteral("Balance"));

    auto *address = child<QLineEdit>(window, "lineEditAddress");
    QCOMPARE(address->text(), QStringLiteral("Address"));
    QCOMPARE(address->placeholderText(), QString());

    auto *amount = child<QDoubleSpinBox>(window, "spinBoxAmount");
    // These five values equal the defaults of QDoubleSpinBox; the test pins them so that a change
    // to the range or step shows up. The largest amount that can be entered is 99.99.
    QCOMPARE(amount->minimum(), 0.0);
    QCOMPARE(amount->maximum(), 99.99);
    QCOMPARE(amount->decimals(), 2);
    QCOMPARE(amount->singleStep(), 1.0);
    QCOMPARE(amount->value(), 0.0);

    QCOMPARE(child<QPushButton>(window, "btnSend")->text(), QStringLiteral("Send"));
    auto *log = child<QPlainTextEdit>(window, "textEditLog");
    QVERIFY(log->toPlainText().isEmpty());
    QVERIFY(!log->isReadOnly());
    // Zero means no limit on the number of lines, so old log entries are not dropped.
    QCOMPARE(log->maximumBlockCount(), 0);

    QCOMPARE(child<QProgressBar>(window, "progressBar")->value(), 24);
    QCOMPARE(child<QMenuBar>(window, "menubar")->geometry(), QRect(0, 0, 710, 22));
    QCOMPARE(child<QStatusBar>(window, "statusbar")->currentMessage(), QString());
    // menuBar() and statusBar() create an empty bar when none is installed, so comparing pointers
    // proves that the form's own bars are the ones in use.
    QCOMPARE(window.menuBar(), child<QMenuBar>(window, "menubar"));
    QCOMPARE(window.statusBar(), child<QStatusBar>(window, "statusbar"));
    QCOMPARE(window.centralWidget(), child<QWidget>(window, "centralwidget"));
}

// The label has eight fixed decimals, with no exponent and no digit grouping. So 1e-9 rounds to
// 0.00000000, 5e7 is written out as 50000000.00000000, and 1e20, which is beyond any 64-bit
// integer, still prints every digit.
void TestMainWindow::showsNumericResultAsBalance_data()
{
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QString>("label");

    QTest::newRow("zero") << QByteArray("0") << "0.00000000 VELMOR";
    QTest::newRow("negative") << QByteArray("-1.5") << "-1.50000000 VELMOR";
    QTest::newRow("stand-in default") << QByteArray("12.5") << "12.50000000 VELMOR";
    QTest::newRow("below one unit") << QByteArray("1e-9") << "0.00000000 VELMOR";
    QTest::newRow("exponent, no separators") << QByteArray("5e7") << "50000000.00000000 VELMOR";
    QTest::newRow("all eight decimals") << QByteArray("20999999.97690000")
                                        << "20999999.97690000 VELMOR";
    QTest::newRow("large") << QByteArray("1e20") << "100000000000000000000.00000000 VELMOR";
}

void TestMainWindow::showsNumericResultAsBalance()
{
    QFETCH(QByteArray, result);
    QFETCH(QString, label);

    // The result is spliced in without quotes, so it reaches the window as a JSON number: "-1.5"
    // gives {"result":-1.5,"error":null,...}.
    const auto window = windowAnsweredWith(
        RecordingServer::httpResponse(200, R"({"result":)" + result + R"(,"error":null,"id":"velmor_gui"})"));
    QVERIFY(window);
    QCOMPARE(balanceText(*window), label);
    QCOMPARE(logText(*window), QStringLiteral("[RPC Success] Balance verified via node runtime."));
}

// Every row is sent with status 200, so only the body decides. "numeric string" shows that "12.5"
// in quotes is not converted, and the last two rows have no object in which to look up a result.
// The "null" row carries an error object and still expects an empty log.
void TestMainWindow::ignoresResultsThatAreNotNumbers_data()
{
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("string") << QByteArray(R"({"result":"d2f1c0ffee","error":null})");
    QTest::newRow("null") << QByteArray(R"({"result":null,"error":{"code":-6}})");
    QTest::newRow("missing") << QByteArray(R"({"error":null,"id":"velmor_gui"})");
    QTest::newRow("boolean") << QByteArray(R"({"result":true})");
    QTest::newRow("object") << QByteArray(R"({"result":{"balance":1}})");
    QTest::newRow("numeric string") << QByteArray(R"({"result":"12.5"})");
    QTest::newRow("array body") << QByteArray("[12.5]");
    QTest::newRow("not JSON") << QByteArray("12.5");
}

void TestMainWindow::ignoresResultsThatAreNotNumbers()
{
    QFETCH(QByteArray, body);

    const auto window = windowAnsweredWith(RecordingServer::httpResponse(200, body));
    // A non-null window means the reply has already been handled, so the unchanged label and empty
    // log below are not just a check made too early.
    QVERIFY(window);
    QCOMPARE(balanceText(*window), QStringLiteral("Balance"));
    QCOMPARE(logText(*window), QString());
}

// The second row has a valid numeric result under status 500: the status must win, so the 7 may
// not appear as a balance. Its %1 stands for the server's port, which is unknown while the rows
// are built.
void TestMainWindow::logsEachFailureOnce_data()
{
    QTest::addColumn<QByteArray>("rawReply");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("401") << RecordingServer::httpResponse(401, "")
                         << "[RPC Node Error]: Host requires authentication";
    QTest::newRow("500 carrying a result")
        << RecordingServer::httpResponse(500, R"({"result":7})")
        << "[RPC Node Error]: Error transferring http://127.0.0.1:%1 - server replied: Internal Server Error";
}

void TestMainWindow::logsEachFailureOnce()
{
    QFETCH(QByteArray, rawReply);
    QFETCH(QString, logLine);

    const auto window = windowAnsweredWith(rawReply);
    QVERIFY(window);
    // Fills in the port of this row's server; the 401 line has no placeholder and stays as it is.
    // Comparing the whole log, not a part of it, is what catches a failure logged twice.
    QCOMPARE(logText(*window), logLine.replace(QStringLiteral("%1"), QString::number(stage->server.port())));
    QCOMPARE(balanceText(*window), QStringLiteral("Balance"));
}


void TestMainWindow::keepsTheConsoleQuiet()
{
    // The real program, quiet as shipped; with the by-name category switched back on the
    // known warning shows, which proves the check can see it. A run ends once the program
    // has created "wallet.dat", which it does after the form is built.
    struct Run
    {
        // False when the file did not appear within the 30 seconds allowed, for instance because
        // the program died early.
        bool windowBuilt;
        QByteArray output;
    };
    const auto runProgram = [](const QString &loggingRules) {
        // A file left by the previous run would end the wait at once, before the new process had
        // built its form.
        QFile::remove(QStringLiteral("wallet.dat"));
        QProcess program;
        QProcessEnvironment environment = isolatedEnvironment(QDir::currentPath());
        if (!loggingRules.isEmpty())
            environment.insert(QStringLiteral("QT_LOGGING_RULES"), loggingRules);
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(WALLET_APP_PATH), QStringList());
        program.waitForStarted();
        // The child inherits the test's working directory, so the relative name means the same
        // file to both.
        const bool windowBuilt = QTest::qWaitFor(
            [] { return QFile::exists(QStringLiteral("wallet.dat")); }, 30000);
        // Leaves time for messages printed just after the file is created.
        QTest::qWait(200);
        program.kill();
        // The process must have ended before its output is read, so that nothing still in the
        // pipes is missed.
        program.waitForFinished();
        return Run{windowBuilt, program.readAllStandardOutput() + program.readAllStandardError()};
    };

    const Run shipped = runProgram(QString());
    // A program that never got as far as its form would also print no warning, so the quiet checks
    // count only after this one.
    QVERIFY(shipped.windowBuilt);
    QVERIFY2(!shipped.output.contains("connectSlotsByName"), shipped.output.constData());
    QVERIFY2(!shipped.output.contains("[RPC"), shipped.output.constData());

    const Run control = runProgram(
        QStringLiteral("qt.core.qmetaobject.connectslotsbyname.warning=true"));
    QVERIFY(control.windowBuilt);
    QVERIFY2(control.output.contains("No matching signal for on_btnGenerateAddress_clicked()"),
             control.output.constData());
}

// The password, and the Authorization header made from it, sit in the program's memory. Even
// where the user allows core files, a crash must not write them to one.
void TestMainWindow::crashLeavesNoCoreFile()
{
    QProcess program;
    program.setProcessEnvironment(isolatedEnvironment(QDir::currentPath()));
    // The modifier runs in the child between fork and exec, so the test's own limit stays as it
    // was. Only async-signal-safe calls such as setrlimit() belong in it.
    program.setChildProcessModifier([] {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
    });
    program.start(QStringLiteral(WALLET_APP_PATH), QStringList());
    QVERIFY(program.waitForStarted());
    QVERIFY(QTest::qWaitFor([] { return QFile::exists(QStringLiteral("wallet.dat")); }, 30000));

    // Shows the limits in force in the running process, so it has to be read before the signal is
    // sent.
    QFile limits(QStringLiteral("/proc/%1/limits").arg(program.processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QByteArray table = limits.readAll();
    // Cuts the table from the label on and keeps that one line. simplified() then squeezes the
    // column padding to single spaces, so the two zeros compared are the soft and the hard limit;
    // with the hard one at zero, an unprivileged process cannot raise the soft one again.
    const QByteArray coreLimit = table.mid(table.indexOf("Max core file size")).split('\n').first();
    QVERIFY2(coreLimit.simplified().startsWith("Max core file size 0 0"), coreLimit.constData());

    // A signal whose default is a core dump, and one the sanitizers leave alone.
    ::kill(pid_t(program.processId()), SIGABRT);
    QVERIFY(program.waitForFinished());
    // Confirms that the signal really ended the program; a normal exit would make the search for
    // core files prove nothing.
    QCOMPARE(program.exitStatus(), QProcess::CrashExit);
    const QStringList cores = QDir::current().entryList({QStringLiteral("core*")}, QDir::Files);
    QVERIFY2(cores.isEmpty(), qPrintable(cores.join(QLatin1Char(' '))));
}

// The moc output is included below because the Q_OBJECT class is declared in this source file and
// not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
