#ifndef CREDENTIALSDIALOG_H
#define CREDENTIALSDIALOG_H

#include <QDialog>

class CredentialStore;

QT_BEGIN_NAMESPACE
namespace Ui {
class CredentialsDialog;
}
QT_END_NAMESPACE

// Asks for the node's RPC user name and password. It closes as accepted only once the
// credentials are saved and in use; when the keychain cannot take the password it says
// so and stays open, so the user decides whether to go on with it for this run only.
class CredentialsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CredentialsDialog(QWidget *parent = nullptr);
    ~CredentialsDialog() override;

private:
    void saveEntered();
    void showMemoryOnlyNotice();

    Ui::CredentialsDialog *ui;
    CredentialStore *store;
};

#endif // CREDENTIALSDIALOG_H
