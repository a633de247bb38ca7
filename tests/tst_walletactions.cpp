/*
 * Clicks the send button or invokes the new-address slot on a real main window, then checks the
 * JSON that arrives at a recording server or the log text after a node refuses the call. The
 * window sends one request of its own on start-up, so the recorded calls under test begin at index
 * 1. Each test gets a fresh stage from init(), and the window is a local of the test, so it is
 * gone before cleanup() drops the stage.
 */
#include "mainwindow.h"
#include "standinnode.h"
#include "startup.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

using WindowProbe::balanceText;
using WindowProbe::child;
using WindowProbe::logText;

// "Send" and the new-address call: what reaches the node, and what comes back.
class TestWalletActions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sendPostsTheFormAsTyped_data();
    void sendPostsTheFormAsTyped();
    void eachClickIsItsOwnCall();
    void nodeRefusalOfSendIsLogged_data();
    void nodeRefusalOfSendIsLogged();
    void newAddressSlotIsInvocableByName();

private:
    std::unique_ptr<WindowStage> stage;
};

void TestWalletActions::initTestCase()
{
    prepareTestEnvironment();
}

void TestWalletActions::init()
{
    stage = std::make_unique<WindowStage>();
}

void TestWalletActions::cleanup()
{
    stage.reset();
}

namespace {

// Text that is not valid JSON parses to a null document, whose object is empty, so the callers'
// comparisons fail on missing fields instead of crashing.
QJsonObject requestObject(const QByteArray &request)
{
    return QJsonDocument::fromJson(RecordingServer::bodyOf(request)).object();
}

} // namespace

void TestWalletActions::sendPostsTheFormAsTyped_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("amount");
    QTest::addColumn<QJsonArray>("params");

    // A null string and a negative amount mean that the field is not touched, so this row expects
    // the values the form starts with.
    QTest::newRow("untouched form") << QString() << -1.0 << QJsonArray{"Address", 0};
    QTest::newRow("spaces kept") << "  vlm1 abc  " << 2.5 << QJsonArray{"  vlm1 abc  ", 2.5};
    // The expected text is compared after parsing, so the request must have escaped the quotes and
    // the backslash correctly to give back the same characters.
    QTest::newRow("quotes and backslashes") << "a\"b\\c" << 0.01 << QJsonArray{"a\"b\\c", 0.01};
    QTest::newRow("largest amount") << "vlm1" << 99.99 << QJsonArray{"vlm1", 99.99};
}

void TestWalletActions::sendPostsTheFormAsTyped()
{
    QFETCH(QString, typed);
    QFETCH(double, amount);
    QFETCH(QJsonArray, params);

    MainWindow window;
    Startup::presentMainWindow(window);
    if (!typed.isNull()) {
        auto *address = child<QLineEdit>(window, "lineEditAddress");
        // Typed characters are added to what the field holds, so the starting text has to go
        // first.
        address->clear();
        QTest::keyClicks(address, typed);
    }
    if (amount >= 0)
        child<QDoubleSpinBox>(window, "spinBoxAmount")->setValue(amount);
    QTest::mouseClick(child<QPushButton>(window, "btnSend"), Qt::LeftButton);

    // Replies arrive through the event loop, so the count is polled. Two means the start-up
    // request plus this click.
    QTRY_COMPARE(stage->server.requests().size(), 2);
    const QJsonObject call = requestObject(stage->server.requests().at(1));
    QCOMPARE(call.value("method").toString(), QStringLiteral("sendtoaddress"));
    QCOMPARE(call.value("params").toArray(), params);
}

void TestWalletActions::eachClickIsItsOwnCall()
{
    MainWindow window;
    Startup::presentMainWindow(window);
    auto *send = child<QPushButton>(window, "btnSend");
    QTest::mouseClick(send, Qt::LeftButton);
    QTest::mouseClick(send, Qt::LeftButton);

    QTRY_COMPARE(stage->server.requests().size(), 3);
    // The poll above ends as soon as the third request is in. The extra 50 ms gives a surplus call
    // time to show up before the count is checked again.
    QTest::qWait(50);
    QCOMPARE(stage->server.requests().size(), 3);
    for (int index : {1, 2}) {
        const QJsonObject call = requestObject(stage->server.requests().at(index));
        QCOMPARE(call.value("method").toString(), QStringLiteral("sendtoaddress"));
        QCOMPARE(call.value("id").toString(), QStringLiteral("velmor_gui"));
    }
    // Sending must neither clear the form nor disable the button.
    QCOMPARE(child<QLineEdit>(window, "lineEditAddress")->text(), QStringLiteral("Address"));
    QVERIFY(send->isEnabled());
}

void TestWalletActions::nodeRefusalOfSendIsLogged_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<double>("amount");

    QTest::newRow("form default address") << QString() << 1.0;
    QTest::newRow("more than the balance") << "vlm1" + QString(40, QLatin1Char('c')) << 99.0;
}

void TestWalletActions::nodeRefusalOfSendIsLogged()
{
    QFETCH(QString, address);
    QFETCH(double, amount);

    StandinNode node;
    QVERIFY(node.start());
    // The port has to be set before the window exists, because the window queries the balance
    // without being asked.
    NodeEndpoint::setPortForTesting(node.port());
    MainWindow window;
    // Waiting for the balance puts its success line in the log before the click, which fixes the
    // order of the two lines expected below.
    QTRY_COMPARE(balanceText(window), QStringLiteral("12.50000000 VELMOR"));

    if (!address.isNull())
        child<QLineEdit>(window, "lineEditAddress")->setText(address);
    child<QDoubleSpinBox>(window, "spinBoxAmount")->setValue(amount);
    QTest::mouseClick(child<QPushButton>(window, "btnSend"), Qt::LeftButton);

    const QString expected = QStringLiteral(
        "[RPC Success] Balance verified via node runtime.\n"
        "[RPC Node Error]: Error transferring http://127.0.0.1:%1 - server replied: "
        "Internal Server Error").arg(node.port());
    QTRY_COMPARE(logText(window), expected);
    // The refused transfer must leave the displayed balance as it was.
    QCOMPARE(balanceText(window), QStringLiteral("12.50000000 VELMOR"));
}

void TestWalletActions::newAddressSlotIsInvocableByName()
{
    MainWindow window;
    const QMetaObject *meta = window.metaObject();
    const QList<QByteArray> slotOrder{"refreshWalletData()", "handleRPCResponse(QJsonObject)",
                                      "handleRPCError(QString)", "on_btnSend_clicked()",
                                      "on_btnGenerateAddress_clicked()"};
    // Compares neighbours in the list, so the slots must be declared in this relative order. A
    // later name that is missing gives -1 and fails the comparison.
    for (int index = 1; index < slotOrder.size(); ++index)
        QVERIFY(meta->indexOfSlot(slotOrder.at(index - 1)) < meta->indexOfSlot(slotOrder.at(index)));
    // No widget of this name exists to trigger the slot, so the call below goes through the
    // meta-object by name.
    QVERIFY(!window.findChild<QObject *>(QStringLiteral("btnGenerateAddress")));

    QVERIFY(QMetaObject::invokeMethod(&window, "on_btnGenerateAddress_clicked"));
    QTRY_COMPARE(stage->server.requests().size(), 2);
    const QJsonObject call = requestObject(stage->server.requests().at(1));
    QCOMPARE(call.value("method").toString(), QStringLiteral("getnewaddress"));
    QCOMPARE(call.value("params").toArray(), QJsonArray());
}

QTEST_MAIN(TestWalletActions)
#include "tst_walletactions.moc"
