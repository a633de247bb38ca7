#include "credentialsdialog.h"
#include "ui_credentialsdialog.h"

#include "credentialstore.h"

#include <QPushButton>

CredentialsDialog::CredentialsDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::CredentialsDialog)
    , store(new CredentialStore(this))
{
    ui->setupUi(this);

    const RpcCredentials inUse = currentRpcCredentials();
    ui->userNameEdit->setText(inUse.userName);
    if (!inUse.password.isEmpty())
        ui->passwordEdit->setPlaceholderText(tr("Unchanged; type to replace it"));
    ui->rememberCheckBox->setChecked(CredentialStore::isPasswordRemembered());
    ui->buttonBox->button(QDialogButtonBox::Ok)->setDefault(true);

    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &CredentialsDialog::saveEntered);
    connect(store, &CredentialStore::saved, this, &QDialog::accept);
    connect(store, &CredentialStore::keychainUnavailable, this,
            &CredentialsDialog::showMemoryOnlyNotice);
}

CredentialsDialog::~CredentialsDialog()
{
    delete ui;
}

void CredentialsDialog::saveEntered()
{
    RpcCredentials entered{ui->userNameEdit->text(), ui->passwordEdit->text()};
    // An empty field over a password in use means "keep it", as its hint says.
    if (entered.password.isEmpty())
        entered.password = currentRpcCredentials().password;

    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    store->save(entered, ui->rememberCheckBox->isChecked());
}

void CredentialsDialog::showMemoryOnlyNotice()
{
    ui->rememberCheckBox->setChecked(false);
    ui->rememberCheckBox->setEnabled(false);
    ui->keychainNoticeLabel->show();
    QPushButton *ok = ui->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(true);
    ok->setFocus();
}
