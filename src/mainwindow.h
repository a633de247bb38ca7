#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QJsonObject>
#include <QMainWindow>

class RPCClient;

QT_BEGIN_NAMESPACE
namespace Ui {
class MainWindow;
}
QT_END_NAMESPACE

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

private slots:
    void refreshWalletData();
    void handleRPCResponse(const QJsonObject &response);
    void handleRPCError(const QString &error);

private:
    Ui::MainWindow *ui;
    RPCClient *rpcClient;
};

#endif // MAINWINDOW_H
