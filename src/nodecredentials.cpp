#include "nodecredentials.h"

#include "credentialstore.h"
#include "nodecredentialsfile.h"
#include "nodeendpoint.h"
#include "systemkeychain.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <utility>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// Long enough for a keychain that answers at all; after that the user deserves to know why
// nothing happens (it may be waiting for them to unlock it).
constexpr int waitingNoticeMs = 3000;

// When no window paints a first frame (a window never shown), the remembered password is
// asked for after this.
constexpr int fetchAtTheLatestMs = 500;

// Where the kernel cannot be asked who listens, the check is absent rather than a refusal
// of every call.
#ifdef Q_OS_LINUX
constexpr bool kernelTellsWhoListens = true;
#else
constexpr bool kernelTellsWhoListens = false;
#endif

QString refusal(const QString &reason)
{
    return QCoreApplication::translate("NodeCredentials", "Refused to send the call: %1").arg(reason);
}

} // namespace

NodeCredentials::NodeCredentials(QObject *parent, PasswordKeychain *keychain,
                                 ListenerProbe listenerProbe)
    : QObject(parent)
    , choiceInUse(CredentialStore::savedChoice())
    , inUse{CredentialStore::savedUserName(), QString(), CredentialStore::isPasswordRemembered()}
    , passwordRemembered(inUse.passwordInKeychain)
    , owedByEarlierRun(KeychainWorkOwed::read())
    , confirmedNodeAccount(CredentialStore::confirmedNodeAccount())
    , waitingNotice(new QTimer(this))
    , ownKeychain(keychain ? nullptr : std::make_unique<SystemKeychain>())
    , keychain(keychain ? keychain : ownKeychain.get())
    , listenerProbe(listenerProbe ? std::move(listenerProbe) : [] {
        return NodeListener::ownerOf(NodeEndpoint::address(), NodeEndpoint::port());
    })
{
    // Named so that a test can let the time pass instead of waiting for it.
    waitingNotice->setObjectName(QStringLiteral("callsWaitingNotice"));
    waitingNotice->setSingleShot(true);
    waitingNotice->setInterval(waitingNoticeMs);
    connect(waitingNotice, &QTimer::timeout, this, &NodeCredentials::sayCallsAreWaiting);
    takeOverWorkOwed();
    if (inUse.passwordInKeychain) {
        keychainCopy = KeychainCopy::Awaited;
        QTimer::singleShot(fetchAtTheLatestMs, this, &NodeCredentials::fetchRememberedPassword);
    }
}

NodeCredentials::~NodeCredentials() = default;

CredentialChoice NodeCredentials::choice() const
{
    return choiceInUse;
}

QString NodeCredentials::enteredUserName() const
{
    return inUse.userName;
}

bool NodeCredentials::isPasswordRemembered() const
{
    return inUse.passwordInKeychain;
}

bool NodeCredentials::hasPasswordToKeep() const
{
    return inUse.passwordInKeychain || !inUse.password.isEmpty();
}

bool NodeCredentials::isSaving() const
{
    return saving;
}

bool NodeCredentials::isWaitingForHandOver() const
{
    return removalAwaitingLookup.has_value();
}

ListenerOwner NodeCredentials::listener() const
{
    return listenerProbe();
}

uint NodeCredentials::ownAccount()
{
#ifdef Q_OS_UNIX
    return ::getuid();
#else
    return 0;
#endif
}

uint NodeCredentials::nodeAccountForEntered() const
{
    return confirmedNodeAccount.value_or(ownAccount());
}

void NodeCredentials::confirmNodeAccount(uint uid)
{
    confirmedNodeAccount = uid == ownAccount() ? std::nullopt : std::optional<uint>(uid);
    CredentialStore::recordConfirmedNodeAccount(confirmedNodeAccount);
}

void NodeCredentials::signCall(QObject *context, const Signer &sign)
{
    if (!callsMustWait()) {
        sign(credentialsForCall());
        return;
    }
    if (parkedCalls.isEmpty())
        waitingNotice->start();
    parkedCalls.append({context, sign});
}

