#ifndef NODECREDENTIALS_H
#define NODECREDENTIALS_H

#include "nodelistener.h"
#include "passwordkeychain.h"
#include "rpccredentials.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

// The one owner of the node credentials in use: the source, the entered user name and
// password, whether the remembered password has come from the keychain yet, the node
// file's path and the account the node runs as. The client asks it how to sign each call;
// the dialog changes it. What it holds is always what the settings and the keychain say,
// or newer. A signed call is only let go to a listener of the node's own account.
class NodeCredentials : public QObject
{
    Q_OBJECT

public:
    enum class SaveOutcome { Saved, KeychainUnavailable, PasswordNotRemoved };
    using SaveDone = std::function<void(SaveOutcome outcome, const QString &reason)>;
    using Signer = std::function<void(const CallCredentials &credentials)>;
    using ListenerProbe = std::function<ListenerOwner()>;

    // Takes what was saved before. A remembered password is asked of the keychain soon
    // after and arrives whenever the keychain answers; nothing here waits for it. Without a
    // keychain given (one given must outlive this), the desktop's own is used; without a
    // listener probe, the kernel says who listens on the node's port.
    explicit NodeCredentials(QObject *parent = nullptr, PasswordKeychain *keychain = nullptr,
                             ListenerProbe listenerProbe = {});
    ~NodeCredentials() override;

    // Loading the keychain's library takes milliseconds: the remembered password is asked
    // for once the window has painted its first frame, so the window never waits for that.
    void fetchAfterFirstFrameOf(QObject *window);

    CredentialChoice choice() const;
    QString enteredUserName() const;
    bool isPasswordRemembered() const;
    // Whether an empty password field keeps a password: one in use, or one the keychain
    // holds that has not reached us.
    bool hasPasswordToKeep() const;
    // A keychain write or removal is under way; entered credentials cannot be saved again
    // until it ends (the node's file can be chosen meanwhile).
    bool isSaving() const;

    // Whoever listens on the node's address now, and the account this program runs as.
    ListenerOwner listener() const;
    static uint ownAccount();
    // The account entered credentials may go to: the one the user confirmed, or our own.
    uint nodeAccountForEntered() const;
    // Trusts uid as the node's account from now on; our own needs no confirming.
    void confirmNodeAccount(uint uid);

    // Calls sign exactly once with what the call is signed with: at once, or, while the
    // remembered password is on its way, once it arrives. Parked calls leave in the order
    // they came. Nothing is called once context is gone.
    void signCall(QObject *context, const Signer &sign);

    // Saves entered credentials and puts them in use once the keychain has done its part;
    // done hears the outcome unless context is gone by then. An empty password keeps the
    // one there is, and never overwrites a remembered password the program does not hold.
    void saveEntered(const RpcCredentials &typed, bool remember, QObject *context, const SaveDone &done);
    // For when the keychain cannot take the password: in use until the program closes, and
    // the settings go on saying what the keychain holds.
    void useEnteredForThisRun(const RpcCredentials &typed);
    void useNodeFile(const QString &path);

signals:
    // A line for the activity log about the credentials themselves.
    void notice(const QString &line);
    void savingFinished();

private:
    enum class PasswordState { InHand, Awaited, NotHandedOver };
    struct ParkedCall
    {
        QPointer<QObject> context;
        Signer sign;
    };

    bool eventFilter(QObject *watched, QEvent *event) override;
    void fetchRememberedPassword();
    void rememberedPasswordFetched(const PasswordKeychain::Answer &answer);
    void startSaving(const RpcCredentials &typed, bool remember, QObject *context,
                     const SaveDone &done);
    void applyEntered(const RpcCredentials &next, bool remembered);
    void chooseEntered();
    CallCredentials credentialsForCall() const;
    CallCredentials onlyForTheNode(const CallCredentials &credentials, uint nodeUid) const;
    void releaseParkedCalls();
    void sayCallsAreWaiting();

    CredentialChoice choiceInUse;
    RpcCredentials entered;
    PasswordState passwordState = PasswordState::InHand;
    bool passwordRemembered = false;
    bool fetchStarted = false;
    bool saving = false;
    // Counts the user's choices, so that a keychain outcome can tell whether one came later.
    quint64 choiceGeneration = 0;
    std::optional<uint> confirmedNodeAccount;
    QList<ParkedCall> parkedCalls;
    QTimer *waitingNotice;
    std::unique_ptr<PasswordKeychain> ownKeychain;
    PasswordKeychain *keychain;
    ListenerProbe listenerProbe;
};

#endif // NODECREDENTIALS_H
