#include "credentialsdialog.h"
#include "ui_credentialsdialog.h"

#include "keyboardmanners.h"
#include "nodeendpoint.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <QShowEvent>

namespace {

// "~/…" as a shell would read it, since that is how people write a path in their home.
QString expandedPath(const QString &typed)
{
    const QString path = typed.trimmed();
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

// Saved as it is meant now: at the next start the working directory may be another.
QString absolutePath(const QString &typed)
{
    return QFileInfo(expandedPath(typed)).absoluteFilePath();
}

} // namespace

CredentialsDialog::CredentialsDialog(NodeCredentials *credentials, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::CredentialsDialog)
    , credentials(credentials)
    , shownListener(credentials->listener())
{
    ui->setupUi(this);
    FieldKeys::keepIn(this);
    offerTrustInListener();
    credentials->askKeychainAgain();

    ui->userNameEdit->setText(credentials->enteredUserName());
    if (credentials->hasPasswordToKeep())
        ui->passwordEdit->setPlaceholderText(tr("Unchanged; type to replace it"));
    ui->rememberCheckBox->setChecked(credentials->isPasswordRemembered());
    const CredentialChoice choice = credentials->choice();
    ui->credentialsFileEdit->setText(choice.nodeFilePath);
    ui->fileRadio->setChecked(choice.source == CredentialChoice::NodeFile);
    ui->buttonBox->button(QDialogButtonBox::Ok)->setDefault(true);
    enableChosenSource();
    showWhoListens();
    QLineEdit *firstField = nodeFileChosen() ? ui->credentialsFileEdit : ui->userNameEdit;
    firstField->setFocus();
    // Typing replaces what it holds, as wherever else the focus enters a field.
    firstField->selectAll();
    explainOnceAfter(firstField);
    if (credentials->isSaving())
        showSavingNotice();

    connect(ui->fileRadio, &QRadioButton::toggled, this, &CredentialsDialog::enableChosenSource);
    // Choosing a source, by mouse or mnemonic, puts the cursor where its typing starts.
    connect(ui->enteredRadio, &QRadioButton::clicked, ui->userNameEdit,
            qOverload<>(&QWidget::setFocus));
    connect(ui->fileRadio, &QRadioButton::clicked, ui->credentialsFileEdit,
            qOverload<>(&QWidget::setFocus));
    connect(ui->fileRadio, &QRadioButton::toggled, this, &CredentialsDialog::showWhoListens);
    connect(ui->credentialsFileEdit, &QLineEdit::textChanged, this,
            &CredentialsDialog::enableChosenSource);
    connect(ui->credentialsFileEdit, &QLineEdit::textChanged, this,
            &CredentialsDialog::showWhoListens);
    connect(ui->browseButton, &QPushButton::clicked, this, &CredentialsDialog::browseForNodeFile);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &CredentialsDialog::saveChoice);
    connect(credentials, &NodeCredentials::savingFinished, this, [this] {
        hideNotice();
        enableChosenSource();
    });
}

CredentialsDialog::~CredentialsDialog()
{
    delete ui;
}

// A notice the dialog opens with was set before anyone could listen: it is told as the dialog
// shows.
void CredentialsDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous() && ui->keychainNoticeLabel->isVisibleTo(this))
        emit noticeShown(ui->keychainNoticeLabel->text());
}

// A screen reader hears the control the focus starts on first, then what the dialog is for
// and who listens, once: the labels that say so are not read as the dialog gains the focus.
// They stay on screen for whoever reads them again.
void CredentialsDialog::explainOnceAfter(QLineEdit *firstField)
{
    firstField->setAccessibleDescription(ui->introLabel->text() + QLatin1Char(' ')
                                         + ui->nodeAccountLabel->text());
    firstField->installEventFilter(this);
}

bool CredentialsDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusOut) {
        auto *firstField = static_cast<QWidget *>(watched);
        firstField->removeEventFilter(this);
        firstField->setAccessibleDescription(QString());
    }
    return QDialog::eventFilter(watched, event);
}

bool CredentialsDialog::nodeFileChosen() const
{
    return ui->fileRadio->isChecked();
}

void CredentialsDialog::enableChosenSource()
{
    const bool fromFile = nodeFileChosen();
    // Tab stops at the chosen source alone, as in any group of choices, so the choice is
    // always heard on the way through; its mnemonic still reaches the other.
    ui->enteredRadio->setFocusPolicy(fromFile ? Qt::ClickFocus : Qt::StrongFocus);
    ui->fileRadio->setFocusPolicy(fromFile ? Qt::StrongFocus : Qt::ClickFocus);
    ui->enteredFields->setEnabled(!fromFile);
    ui->fileFields->setEnabled(fromFile);
    // Entered credentials can always be put in use: what an OK asks of a busy keychain
    // follows once it is free.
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
    // Its fields exist only now that it shows.
    FieldKeys::keepIn(chooser);
}