void NodeCredentials::saveEntered(const RpcCredentials &typed, bool remember, QObject *context,
                                  const SaveDone &done)
{
    const Generations atStart = nextGenerations();
    const Asker asker{context, done};
    const EnteredPair next = resolved(typed);
    if (saving) {
        // A keychain request cannot be called back; what this OK asks waits for it to end.
        useEntered(next);
        lastWord = LastWord{next, remember, atStart};
        tellOutcome(asker, SaveOutcome::Saved, QString());
        return;
    }
    startChange(next, remember, asker, atStart);
}

NodeCredentials::EnteredPair NodeCredentials::resolved(const RpcCredentials &typed) const
{
    if (typed.password.isEmpty())
        return {typed.userName, inUse.password, inUse.passwordInKeychain};
    return {typed.userName, typed.password, false};
}

NodeCredentials::Generations NodeCredentials::nextGenerations()
{
    ++generations.pair;
    ++generations.choice;
    return generations;
}

void NodeCredentials::startChange(const EnteredPair &next, bool remember, const Asker &asker,
                                  Generations atStart)
{
    wishUnderWay = {next, remember};
    if (remember && next.passwordInKeychain) {
        // The keychain already holds the password kept: only the user name changes.
        settleAtOnce(next, atStart);
        saveFinished(asker, SaveOutcome::Saved, QString());
        return;
    }
    // An empty field types no password: the keychain keeps the one it holds, whoever's it is,
    // and the settings keep pairing it with its own user name.
    if (remember && next.password.isEmpty() && passwordRemembered) {
        settleAtOnce(next, atStart);
        saveFinished(asker, SaveOutcome::Saved, QString());
        return;
    }
    if (remember) {
        storeInKeychain(next, asker, atStart);
        return;
    }
    // Whatever pair is in use now, a password the settings call remembered is what unticking
    // removes: a later OK may have put a typed pair in use while a store brought one in. A
    // removal left unconfirmed leaves the settings saying so, and is asked for again here.
    if (passwordRemembered) {
        removeFromKeychain(next, asker, atStart);
        return;
    }
    settleAtOnce(next, atStart);
    saveFinished(asker, SaveOutcome::Saved, QString());
}

// Nothing is recorded: the next start signs with what the settings and the keychain held
// before, whatever user name was typed here.
void NodeCredentials::useEnteredForThisRun(const RpcCredentials &typed)
{
    nextGenerations();
    inUse = resolved(typed);
    choiceInUse.source = CredentialChoice::Entered;
    releaseParkedCalls();
}

void NodeCredentials::useNodeFile(const QString &path)
{
    ++generations.choice;
    choiceInUse = {CredentialChoice::NodeFile, path};
    CredentialStore::recordChoice(choiceInUse);
    releaseParkedCalls();
}

void NodeCredentials::fetchAfterFirstFrameOf(QObject *window)
{
    if (keychainCopy == KeychainCopy::Awaited)
        window->installEventFilter(this);
}

void NodeCredentials::askKeychainAgain()
{
    if (passwordRemembered && keychainCopy == KeychainCopy::NotHandedOver
        && owedByEarlierRun.kind != KeychainWorkOwed::Kind::UnknownOwner)
        lookUpRememberedPassword();
}

bool NodeCredentials::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint) {
        watched->removeEventFilter(this);
        // After the frame has been put on screen, not while it is painted.
        QTimer::singleShot(0, this, &NodeCredentials::fetchRememberedPassword);
    }
    return QObject::eventFilter(watched, event);
}

// Asked once, while the password is awaited; again only when the user opens the dialog.
void NodeCredentials::fetchRememberedPassword()
{
    if (keychainCopy == KeychainCopy::Awaited)
        lookUpRememberedPassword();
}

void NodeCredentials::lookUpRememberedPassword()
{
    if (lookupUnderWay)
        return;
    lookupUnderWay = true;
    const quint64 changesAtStart = keychainChanges;
    keychain->read(this, [this, changesAtStart](const PasswordKeychain::Answer &answer) {
        rememberedPasswordFetched(answer, changesAtStart);
    });
}

