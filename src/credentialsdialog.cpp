#include "credentialsdialog.h"
#include "ui_credentialsdialog.h"

#include "credentialstore.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>

namespace {

// "~/…" as a shell would read it, since that is how people write a path in their home.
QString expandedPath(const QString &typed)
{
    const QString path = typed.trimmed();
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

} // namespace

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
    const CredentialChoice choice = currentCredentialChoice();
    ui->credentialsFileEdit->setText(choice.nodeFilePath);
    ui->fileRadio->setChecked(choice.source == CredentialChoice::NodeFile);
    ui->buttonBox->button(QDialogButtonBox::Ok)->setDefault(true);
    enableChosenSource();
    (nodeFileChosen() ? ui->credentialsFileEdit : ui->userNameEdit)->setFocus();

    connect(ui->fileRadio, &QRadioButton::toggled, this, &CredentialsDialog::enableChosenSource);
    // Choosing a source, by mouse or mnemonic, puts the cursor where its typing starts.
    connect(ui->enteredRadio, &QRadioButton::clicked, ui->userNameEdit,
            qOverload<>(&QWidget::setFocus));
    connect(ui->fileRadio, &QRadioButton::clicked, ui->credentialsFileEdit,
            qOverload<>(&QWidget::setFocus));
    connect(ui->credentialsFileEdit, &QLineEdit::textChanged, this,
            &CredentialsDialog::enableChosenSource);
    connect(ui->browseButton, &QPushButton::clicked, this, &CredentialsDialog::browseForNodeFile);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &CredentialsDialog::saveChoice);
    connect(store, &CredentialStore::saved, this, &QDialog::accept);
    connect(store, &CredentialStore::keychainUnavailable, this,
            &CredentialsDialog::showMemoryOnlyNotice);
    connect(store, &CredentialStore::passwordNotRemoved, this,
            &CredentialsDialog::showPasswordNotRemovedNotice);
}

CredentialsDialog::~CredentialsDialog()
{
    delete ui;
}

bool CredentialsDialog::nodeFileChosen() const
{
    return ui->fileRadio->isChecked();
}

void CredentialsDialog::enableChosenSource()
{
    const bool fromFile = nodeFileChosen();
    ui->enteredFields->setEnabled(!fromFile);
    ui->fileFields->setEnabled(fromFile);
    ui->buttonBox->button(QDialogButtonBox::Ok)
        ->setEnabled(!fromFile || !ui->credentialsFileEdit->text().trimmed().isEmpty());
}

// Such files often start with a dot, so the chooser shows hidden files.
void CredentialsDialog::browseForNodeFile()
{
    const QFileInfo current(expandedPath(ui->credentialsFileEdit->text()));
    auto *chooser = new QFileDialog(this, tr("The node's credentials file"),
                                    current.filePath().isEmpty() ? QDir::homePath() : current.path());
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::ExistingFile);
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    chooser->setFilter(chooser->filter() | QDir::Hidden);
    connect(chooser, &QFileDialog::fileSelected, ui->credentialsFileEdit, &QLineEdit::setText);
    chooser->open();
}

void CredentialsDialog::saveChoice()
{
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    if (nodeFileChosen()) {
        store->useNodeFile(expandedPath(ui->credentialsFileEdit->text()));
        return;
    }

    RpcCredentials entered{ui->userNameEdit->text(), ui->passwordEdit->text()};
    // An empty field over a password in use means "keep it", as its hint says.
    if (entered.password.isEmpty())
        entered.password = currentRpcCredentials().password;
    store->save(entered, ui->rememberCheckBox->isChecked());
}

// The dialog grows to show the whole notice, never squeezing it against the buttons.
void CredentialsDialog::showNotice(const QString &text)
{
    ui->keychainNoticeLabel->setText(text);
    ui->keychainNoticeLabel->show();
    layout()->activate();
    resize(width(), qMax(height(), heightForWidth(width())));
    QPushButton *ok = ui->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(true);
    ok->setFocus();
}

void CredentialsDialog::showMemoryOnlyNotice()
{
    ui->rememberCheckBox->setChecked(false);
    ui->rememberCheckBox->setEnabled(false);
    showNotice(tr("No keychain service is available, so the password cannot be remembered. "
                  "Press OK to use it until the program closes; you will be asked again next "
                  "time."));
}

void CredentialsDialog::showPasswordNotRemovedNotice(const QString &reason)
{
    showNotice(tr("The keychain did not remove the remembered password (%1), so nothing was "
                  "changed. Press OK to try again, or tick the box to keep it remembered.")
                   .arg(reason));
}