void CredentialsDialog::saveChoice()
{
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    if (nodeFileChosen()) {
        credentials->useNodeFile(absolutePath(ui->credentialsFileEdit->text()));
        accept();
        return;
    }
    const RpcCredentials typed{ui->userNameEdit->text(), ui->passwordEdit->text()};
    trustTickedAtOk = ui->trustListenerCheckBox->isChecked();
    if (keychainUnavailable) {
        credentials->useEnteredForThisRun(typed);
        acceptEntered();
        return;
    }
    credentials->saveEntered(typed, ui->rememberCheckBox->isChecked(), this,
                             [this](NodeCredentials::SaveOutcome outcome, const QString &reason) {
                                 saveFinished(outcome, reason);
                             });
    if (isVisible() && credentials->isSaving())
        showWaitingNotice();
}

// A keychain waiting for its user to unlock it may take for ever; the user need not wait.
void CredentialsDialog::showWaitingNotice()
{
    enableChosenSource();
    if (credentials->isWaitingForHandOver()) {
        showNotice(tr("Waiting for the keychain to hand over the remembered password, so that it "
                      "can be removed; it may be waiting for you to unlock it. OK uses these "
                      "credentials now, and the keychain then does what that OK asks. Cancel closes "
                      "this window; the change still applies once the keychain has handed it over."));
        return;
    }
    showNotice(tr("Waiting for the keychain to take the change. OK uses these credentials now, "
                  "and the keychain then does what that OK asks. Cancel closes this window; the "
                  "change still applies once the keychain has taken it."));
}

void CredentialsDialog::saveFinished(NodeCredentials::SaveOutcome outcome, const QString &reason)
{
    switch (outcome) {
    case NodeCredentials::SaveOutcome::Saved:
        acceptEntered();
        return;
    case NodeCredentials::SaveOutcome::KeychainUnavailable:
        showMemoryOnlyNotice(tr("No keychain service is available, so the password cannot be "
                                "remembered. Press OK to use it until the program closes."));
        return;
    case NodeCredentials::SaveOutcome::KeychainRefused:
        showMemoryOnlyNotice(tr("The keychain did not store the password (%1), so it cannot be "
                                "remembered. Press OK to use it until the program closes.")
                                 .arg(reason));
        return;
    case NodeCredentials::SaveOutcome::PasswordNotRemoved:
        showPasswordNotRemovedNotice(reason);
        return;
    case NodeCredentials::SaveOutcome::PasswordNotHeld:
        showPasswordNotHeldNotice();
        return;
    case NodeCredentials::SaveOutcome::RemovalUnconfirmed:
        showRemovalUnconfirmedNotice(reason);
        return;
    }
}

void CredentialsDialog::showWhoListens()
{
    const QString endpoint = NodeEndpoint::hostAndPort();
    switch (shownListener.state) {
    case ListenerOwner::Nobody:
        ui->nodeAccountLabel->setText(tr("Nothing listens on %1 now.").arg(endpoint));
        return;
    case ListenerOwner::Unknown:
        ui->nodeAccountLabel->setText(tr("Who listens on %1 cannot be told: %2.")
                                          .arg(endpoint, shownListener.problem));
        return;
    case ListenerOwner::Account:
        break;
    }
    const QString account = NodeListener::accountName(shownListener.uid);
    const std::optional<uint> nodeAccount = nodeAccountForChosenSource();
    if (!nodeAccount) {
        ui->nodeAccountLabel->setText(tr("The program on %1 runs as account %2 (uid %3); whose "
                                         "the node is, only its credentials file can tell.")
                                          .arg(endpoint, account)
                                          .arg(shownListener.uid));
        return;
    }
    if (shownListener.uid == *nodeAccount) {
        ui->nodeAccountLabel->setText(tr("The node on %1 runs as account %2 (uid %3).")
                                          .arg(endpoint, account)
                                          .arg(shownListener.uid));
        return;
    }
    // Whoever listens is not the node until the user says so, here.
    ui->nodeAccountLabel->setText(tr("The program on %1 runs as account %2 (uid %3), not as the "
                                     "node's account %4.")
                                      .arg(endpoint, account)
                                      .arg(shownListener.uid)
                                      .arg(NodeListener::accountName(*nodeAccount)));
}

