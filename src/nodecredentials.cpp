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

// The toolkit keeps idle connections for reuse per host, port and peer name; a peer name of
// their own keeps connections opened for calls checked against one account apart from any
// an unchecked call opened to whoever listened then.
QString nodeConnections(uint nodeUid)
{
    return QStringLiteral("node-account-%1").arg(nodeUid);
}

QString refusal(const QString &reason)
{
    return QCoreApplication::translate("NodeCredentials", "Refused to send the call: %1").arg(reason);
}

} // namespace

NodeCredentials::NodeCredentials(QObject *parent, PasswordKeychain *keychain,
                                 ListenerProbe listenerProbe)
    : QObject(parent)
    , choiceInUse(CredentialStore::savedChoice())
    , entered{CredentialStore::savedUserName(), QString()}
    , passwordRemembered(CredentialStore::isPasswordRemembered())
    , confirmedNodeAccount(CredentialStore::confirmedNodeAccount())
    , waitingNotice(new QTimer(this))
    , ownKeychain(keychain ? nullptr : std::make_unique<SystemKeychain>())
    , keychain(keychain ? keychain : ownKeychain.get())
    , listenerProbe(listenerProbe ? std::move(listenerProbe) : [] {
        return NodeListener::ownerOf(NodeEndpoint::address(), NodeEndpoint::port());
    })
{
    waitingNotice->setSingleShot(true);
    waitingNotice->setInterval(waitingNoticeMs);
    connect(waitingNotice, &QTimer::timeout, this, &NodeCredentials::sayCallsAreWaiting);
    if (passwordRemembered) {
        passwordState = PasswordState::Awaited;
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
    return entered.userName;
}

bool NodeCredentials::isPasswordRemembered() const
{
    return passwordRemembered;
}

bool NodeCredentials::hasPasswordToKeep() const
{
    return !entered.password.isEmpty() || passwordState != PasswordState::InHand;
}

bool NodeCredentials::isSaving() const
{
    return saving;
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
    const bool waitForPassword = choiceInUse.source == CredentialChoice::Entered
                                 && passwordState == PasswordState::Awaited;
    if (!waitForPassword) {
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
    if (saving)
        return;
    ++choiceGeneration;
    const bool keep = typed.password.isEmpty();
    // The keychain takes one job at a time: asked first, it hands the password to keep over
    // before it deals with this change.
    if (keep)
        fetchRememberedPassword();
    const RpcCredentials next{typed.userName, keep ? entered.password : typed.password};
    if (!keep && passwordState == PasswordState::Awaited) {
        // The user has answered before the keychain did: the calls waiting for a password
        // go with this one, whatever the keychain makes of it.
        entered.password = typed.password;
        passwordState = PasswordState::InHand;
        releaseParkedCalls();
    }

    if (remember && keep && passwordRemembered) {
        // The keychain already holds the password to keep; writing what we hold (which may
        // be nothing yet) could only lose it.
        entered.userName = typed.userName;
        CredentialStore::recordEntered(typed.userName, true);
        chooseEntered();
        done(SaveOutcome::Saved, QString());
        return;
    }
    if (remember) {
        startSaving(next, true, context, done);
        return;
    }
    if (passwordRemembered) {
        startSaving(typed, false, context, done);
        return;
    }
    applyEntered(next, false);
    chooseEntered();
    done(SaveOutcome::Saved, QString());
}

void NodeCredentials::useEnteredForThisRun(const RpcCredentials &typed)
{
    ++choiceGeneration;
    entered.userName = typed.userName;
    if (!typed.password.isEmpty()) {
        entered.password = typed.password;
        passwordState = PasswordState::InHand;
    }
    // With a password left in the keychain, the saved user name stays the one it belongs to.
    if (!passwordRemembered)
        CredentialStore::recordEntered(typed.userName, false);
    chooseEntered();
}

void NodeCredentials::useNodeFile(const QString &path)
{
    ++choiceGeneration;
    choiceInUse = {CredentialChoice::NodeFile, path};
    CredentialStore::recordChoice(choiceInUse);
    releaseParkedCalls();
}

void NodeCredentials::fetchAfterFirstFrameOf(QObject *window)
{
    if (passwordState == PasswordState::Awaited)
        window->installEventFilter(this);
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

void NodeCredentials::fetchRememberedPassword()
{
    // Asked once; and not at all once a password typed meanwhile made the answer moot.
    if (fetchStarted || passwordState != PasswordState::Awaited)
        return;
    fetchStarted = true;
    keychain->read(this, [this](const PasswordKeychain::Answer &answer) {
        rememberedPasswordFetched(answer);
    });
}

void NodeCredentials::rememberedPasswordFetched(const PasswordKeychain::Answer &answer)
{
    // A password typed or saved since is the newer choice; this answer is too late for it.
    if (passwordState != PasswordState::Awaited)
        return;
    if (answer.outcome == PasswordKeychain::Outcome::Done) {
        entered.password = answer.password;
        passwordState = PasswordState::InHand;
    } else {
        passwordState = PasswordState::NotHandedOver;
        emit notice(tr("The keychain did not hand over the remembered password (%1); calls go "
                       "out without it.")
                        .arg(answer.message));
    }
    releaseParkedCalls();
}

// Only one keychain change runs at a time, so what it did is always the newest word on the
// entered credentials; the source, though, may have been chosen again since it started.
void NodeCredentials::startSaving(const RpcCredentials &typed, bool remember, QObject *context,
                                  const SaveDone &done)
{
    saving = true;
    const quint64 startedFor = choiceGeneration;
    const QPointer<QObject> asker(context);
    const auto finished = [=](const PasswordKeychain::Answer &answer) {
        saving = false;
        // A password that is not there has been removed as surely as one deleted now.
        const bool keychainAgrees = answer.outcome == PasswordKeychain::Outcome::Done
                                    || (!remember && answer.outcome == PasswordKeychain::Outcome::NotFound);
        if (keychainAgrees) {
            // An empty field keeps the password there is now: the remembered one may have
            // arrived while the keychain was busy with this.
            applyEntered({typed.userName, typed.password.isEmpty() ? entered.password : typed.password},
                         remember);
            if (startedFor == choiceGeneration)
                chooseEntered();
        }
        emit savingFinished();
        if (!asker)
            return;
        if (keychainAgrees)
            done(SaveOutcome::Saved, QString());
        else
            done(remember ? SaveOutcome::KeychainUnavailable : SaveOutcome::PasswordNotRemoved,
                 answer.message);
    };
    if (remember)
        keychain->write(typed.password, this, finished);
    else
        keychain->remove(this, finished);
}

void NodeCredentials::applyEntered(const RpcCredentials &next, bool remembered)
{
    entered = next;
    passwordState = PasswordState::InHand;
    passwordRemembered = remembered;
    CredentialStore::recordEntered(next.userName, remembered);
    releaseParkedCalls();
}

void NodeCredentials::chooseEntered()
{
    choiceInUse.source = CredentialChoice::Entered;
    CredentialStore::recordChoice(choiceInUse);
    releaseParkedCalls();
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
    const CallCredentials pair = CallCredentials::signedWith(
        (entered.userName + QLatin1Char(':') + entered.password).toLocal8Bit());
    // An empty user name and password carry no secret to lose.
    if (entered.userName.isEmpty() && entered.password.isEmpty())
        return pair;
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
    switch (listener.state) {
    case ListenerOwner::Nobody:
        return CallCredentials::refused(tr("Connection refused"));
    case ListenerOwner::Unknown:
        return CallCredentials::refused(refusal(
            tr("cannot tell who listens on %1 (%2)").arg(NodeEndpoint::hostAndPort(), listener.problem)));
    case ListenerOwner::Account:
        break;
    }
    if (listener.uid == nodeUid)
        return {credentials.userColonPassword, QString(), nodeConnections(nodeUid)};
    return CallCredentials::refused(
        refusal(tr("the program on %1 runs as account %2, not as the node's account %3 "
                   "(Settings → Node credentials… shows who listens)")
                    .arg(NodeEndpoint::hostAndPort(), NodeListener::accountName(listener.uid),
                         NodeListener::accountName(nodeUid))));
}

void NodeCredentials::releaseParkedCalls()
{
    if (choiceInUse.source == CredentialChoice::Entered && passwordState == PasswordState::Awaited)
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
