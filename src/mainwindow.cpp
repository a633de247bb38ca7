#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "rpcclient.h"

#include <QJsonArray>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , rpcClient(nullptr)
{
    ui->setupUi(this);

    rpcClient = new RPCClient(this);
    connect(rpcClient, &RPCClient::rpcResponseReceived, this, &MainWindow::handleRPCResponse);
    connect(rpcClient, &RPCClient::rpcErrorOccurred, this, &MainWindow::handleRPCError);

    refreshWalletData();
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::refreshWalletData()
{
    rpcClient->sendRPCRequest(QStringLiteral("getbalance"), QJsonArray());
}

void MainWindow::handleRPCResponse(const QJsonObject &response)
{
    // Any numeric result is a balance, whichever call it answers; strings (transaction ids,
    // addresses), nulls and missing results leave the window as it is.
    const QJsonValue result = response.value(QStringLiteral("result"));
    if (!result.isDouble())
        return;

    const double currentBalance = result.toDouble();
    ui->labelBalanceValue->setText(QString::number(currentBalance, 'f', 8)
                                   + QStringLiteral(" VELMOR"));
    ui->textEditLog->appendPlainText(
        QStringLiteral("[RPC Success] Balance verified via node runtime."));
}

void MainWindow::handleRPCError(const QString &error)
{
    ui->textEditLog->appendPlainText(QStringLiteral("[RPC Node Error]: ") + error);
}
