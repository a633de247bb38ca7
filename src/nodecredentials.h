#ifndef NODECREDENTIALS_H
#define NODECREDENTIALS_H

#include "keychainworkowed.h"
#include "nodelistener.h"
#include "passwordkeychain.h"
#include "rpccredentials.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

// The one owner of the node credentials in use: the source, the user name and password in
// use (entered, or the remembered pair whose password the keychain keeps), what the program
// holds of the keychain's password, the node file's path and the account the node runs as.
// The client asks it how to sign each call; the dialog changes it. A user name and its
// password change together, and what the settings say is always what the keychain holds.
// A signed call is only let go to a listener of the node's own account.
class NodeCredentials : public QObject
{
    Q_OBJECT

public:
    enum class SaveOutcome {
        Saved,
        KeychainUnavailable,
        KeychainRefused,
        PasswordNotRemoved,
        // Unticking would remove a remembered password the keychain never handed over.
        PasswordNotHeld,
        // The keychain did not confirm the removal: it is locked, or found nothing though it
        // never handed the password over. The typed pair is in use for this run.
        RemovalUnconfirmed,
    };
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
    // Asks again for a remembered password the keychain did not hand over: the user may
    // have unlocked it since.
    void askKeychainAgain();

    CredentialChoice choice() const;
    // The user name of the entered pair in use.
    QString enteredUserName() const;
    // Whether the entered pair in use is the one whose password the keychain keeps.
    bool isPasswordRemembered() const;
    // Whether an empty password field keeps a password: one typed, or the keychain's.
    bool hasPasswordToKeep() const;
    // The keychain has work to do for an OK: a change under way, or an untick waiting for
    // the remembered password to be handed over. An OK meanwhile puts its pair in use at
    // once, and what it asks of the keychain follows.
    bool isSaving() const;
    // Only the handing over of the remembered password is awaited, so that an untick can
    // remove it; nothing is being saved.
    bool isWaitingForHandOver() const;

    // Whoever listens on the node's address now, and the account this program runs as.
    ListenerOwner listener() const;
    static uint ownAccount();
    // The account entered credentials may go to: the one the user confirmed, or our own.
    uint nodeAccountForEntered() const;
    // Trusts uid as the node's account from now on; our own needs no confirming.
    void confirmNodeAccount(uint uid);
    // The line a call checked against nodeUid ends with when listener is not that account.
    static QString refusalFor(const ListenerOwner &listener, uint nodeUid);

    // Calls sign exactly once with what the call is signed with: at once, or, while the
    // remembered password is on its way, once it arrives. Parked calls leave in the order
    // they came. Nothing is called once context is gone.
    void signCall(QObject *context, const Signer &sign);

    // Puts the typed pair in use, as one, once the keychain has done what remember asks of
    // it; done hears the outcome unless context is gone by then (the log hears a failure
    // instead). An empty password keeps the one in use. The keychain's password is replaced
    // only by a typed one, and removed only when it was handed over or a password is typed.
    // While a keychain change is under way the pair is in use at once, and what this OK asks
    // of the keychain follows once the change ends: the last OK wins.
    void saveEntered(const RpcCredentials &typed, bool remember, QObject *context, const SaveDone &done);
    // For when the keychain cannot take the password: in use until the program closes; the
    // settings and the keychain stay exactly as they were.
    void useEnteredForThisRun(const RpcCredentials &typed);
    void useNodeFile(const QString &path);

    // Before the program quits: waits at most bound for the keychain to finish what the OKs
    // asked of it, telling the user what it waits for; once the bound passes, the settings
    // record what is still owed, so that the next start finishes it or says plainly what the
    // keychain holds. quit is called once either way, at once when nothing is owed, unless
    // context is gone.
    void finishBeforeQuit(std::chrono::milliseconds bound, QObject *context,
                          const std::function<void()> &quit);

signals:
    // A line for the activity log about the credentials themselves.
    void notice(const QString &line);
    void savingFinished();

private:
    // The program's copy of the keychain's password.
    enum class KeychainCopy { Awaited, Held, NotHandedOver };
    struct EnteredPair
    {
        QString userName;
        // Meaningless when the password is the keychain's.
        QString password;
        bool passwordInKeychain = false;
    };
    struct ParkedCall
    {
        QPointer<QObject> context;
        Signer sign;
    };
    struct Asker
    {
        QPointer<QObject> context;
        SaveDone done;
    };
    // How many choices of a source and of a pair the user had made when a change began, so
    // that its outcome can tell whether one came later.
    struct Generations
    {
        quint64 pair = 0;
        quint64 choice = 0;
    };
    // What the last OK asked of the keychain while an earlier change was under way.
    struct LastWord
    {
        EnteredPair pair;
        bool remember = false;
        Generations generations;
        // The pair kept the keychain's password, which left the keychain before the program
        // was handed it: the pair has none now, and there is nothing to remember.
        bool passwordLost = false;
    };
    struct AwaitedRemoval
    {
        EnteredPair next;
        Asker asker;
        Generations generations;
    };
    // What an OK asks of the keychain: its pair, remembered or not.
    struct Wish
    {
        EnteredPair pair;
        bool remember = false;
    };