void NodeCredentials::rememberedPasswordFetched(const PasswordKeychain::Answer &answer,
                                                quint64 changesAtStart)
{
    lookupUnderWay = false;
    // The keychain changed since the lookup began: what it found may be gone. The change
    // settles the copy; a refused change leaves it to be asked for again.
    if (changesAtStart != keychainChanges) {
        // An untick waiting for this answer has no change of its own under way to ask again,
        // and needs the password even where the keychain did not hand it over before.
        if (removalAwaitingLookup)
            lookUpRememberedPassword();
        else if (!saving)
            fetchRememberedPassword();
        return;
    }
    if (owedByEarlierRun.kind != KeychainWorkOwed::Kind::Confirmation || !settleUnconfirmedEntry(answer))
        keepLookupAnswer(answer);
    releaseParkedCalls();
    removeOnceHandedOver();
}

void NodeCredentials::keepLookupAnswer(const PasswordKeychain::Answer &answer)
{
    if (answer.outcome == PasswordKeychain::Outcome::Done) {
        keychainCopy = KeychainCopy::Held;
        keychainPassword = answer.password;
    } else if (keychainCopy == KeychainCopy::Awaited) {
        keychainCopy = KeychainCopy::NotHandedOver;
        emit notice(tr("The keychain did not hand over the remembered password (%1); calls go "
                       "out without it.")
                        .arg(answer.message));
    }
}

// Only one keychain change runs at a time, so what it did is always the newest word on the
// entered credentials; the source, though, may have been chosen again since it started.
void NodeCredentials::storeInKeychain(const EnteredPair &next, const Asker &asker, Generations atStart)
{
    saving = true;
    ++keychainChanges;
    storeUnderWay = next;
    keychain->write(next.password, this, [=](const PasswordKeychain::Answer &answer) {
        saving = false;
        storeUnderWay.reset();
        if (answer.outcome != PasswordKeychain::Outcome::Done) {
            saveFinished(asker,
                         answer.outcome == PasswordKeychain::Outcome::NoService
                             ? SaveOutcome::KeychainUnavailable
                             : SaveOutcome::KeychainRefused,
                         answer.message);
            return;
        }
        const std::optional<QString> before = heldCopy();
        forgetWorkOwed();
        passwordRemembered = true;
        keychainCopy = KeychainCopy::Held;
        keychainPassword = next.password;
        keychainPasswordReplaced(before);
        settleKeychainChange({next.userName, QString(), true}, atStart);
        saveFinished(asker, SaveOutcome::Saved, QString());
    });
}

// Only a password the program holds, or one typed in its place, is removed: one it never
// held may be the only copy there is.
void NodeCredentials::removeFromKeychain(const EnteredPair &next, const Asker &asker,
                                          Generations atStart)
{
    const bool typedInstead = !next.passwordInKeychain;
    if (!typedInstead && keychainCopy != KeychainCopy::Held) {
        if (!lookupUnderWay && keychainCopy == KeychainCopy::NotHandedOver) {
            saveFinished(asker, SaveOutcome::PasswordNotHeld, QString());
            return;
        }
        saving = true;
        removalAwaitingLookup = AwaitedRemoval{next, asker, atStart};
        fetchRememberedPassword();
        return;
    }
    saving = true;
    ++keychainChanges;
    const std::optional<QString> handedOver = heldCopy();
    const EnteredPair kept{next.userName, typedInstead ? next.password : keychainPassword, false};
    keychain->remove(this, [=](const PasswordKeychain::Answer &answer) {
        saving = false;
        const bool notThere = answer.outcome == PasswordKeychain::Outcome::NotFound;
        // Gone only when the keychain removed it, or no longer lists a password this run
        // was handed. A locked keychain changed nothing, whatever this run holds.
        if (answer.outcome == PasswordKeychain::Outcome::Done || (notThere && handedOver)) {
            forgetWorkOwed();
            passwordRemembered = false;
            keychainCopy = KeychainCopy::NotHandedOver;
            keychainPassword.clear();
            keychainPasswordReplaced(handedOver);
            settleKeychainChange(kept, atStart);
            saveFinished(asker, SaveOutcome::Saved, QString());
            return;
        }
        if (notThere || answer.outcome == PasswordKeychain::Outcome::Locked) {
            settleAtOnce(kept, atStart);
            saveFinished(asker, SaveOutcome::RemovalUnconfirmed, answer.message);
            return;
        }
        saveFinished(asker, SaveOutcome::PasswordNotRemoved, answer.message);
    });
}

