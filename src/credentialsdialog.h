#ifndef CREDENTIALSDIALOG_H
#define CREDENTIALSDIALOG_H

#include "nodecredentials.h"

#include <QDialog>

class QLineEdit;

#include <optional>

QT_BEGIN_NAMESPACE
namespace Ui {
class CredentialsDialog;
}
QT_END_NAMESPACE

// Asks where the node's RPC credentials come from: a user name and password entered here,
// or the credentials file the node writes at every start. It closes as accepted only once
// the choice is saved and in use; when the keychain cannot do what was asked it says so and
// stays open, so the user decides how to go on.
class CredentialsDialog : public QDialog
{
    Q_OBJECT

public:
    CredentialsDialog(NodeCredentials *credentials, QWidget *parent);
    ~CredentialsDialog() override;

signals:
    // A notice about the keychain's answer is showing, for the window to announce.
    void noticeShown(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void explainOnceAfter(QLineEdit *firstField);
    bool nodeFileChosen() const;
    void enableChosenSource();
    void browseForNodeFile();
    void saveChoice();
    void saveFinished(NodeCredentials::SaveOutcome outcome, const QString &reason);
    void acceptEntered();
    void showWhoListens();
    std::optional<uint> nodeAccountForChosenSource() const;
    void offerTrustInListener();
    void showNotice(const QString &text);
    void hideNotice();
    void showSavingNotice();
    void showWaitingNotice();
    void showMemoryOnlyNotice(const QString &text);
    void showPasswordNotRemovedNotice(const QString &reason);
    void showPasswordNotHeldNotice();
    void showRemovalUnconfirmedNotice(const QString &reason);

    Ui::CredentialsDialog *ui;
    NodeCredentials *credentials;
    // Who listened on the node's port when the dialog looked: the box trusts that account,
    // not whoever listens by the time OK is pressed.
    ListenerOwner shownListener;
    // The trust box as it was when OK was last pressed.
    bool trustTickedAtOk = false;
    bool keychainUnavailable = false;
};

#endif // CREDENTIALSDIALOG_H