// The calls judge a listener by the same account: the owner of the node's file, since the
// node wrote it; for entered credentials, our own or the one the user trusted.
std::optional<uint> CredentialsDialog::nodeAccountForChosenSource() const
{
    if (!nodeFileChosen())
        return credentials->nodeAccountForEntered();
    const QFileInfo nodeFile(absolutePath(ui->credentialsFileEdit->text()));
    if (!nodeFile.exists())
        return std::nullopt;
    return nodeFile.ownerId();
}

// Only entered credentials can be trusted to another account: the node's file names its own.
// The box sits among the entered fields, so it is offered only while they are chosen.
void CredentialsDialog::offerTrustInListener()
{
    if (shownListener.state != ListenerOwner::Account
        || shownListener.uid == credentials->nodeAccountForEntered())
        return;
    ui->trustListenerCheckBox->setText(
        tr("&Trust account %1 (uid %2) as the node's with these credentials")
            .arg(NodeListener::accountName(shownListener.uid))
            .arg(shownListener.uid));
    ui->trustListenerCheckBox->show();
}

// Trust goes with the credentials the dialog put in use, never with a dialog cancelled, and
// as the box was at the last OK: the keychain may answer long after.
void CredentialsDialog::acceptEntered()
{
    if (trustTickedAtOk)
        credentials->confirmNodeAccount(shownListener.uid);
    accept();
}

// The dialog grows to show the whole notice, never squeezing it against the buttons. A
// listener finds it again as the dialog's description for as long as it shows, and hears it
// once as it shows, wherever the focus is: the window announces it as it does its log lines,
// since a screen reader speaks an announcement from inside a dialog with the whole dialog
// read out before it. It is shown after any move of the focus it comes with, which would
// otherwise cut it short.
void CredentialsDialog::showNotice(const QString &text)
{
    ui->keychainNoticeLabel->setText(text);
    ui->keychainNoticeLabel->show();
    layout()->activate();
    resize(width(), qMax(height(), heightForWidth(width())));
    setAccessibleDescription(text);
    emit noticeShown(text);
}

void CredentialsDialog::hideNotice()
{
    ui->keychainNoticeLabel->hide();
    setAccessibleDescription(QString());
}

// Says what the keychain is busy with: an untick may be waiting for nothing but the
// remembered password, behind an unlock prompt nobody answers.
void CredentialsDialog::showSavingNotice()
{
    if (credentials->isWaitingForHandOver()) {
        showNotice(tr("Waiting for the keychain to hand over the remembered password, so that the "
                      "last change can remove it; it may be waiting for you to unlock it. OK uses "
                      "the credentials entered here now, and the keychain then does what that OK "
                      "asks."));
        return;
    }
    showNotice(tr("The keychain is still saving the last change. OK uses the credentials entered "
                  "here now, and the keychain then does what that OK asks."));
}

void CredentialsDialog::showMemoryOnlyNotice(const QString &text)
{
    keychainUnavailable = true;
    ui->rememberCheckBox->setChecked(false);
    ui->rememberCheckBox->setEnabled(false);
    enableChosenSource();
    ui->buttonBox->button(QDialogButtonBox::Ok)->setFocus();
    showNotice(text);
}

void CredentialsDialog::showPasswordNotRemovedNotice(const QString &reason)
{
    enableChosenSource();
    ui->buttonBox->button(QDialogButtonBox::Ok)->setFocus();
    showNotice(tr("The keychain did not remove the remembered password (%1), so nothing was "
                  "changed. Press OK to try again, or tick the box to keep it remembered.")
                   .arg(reason));
}

// The keychain never handed the password over, so the program cannot tell whether it is the
// only copy; the user proves they have it by typing it.
void CredentialsDialog::showPasswordNotHeldNotice()
{
    enableChosenSource();
    ui->passwordEdit->setFocus();
    showNotice(tr("The keychain has not handed over the remembered password, so it stays there "
                  "and nothing was changed. To remove it, type it and press OK with the box "
                  "unticked."));
}

// The new pair is in use already; only the old password's fate is unknown.
void CredentialsDialog::showRemovalUnconfirmedNotice(const QString &reason)
{
    enableChosenSource();
    ui->buttonBox->button(QDialogButtonBox::Ok)->setFocus();
    showNotice(tr("The keychain did not confirm that the remembered password was removed (%1), "
                  "so it may still be there. The new credentials are in use until the program "
                  "closes; the next start signs with the remembered user name and password "
                  "again. To remove them, unlock the keychain and press OK again with the box "
                  "unticked.")
                   .arg(reason));
}