void NodeCredentials::removeOnceHandedOver()
{
    if (!removalAwaitingLookup)
        return;
    const AwaitedRemoval removal = *std::exchange(removalAwaitingLookup, std::nullopt);
    saving = false;
    // A later OK overruled the untick, and only a lookup had begun: nothing is left to undo,
    // and the untick's dialog was closed by that OK.
    if (lastWord)
        saveFinished(Asker{}, SaveOutcome::Saved, QString());
    else if (keychainCopy == KeychainCopy::Held)
        removeFromKeychain(removal.next, removal.asker, removal.generations);
    else
        saveFinished(removal.asker, SaveOutcome::PasswordNotHeld, QString());
}

void NodeCredentials::saveFinished(const Asker &asker, SaveOutcome outcome, const QString &reason)
{
    // A lookup answered while the keychain changed was set aside; it is asked for again.
    fetchRememberedPassword();
    // With a last word to grant, the keychain is not free yet.
    if (!saving && !lastWord)
        emit savingFinished();
    tellOutcome(asker, outcome, reason);
    if (!saving && lastWord)
        grantLastWord(*std::exchange(lastWord, std::nullopt));
}

// Nothing is asked of the keychain for a password it keeps already.
void NodeCredentials::grantLastWord(LastWord last)
{
    if (last.remember && !last.pair.passwordInKeychain && passwordRemembered
        && heldCopy() == last.pair.password)
        last.pair = {last.pair.userName, QString(), true};
    const Asker lastAsker{this, [this, lost = last.passwordLost](SaveOutcome outcome, const QString &reason) {
                              lastWordFinished(outcome, reason, lost);
                          }};
    if (last.remember && last.passwordLost) {
        // The pair is in use already; the keychain keeps what it holds, paired with its own
        // user name.
        settleAtOnce(last.pair, last.generations);
        saveFinished(lastAsker, SaveOutcome::Saved, QString());
        return;
    }
    startChange(last.pair, last.remember, lastAsker, last.generations);
}

// The last OK's pair is in use already; only what the keychain keeps can still go wrong, and
// after a removal it did for an earlier OK nothing may be left there at all.
void NodeCredentials::lastWordFinished(SaveOutcome outcome, const QString &reason, bool passwordLost)
{
    switch (outcome) {
    case SaveOutcome::Saved:
        if (passwordLost)
            emit notice(tr("The remembered password left the keychain, at an earlier OK's request, "
                           "before the keychain handed it over, so the credentials chosen last "
                           "have none: %1, and %2. To sign with a password, type it in Settings → "
                           "Node credentials… and press OK.")
                            .arg(pairInUse(), nextStart()));
        return;
    case SaveOutcome::KeychainUnavailable:
    case SaveOutcome::KeychainRefused:
        emit notice(tr("The keychain did not store the password chosen last (%1), so it is not "
                       "remembered: %2 until the program closes, and %3. To remember it, open "
                       "Settings → Node credentials… and press OK with the box ticked.")
                        .arg(reason, pairInUse(), nextStart()));
        return;
    case SaveOutcome::PasswordNotRemoved:
        emit notice(tr("The keychain did not remove the remembered password (%1): %2 until the "
                       "program closes, and %3. To remove it, open Settings → Node credentials… "
                       "and press OK with the box unticked.")
                        .arg(reason, pairInUse(), nextStart()));
        return;
    case SaveOutcome::PasswordNotHeld:
        emit notice(tr("The remembered password stays in the keychain, which has not handed it "
                       "over: %1, and %2. To remove it, type it in Settings → Node credentials… "
                       "and press OK with the box unticked.")
                        .arg(pairInUse(), nextStart()));
        return;
    case SaveOutcome::RemovalUnconfirmed:
        tellOutcome(Asker{}, outcome, reason);
        return;
    }
}