    bool eventFilter(QObject *watched, QEvent *event) override;
    void fetchRememberedPassword();
    void lookUpRememberedPassword();
    void rememberedPasswordFetched(const PasswordKeychain::Answer &answer, quint64 changesAtStart);
    void keepLookupAnswer(const PasswordKeychain::Answer &answer);
    EnteredPair resolved(const RpcCredentials &typed) const;
    Generations nextGenerations();
    void startChange(const EnteredPair &next, bool remember, const Asker &asker, Generations atStart);
    void storeInKeychain(const EnteredPair &next, const Asker &asker, Generations atStart);
    void removeFromKeychain(const EnteredPair &next, const Asker &asker, Generations atStart);
    void removeOnceHandedOver();
    void saveFinished(const Asker &asker, SaveOutcome outcome, const QString &reason);
    void tellOutcome(const Asker &asker, SaveOutcome outcome, const QString &reason);
    QString credentialsInUseNow() const;
    QString pairInUse() const;
    QString nextStart() const;
    void grantLastWord(LastWord last);
    void lastWordFinished(SaveOutcome outcome, const QString &reason, bool passwordLost);
    std::optional<QString> heldCopy() const;
    void keychainPasswordReplaced(const std::optional<QString> &before);
    void settleKeychainChange(const EnteredPair &next, Generations atStart);
    void settleAtOnce(const EnteredPair &next, Generations atStart);
    void keepEntered(const EnteredPair &next);
    void useEntered(const EnteredPair &next);
    void chooseEntered();
    bool callsMustWait() const;
    QString passwordInUse() const;
    CallCredentials credentialsForCall() const;
    CallCredentials onlyForTheNode(const CallCredentials &credentials, uint nodeUid) const;
    void releaseParkedCalls();
    void sayCallsAreWaiting();
    QString keychainWorkAwaited() const;
    void recordWorkOwed() const;
    void takeOverWorkOwed();
    void removeOwedEntry();
    void sayWhoseTheEntryMayBe();
    bool settleUnconfirmedEntry(const PasswordKeychain::Answer &answer);
    void forgetWorkOwed();

    CredentialChoice choiceInUse;
    EnteredPair inUse;
    // The settings' word: the keychain keeps the password of the saved user name.
    bool passwordRemembered = false;
    KeychainCopy keychainCopy = KeychainCopy::NotHandedOver;
    QString keychainPassword;
    bool lookupUnderWay = false;
    // Counts keychain changes started, so that a lookup can tell whether its answer may be
    // older than what the keychain holds.
    quint64 keychainChanges = 0;
    bool saving = false;
    // An untick waiting for the lookup under way: the password is removed only if handed over.
    std::optional<AwaitedRemoval> removalAwaitingLookup;
    // What the change under way carries out, and the password a store under way puts in the
    // keychain: what a quit must record if the keychain does not answer in time.
    Wish wishUnderWay;
    std::optional<EnteredPair> storeUnderWay;
    // What an earlier run left owed when it quit, until this run settles it.
    KeychainWorkOwed::Record owedByEarlierRun;
    std::optional<LastWord> lastWord;
    Generations generations;
    std::optional<uint> confirmedNodeAccount;
    QList<ParkedCall> parkedCalls;
    QTimer *waitingNotice;
    std::unique_ptr<PasswordKeychain> ownKeychain;
    PasswordKeychain *keychain;
    ListenerProbe listenerProbe;
};

#endif // NODECREDENTIALS_H
