/*
 * Ties the wallet window together: requests leave through the RPC client, and its numeric results
 * and errors come back as signals that end in the log and an announcement.
 */
#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "walletdb.h"

#include <QJsonObject>
#include <QMainWindow>

class NodeCredentials;
class PasswordKeychain;
class RPCClient;
class StatusAnnouncer;

QT_BEGIN_NAMESPACE
namespace Ui {
class MainWindow;
}
QT_END_NAMESPACE

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Without a keychain given (one given must outlive the window), the desktop's own is used.
    explicit MainWindow(QWidget *parent = nullptr, PasswordKeychain *keychain = nullptr);
    ~MainWindow() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void refreshWalletData();
    void handleRPCResponse(const QJsonObject &response);
    void handleRPCError(const QString &error);
    // setupUi connects this slot by its name, so renaming it or the button silently breaks the
    // click.
    void on_btnSend_clicked();
    void on_btnGenerateAddress_clicked();

private:
    void addSettingsMenu();
    void editNodeCredentials();
    void appendToLog(const QString &line);
    void recordAndAnnounce(const QString &line, const QString &announcement);

    Ui::MainWindow *ui;
    RPCClient *rpcClient;
    WalletDB walletDatabase;
    NodeCredentials *nodeCredentials;
    StatusAnnouncer *statusAnnouncer;
    // A close during a save moves to WaitingForTheKeychain, where further closes are ignored;
    // Allowed then lets the window's own close() through, even if the keychain never answered.
    enum class Closing { NotAsked, WaitingForTheKeychain, Allowed };
    Closing closing = Closing::NotAsked;
};

#endif // MAINWINDOW_H