std::optional<QString> NodeCredentials::heldCopy() const
{
    if (keychainCopy != KeychainCopy::Held)
        return std::nullopt;
    return keychainPassword;
}

// A pair leaning on the keychain's password keeps the one the program was handed as its own
// once the keychain's changes: a change the user overruled must not change the pair in use.
// A password never handed over is gone for the program: the pair is left with none rather
// than with whatever the keychain holds now, which was stored for another OK.
void NodeCredentials::keychainPasswordReplaced(const std::optional<QString> &before)
{
    const QString kept = before.value_or(QString());
    if (inUse.passwordInKeychain)
        inUse = {inUse.userName, kept, false};
    if (lastWord && lastWord->pair.passwordInKeychain) {
        lastWord->pair = {lastWord->pair.userName, kept, false};
        lastWord->passwordLost = !before;
    }
}

void NodeCredentials::tellOutcome(const Asker &asker, SaveOutcome outcome, const QString &reason)
{
    if (asker.context) {
        asker.done(outcome, reason);
        return;
    }
    switch (outcome) {
    case SaveOutcome::Saved:
        return;
    case SaveOutcome::KeychainUnavailable:
    case SaveOutcome::KeychainRefused:
        emit notice(tr("The keychain did not store the password (%1); %2.").arg(reason, credentialsInUseNow()));
        return;
    case SaveOutcome::PasswordNotRemoved:
        emit notice(tr("The keychain did not remove the remembered password (%1); %2.")
                        .arg(reason, credentialsInUseNow()));
        return;
    case SaveOutcome::PasswordNotHeld:
        emit notice(tr("The remembered password stays in the keychain, which has not handed it "
                       "over; the credentials in use are unchanged. To remove it, type it in "
                       "Settings → Node credentials… and press OK with the box unticked."));
        return;
    case SaveOutcome::RemovalUnconfirmed:
        emit notice(tr("The keychain did not confirm that the remembered password was removed "
                       "(%1), so it may still be there. The new credentials are in use until the "
                       "program closes; the next start signs with the remembered user name and "
                       "password again. To remove them, unlock the keychain, open Settings → "
                       "Node credentials… and press OK with the box unticked.")
                        .arg(reason));
        return;
    }
}

// A change nobody waits for any more: a later OK may have put its own pair in use already.
QString NodeCredentials::credentialsInUseNow() const
{
    if (lastWord)
        return tr("the credentials chosen later are in use, and what they ask of the keychain follows");
    return tr("the credentials in use are unchanged");
}

QString NodeCredentials::pairInUse() const
{
    if (inUse.passwordInKeychain)
        return tr("\"%1\" with the remembered password is in use").arg(inUse.userName);
    if (inUse.password.isEmpty())
        return tr("\"%1\" without a password is in use").arg(inUse.userName);
    return tr("\"%1\" with the password chosen last is in use").arg(inUse.userName);
}

// What the settings and the keychain hold now; the password itself is never named.
QString NodeCredentials::nextStart() const
{
    if (choiceInUse.source == CredentialChoice::NodeFile)
        return tr("the next start reads the node's credentials file");
    if (passwordRemembered)
        return tr("the next start signs as \"%1\" with the password the keychain keeps")
            .arg(CredentialStore::savedUserName());
    return tr("the next start signs as \"%1\" without a password").arg(CredentialStore::savedUserName());
}

// What a finished keychain change did is the settings' word from then on. Its pair comes into
// use only if no other pair was put in use since it started ("until the program closes"),
// and its source only if none was chosen since.
void NodeCredentials::settleKeychainChange(const EnteredPair &next, Generations atStart)
{
    if (atStart.pair != generations.pair) {
        CredentialStore::recordEntered(next.userName, next.passwordInKeychain);
        return;
    }
    settleAtOnce(next, atStart);
}

