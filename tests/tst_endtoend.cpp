#include "mainwindow.h"
#include "scratchdirectory.h"
#include "standinnode.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

// The real program against the stand-in node on the node's own fixed port.
class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void showsBalanceFromNodeOnFixedPort();
};

void TestEndToEnd::showsBalanceFromNodeOnFixedPort()
{
    // The port is fixed, so a listener already on it means a skip, not a failure.
    if (StandinNode::nodePortIsTaken())
        QSKIP("something already listens on 127.0.0.1:8332");

    ScratchDirectory scratch;
    StandinNode node;
    QVERIFY(node.start({QStringLiteral("--balance"), QStringLiteral("12.5")}, 8332));

    MainWindow window;
    auto *balance = window.findChild<QLabel *>(QStringLiteral("labelBalanceValue"));
    auto *log = window.findChild<QPlainTextEdit *>(QStringLiteral("textEditLog"));
    // Nothing is clicked: the window must ask by itself. The 12.5 is shown with eight decimals.
    QTRY_COMPARE(balance->text(), QStringLiteral("12.50000000 VELMOR"));
    QCOMPARE(log->toPlainText(), QStringLiteral("[RPC Success] Balance verified via node runtime."));
}

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
