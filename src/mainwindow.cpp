#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "accessibility.h"
#include "credentialsdialog.h"
#include "keyboardmanners.h"
#include "nodecredentials.h"
#include "nodetext.h"
#include "rpcclient.h"

#include <QCloseEvent>
#include <QJsonArray>
#include <QMenu>
#include <QMessageBox>
#include <QShortcut>

#include <chrono>

namespace {

// Long enough for a keychain that answers at all to finish a change or two; a locked one
// waiting for its user is not waited for longer.
constexpr std::chrono::seconds keychainQuitBound{5};

} // namespace

MainWindow::MainWindow(QWidget *parent, PasswordKeychain *keychain)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , rpcClient(nullptr)
    , walletDatabase()
    , nodeCredentials(new NodeCredentials(this, keychain))
    , statusAnnouncer(nullptr)
{
    ui->setupUi(this);
    statusAnnouncer = new StatusAnnouncer(ui->statusbar);
    FieldKeys::keepIn(this);
    addSettingsMenu();
    connect(nodeCredentials, &NodeCredentials::notice, this, &MainWindow::appendToLog);
    nodeCredentials->fetchAfterFirstFrameOf(this);

    rpcClient = new RPCClient(this);
    rpcClient->setCredentials(nodeCredentials);
    connect(rpcClient, &RPCClient::rpcResponseReceived, this, &MainWindow::handleRPCResponse);
    connect(rpcClient, &RPCClient::rpcErrorOccurred, this, &MainWindow::handleRPCError);

    if (!walletDatabase.open(QStringLiteral("wallet.dat"))) {
        QMessageBox::critical(this, QStringLiteral("Storage Error"),
                              QStringLiteral("Failed to initiate data store engine."),
                              QMessageBox::Ok, QMessageBox::NoButton);
    }

    refreshWalletData();
}

MainWindow::~MainWindow()
{
    walletDatabase.close();
    delete ui;
}

// What the last OK asked of the keychain is done before the program goes, or recorded for the
// next start when the keychain takes too long; the log says what the window waits for.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (closing == Closing::Allowed || !nodeCredentials->isSaving()) {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    if (closing == Closing::WaitingForTheKeychain)
        return;
    closing = Closing::WaitingForTheKeychain;
    nodeCredentials->finishBeforeQuit(keychainQuitBound, this, [this] {
        closing = Closing::Allowed;
        close();
    });
}

void MainWindow::addSettingsMenu()
{
    QMenu *settingsMenu = ui->menubar->addMenu(tr("&Settings"));
    settingsMenu->addAction(tr("Node &credentials…"), this, &MainWindow::editNodeCredentials);
    settingsMenu->addSeparator();
    // The desktop's own key for leaving a program; closing the window is how it ends. A
    // platform that names none (the off-screen one) gets the usual Ctrl+Q.
    QAction *quit = settingsMenu->addAction(tr("&Quit"), this, &QWidget::close);
    quit->setShortcuts(QKeySequence::Quit);
    if (quit->shortcut().isEmpty())
        quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    new MenuKeys(ui->menubar, settingsMenu);
    // F10 opens the menu bar as on most desktops; the toolkit binds nothing to it here.
    auto *openMenuBar = new QShortcut(QKeySequence(Qt::Key_F10), this);
    connect(openMenuBar, &QShortcut::activated, this, [this, settingsMenu] {
        ui->menubar->setActiveAction(settingsMenu->menuAction());
    });
}

// New credentials apply to the next call; asking for the balance again shows at once
// whether the node takes them.
void MainWindow::editNodeCredentials()
{
    auto *dialog = new CredentialsDialog(nodeCredentials, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, &MainWindow::refreshWalletData);
    connect(dialog, &CredentialsDialog::noticeShown, statusAnnouncer, &StatusAnnouncer::announce);
    dialog->open();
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
    const QString balanceText = QString::number(currentBalance, 'f', 8) + QStringLiteral(" VELMOR");
    ui->labelBalanceValue->setText(balanceText);
    // A label's accessible name stands in for its text, so the name carries the value too.
    const QString spokenBalance = tr("Balance: %1").arg(balanceText);
    ui->labelBalanceValue->setAccessibleName(spokenBalance);
    const QString line = QStringLiteral("[RPC Success] Balance verified via node runtime.");
    // One announcement for both: a second would cut the first off mid-sentence.
    recordAndAnnounce(line, spokenBalance + QStringLiteral(". ") + line);
}

// The error text can hold the node's own words (its status line): they are shown and spoken as
// text, never as escapes or reordering that make the line read otherwise.
void MainWindow::handleRPCError(const QString &error)
{
    appendToLog(QStringLiteral("[RPC Node Error]: ") + NodeText::shownAsText(error));
}

void MainWindow::appendToLog(const QString &line)
{
    recordAndAnnounce(line, line);
}

// A listener hears each new line wherever the focus is, and the focus stays where it was.
void MainWindow::recordAndAnnounce(const QString &line, const QString &announcement)
{
    ui->textEditLog->appendPlainText(line);
    statusAnnouncer->announce(announcement);
}

void MainWindow::on_btnSend_clicked()
{
    const QString destination = ui->lineEditAddress->text();
    const double amount = ui->spinBoxAmount->value();
    rpcClient->sendRPCRequest(QStringLiteral("sendtoaddress"), QJsonArray{destination, amount});
}

void MainWindow::on_btnGenerateAddress_clicked()
{
    rpcClient->sendRPCRequest(QStringLiteral("getnewaddress"), QJsonArray());
}