void NodeCredentials::settleAtOnce(const EnteredPair &next, Generations atStart)
{
    if (atStart.pair != generations.pair)
        return;
    keepEntered(next);
    if (atStart.choice == generations.choice)
        chooseEntered();
}

// The user name and password change together; the settings keep pairing the keychain's
// password with its own user name.
void NodeCredentials::keepEntered(const EnteredPair &next)
{
    inUse = next;
    if (next.passwordInKeychain || !passwordRemembered)
        CredentialStore::recordEntered(next.userName, next.passwordInKeychain);
    releaseParkedCalls();
}

void NodeCredentials::useEntered(const EnteredPair &next)
{
    keepEntered(next);
    chooseEntered();
}

void NodeCredentials::chooseEntered()
{
    choiceInUse.source = CredentialChoice::Entered;
    CredentialStore::recordChoice(choiceInUse);
    releaseParkedCalls();
}

bool NodeCredentials::callsMustWait() const
{
    return choiceInUse.source == CredentialChoice::Entered && inUse.passwordInKeychain
           && keychainCopy == KeychainCopy::Awaited;
}

// The keychain's password when it is the one in use; calls go without it when the keychain
// did not hand it over.
QString NodeCredentials::passwordInUse() const
{
    if (!inUse.passwordInKeychain)
        return inUse.password;
    return keychainCopy == KeychainCopy::Held ? keychainPassword : QString();
}

// The node's file, when that is the source, is read at this moment: the node rewrites it at
// every start.
CallCredentials NodeCredentials::credentialsForCall() const
{
    if (choiceInUse.source == CredentialChoice::NodeFile) {
        // The node wrote its file, so whoever owns the file is the node's account.
        const NodeCredentialsFile::Reading reading = NodeCredentialsFile::read(choiceInUse.nodeFilePath);
        if (!reading.credentials.problem.isEmpty())
            return reading.credentials;
        return onlyForTheNode(reading.credentials, reading.ownerUid);
    }
    const QString password = passwordInUse();
    const CallCredentials pair = CallCredentials::signedWith(
        (inUse.userName + QLatin1Char(':') + password).toLocal8Bit());
    return onlyForTheNode(pair, nodeAccountForEntered());
}

// Any account can listen on the node's port while the node is down; the credentials are
// only let go to a listener of the node's own. With nobody listening the call is not made
// either: a stranger could start listening between this check and the connection. It ends
// as the connection would have.
CallCredentials NodeCredentials::onlyForTheNode(const CallCredentials &credentials,
                                                uint nodeUid) const
{
    if (!kernelTellsWhoListens)
        return credentials;
    const ListenerOwner listener = this->listener();
    if (listener.state == ListenerOwner::Account && listener.uid == nodeUid)
        return {credentials.userColonPassword, QString(), nodeUid};
    return CallCredentials::refused(refusalFor(listener, nodeUid));
}

QString NodeCredentials::refusalFor(const ListenerOwner &listener, uint nodeUid)
{
    switch (listener.state) {
    case ListenerOwner::Nobody:
        return tr("Connection refused");
    case ListenerOwner::Unknown:
        return refusal(
            tr("cannot tell who listens on %1 (%2)").arg(NodeEndpoint::hostAndPort(), listener.problem));
    case ListenerOwner::Account:
        break;
    }
    return refusal(tr("the program on %1 runs as account %2, not as the node's account %3 "
                      "(Settings → Node credentials… shows who listens)")
                       .arg(NodeEndpoint::hostAndPort(), NodeListener::accountName(listener.uid),
                            NodeListener::accountName(nodeUid)));
}

void NodeCredentials::releaseParkedCalls()
{
    if (callsMustWait())
        return;
    waitingNotice->stop();
    const QList<ParkedCall> released = std::exchange(parkedCalls, {});
    for (const ParkedCall &call : released) {
        if (call.context)
            call.sign(credentialsForCall());
    }
}

void NodeCredentials::sayCallsAreWaiting()
{
    if (parkedCalls.isEmpty())
        return;
    emit notice(tr("Calls are waiting for the keychain to hand over the remembered password; "
                   "they leave as soon as it does (it may be waiting for you to unlock it)."));
}

void NodeCredentials::finishBeforeQuit(std::chrono::milliseconds bound, QObject *context,
                                       const std::function<void()> &quit)
{
    if (!saving) {
        quit();
        return;
    }
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(bound).count();
    emit notice(tr("Closing once the keychain has done what the last OK asked: it has yet to %1 (it "
                   "may be waiting for you to unlock it). The window closes in %n second(s) at the "
                   "latest.",
                   nullptr, int(seconds))
                    .arg(keychainWorkAwaited()));
    auto *limit = new QTimer(this);
    limit->setSingleShot(true);
    auto finished = std::make_shared<bool>(false);
    const auto finish = [this, limit, finished, context = QPointer<QObject>(context), quit] {
        if (std::exchange(*finished, true))
            return;
        if (saving)
            recordWorkOwed();
        limit->deleteLater();
        if (context)
            quit();
    };
    connect(limit, &QTimer::timeout, this, finish);
    connect(this, &NodeCredentials::savingFinished, limit, finish);
    limit->start(bound);
}

QString NodeCredentials::keychainWorkAwaited() const
{
    if (removalAwaitingLookup)
        return tr("hand over the remembered password, so that it can be removed");
    if (storeUnderWay)
        return tr("store the password");
    return tr("remove the remembered password");
}

// The keychain did not answer in time. What it was asked may still happen after the program
// has gone, or never; the settings say what the next start can rely on and what it must
// finish or find out. They never pair a user name with a password that may be another's.
void NodeCredentials::recordWorkOwed() const
{
    const Wish wish = lastWord ? Wish{lastWord->pair, lastWord->remember} : wishUnderWay;
    const QString savedUserName = CredentialStore::savedUserName();
    if (!wish.remember) {
        // A password never handed over stays, as the untick itself would have left it.
        if (wish.pair.passwordInKeychain && keychainCopy != KeychainCopy::Held && !storeUnderWay)
            return;
        CredentialStore::recordEntered(wish.pair.userName, false);
        KeychainWorkOwed::record({KeychainWorkOwed::Kind::Removal, {}, {}, {}});
        return;
    }
    // The user names the entry's password may belong to once the keychain is done.
    const bool keepsTheEntrysPassword = wish.pair.passwordInKeychain || heldCopy() == wish.pair.password;
    QStringList owners;
    if (passwordRemembered)
        owners.append(keepsTheEntrysPassword ? wish.pair.userName : savedUserName);
    if (storeUnderWay)
        owners.append(!wish.pair.passwordInKeychain && wish.pair.password == storeUnderWay->password
                          ? wish.pair.userName
                          : storeUnderWay->userName);
    owners.removeDuplicates();
    if (owners.isEmpty())
        return;
    CredentialStore::recordEntered(owners.constFirst(), true);
    if (owners.size() > 1) {
        KeychainWorkOwed::record({KeychainWorkOwed::Kind::UnknownOwner, {}, {}, owners.constLast()});
        return;
    }
    // Found, the entry's password may be the one before the last OK's typed one.
    const bool onlyTheTypedOneCanBeThere =
        !passwordRemembered && storeUnderWay && storeUnderWay->password == wish.pair.password;
    const bool typedMayBeMissing = !keepsTheEntrysPassword && !onlyTheTypedOneCanBeThere;
    KeychainWorkOwed::record({KeychainWorkOwed::Kind::Confirmation,
                              typedMayBeMissing ? wish.pair.userName : QString(),
                              passwordRemembered ? owners.constFirst() : savedUserName, {}});
}

// What an earlier run could not finish before it quit decides how this one starts.
void NodeCredentials::takeOverWorkOwed()
{
    switch (owedByEarlierRun.kind) {
    case KeychainWorkOwed::Kind::Nothing:
    case KeychainWorkOwed::Kind::Confirmation:
        return;
    case KeychainWorkOwed::Kind::Removal:
        // The run that owed it recorded the untick in the settings first: settings that call
        // the password remembered say the record is not theirs, and a kept password stays.
        if (passwordRemembered)
            forgetWorkOwed();
        else
            QTimer::singleShot(fetchAtTheLatestMs, this, &NodeCredentials::removeOwedEntry);
        return;
    case KeychainWorkOwed::Kind::UnknownOwner:
        // Whose the entry's password is cannot be told: it signs nothing until an OK settles it.
        inUse.passwordInKeychain = false;
        QTimer::singleShot(0, this, &NodeCredentials::sayWhoseTheEntryMayBe);
        return;
    }
}

// The settings say nothing is remembered already; the entry still has to go. A change an
// OK started first settles the entry itself.
void NodeCredentials::removeOwedEntry()
{
    if (saving)
        return;
    saving = true;
    ++keychainChanges;
    wishUnderWay = {inUse, false};
    keychain->remove(this, [this](const PasswordKeychain::Answer &answer) {
        saving = false;
        if (answer.outcome == PasswordKeychain::Outcome::Done
            || answer.outcome == PasswordKeychain::Outcome::NotFound)
            forgetWorkOwed();
        else
            emit notice(tr("The last run closed before the keychain removed the remembered password, "
                           "as its last OK asked, and the keychain did not remove it now either "
                           "(%1), so it may still hold it; the next start asks it again.")
                            .arg(answer.message));
        saveFinished(Asker{}, SaveOutcome::Saved, QString());
    });
}

void NodeCredentials::sayWhoseTheEntryMayBe()
{
    emit notice(tr("The last run closed before the keychain confirmed it had stored the password "
                   "typed for \"%1\": the keychain holds either that one or the one remembered for "
                   "\"%2\", so \"%2\" is in use without a password. Type the password in Settings → "
                   "Node credentials… and press OK.")
                    .arg(owedByEarlierRun.otherOwner, CredentialStore::savedUserName()));
}

// The lookup tells what an earlier run's unconfirmed change left in the keychain; a keychain
// that cannot say (locked, refusing) is asked again at the next start.
bool NodeCredentials::settleUnconfirmedEntry(const PasswordKeychain::Answer &answer)
{
    const KeychainWorkOwed::Record owed = owedByEarlierRun;
    if (answer.outcome == PasswordKeychain::Outcome::Done) {
        forgetWorkOwed();
        keychainCopy = KeychainCopy::Held;
        keychainPassword = answer.password;
        if (!owed.typedFor.isEmpty())
            emit notice(tr("The last run closed before the keychain confirmed it had stored the "
                           "password typed last for \"%1\"; \"%2\" signs with the password the "
                           "keychain holds, which may be the one before it. If the node refuses it, "
                           "type the password in Settings → Node credentials… and press OK.")
                            .arg(owed.typedFor, CredentialStore::savedUserName()));
        return true;
    }
    if (answer.outcome != PasswordKeychain::Outcome::NotFound)
        return false;
    forgetWorkOwed();
    passwordRemembered = false;
    keychainCopy = KeychainCopy::NotHandedOver;
    CredentialStore::recordEntered(owed.ifEmpty, false);
    if (inUse.passwordInKeychain)
        inUse = {owed.ifEmpty, QString(), false};
    emit notice(tr("The last run closed before the keychain had done what its last OK asked, and the "
                   "keychain holds no remembered password, so the settings now name \"%1\" without "
                   "a password. To remember one, type it in Settings → Node credentials… and press "
                   "OK with the box ticked.")
                    .arg(owed.ifEmpty));
    return true;
}

void NodeCredentials::forgetWorkOwed()
{
    if (owedByEarlierRun.kind == KeychainWorkOwed::Kind::Nothing)
        return;
    owedByEarlierRun = {};
    KeychainWorkOwed::clear();
}
