// The credentials owner and its dialog, driven by random sequences of what happens in life
// (the user working the dialog, the keychain answering late, wrongly or never, the node's
// file rewritten, calls, strangers on the node's port, restarts), against a model that
// predicts after every step:
//
// - the exact credentials a call made now is signed with, or the exact reason it is
//   refused: the user name and password in use (or the node file's pair) and whether the
//   account listening is the node's;
// - which calls have ended, and how: every call goes through RPCClient to a recording node,
//   which notes what each was signed with and on which connection it came; a connection
//   opened while one account listened never carries a call checked against another;
// - what the keychain holds and which requests it has been asked and not yet answered;
// - what the settings say (user name, remembered, source);
// - whether the dialog is open, what it shows and whether it calls the listener the node.
//
// The settings must also say a password is remembered exactly when the keychain holds one.
// The keychain can fall silent for good: calls must still end once the user chooses the
// node's file or types a password.
//
// RC_PARAMS sets the run: the suite fixes seed and count; for a longer hunt, for example
// RC_PARAMS="max_success=5000" or another seed. A failure prints the shrunk sequence and the
// parameters that reproduce it.

#include "credentialsdialog.h"
#include "credentialstore.h"
#include "nodecredentials.h"
#include "nodeendpoint.h"
#include "rpcclient.h"
#include "scratchdirectory.h"
#include "scriptedkeychain.h"
#include "testenvironment.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <rapidcheck.h>
#include <rapidcheck/state.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

namespace {

const QStringList userNames{QStringLiteral("heidi"), QStringLiteral("bob")};
const QStringList passwords{QStringLiteral("pw-one"), QStringLiteral("pw-two")};
const QList<QByteArray> nodeFilePairs{"node:file-one", "node:file-two"};
const QString earlierUserName = QStringLiteral("heidi");
const QString earlierPassword = QStringLiteral("pw-heidi");
constexpr uint strangerUid = 65534;

enum class Listening { OurAccount, Stranger, Nobody };

std::ostream &operator<<(std::ostream &out, Listening listening)
{
    static const char *const names[] = {"the node", "a stranger", "nobody"};
    return out << names[int(listening)];
}

std::ostream &operator<<(std::ostream &out, const QString &text)
{
    return out << '"' << text.toStdString() << '"';
}

// A node on a loopback port of its own that keeps connections open for reuse, as a real
// one does, and notes for every request the account that listened when its connection was
// accepted.
class RecordingNode
{
public:
    struct Request
    {
        int call = -1;
        QByteArray authorization;
        std::optional<uint> connectionAccount;
    };
    using WhoListens = std::function<std::optional<uint>()>;

    explicit RecordingNode(WhoListens whoListens)
        : whoListens(std::move(whoListens))
    {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] { accept(); });
    }

    quint16 port() const { return server.serverPort(); }
    QList<Request> requests() const { return received; }

private:
    void accept()
    {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            const std::optional<uint> account = whoListens();
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, account, buffer] {
                buffer->append(socket->readAll());
                answerWhatArrived(socket, account, *buffer);
            });
        }
    }

    void answerWhatArrived(QTcpSocket *socket, std::optional<uint> account, QByteArray &buffer)
    {
        for (;;) {
            const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            const QByteArray head = buffer.left(headerEnd);
            const qsizetype bodyLength = headerValue(head, "content-length").toLongLong();
            if (buffer.size() < headerEnd + 4 + bodyLength)
                return;
            const QByteArray body = buffer.mid(headerEnd + 4, bodyLength);
            buffer.remove(0, headerEnd + 4 + bodyLength);
            const int call = QJsonDocument::fromJson(body).object().value(QLatin1String("params")).toArray().at(0).toInt(-1);
            received.append({call, headerValue(head, "authorization"), account});
            const QByteArray answer = QJsonDocument(QJsonObject{{QStringLiteral("result"), call}}).toJson(QJsonDocument::Compact);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                          + QByteArray::number(answer.size()) + "\r\n\r\n" + answer);
        }
    }

    static QByteArray headerValue(const QByteArray &head, const QByteArray &name)
    {
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }

    QTcpServer server;
    WhoListens whoListens;
    QList<Request> received;
};

// What the program should be doing, by the rules the README promises; the World below
// drives the program and this side by side.
struct Expected
{
    enum class Copy { Awaited, Held, NotHandedOver };
    enum class Outcome { Saved, Unavailable, Refused, NotRemoved, NotHeld, RemovalUnconfirmed };
    struct Pair
    {
        QString userName;
        QString password;
        bool fromKeychain = false;
    };
    struct Generations
    {
        quint64 pair = 0;
        quint64 choice = 0;
    };
    struct Pending
    {
        ScriptedKeychain::Kind kind;
        QString password;
        Pair next;
        int asker = 0;
        Generations generations;
        bool heldAtStart = false;
        quint64 changesAtStart = 0;
    };
    struct Wish
    {
        Pair pair;
        bool remember = false;
        Generations generations;
    };
    struct Removal
    {
        Pair next;
        int asker = 0;
        Generations generations;
    };
    struct CallEnd
    {
        QByteArray userColonPassword;
        QString problem;
        uint nodeAccount = 0;
    };
    struct Dialog
    {
        int id = 0;
        bool fileRadio = false;
        QString userName;
        QString password;
        bool remember = false;
        bool waiting = false;
        bool memoryOnly = false;
        bool trustShown = false;
        bool trustTicked = false;
        std::optional<uint> shownUid;
        bool callsListenerTheNode = false;
    };

    // The program.
    bool nodeFileChosen = false;
    QString nodeFilePath;
    Pair inUse;
    bool remembered = false;
    Copy copy = Copy::NotHandedOver;
    QString held;
    bool lookupOut = false;
    quint64 changes = 0;
    bool saving = false;
    std::optional<Removal> removalAwaitingLookup;
    std::optional<Wish> wish;
    bool removalOwed = false;
    Generations generations;
    std::optional<uint> confirmed;
    QList<int> waitingCalls;
    std::map<int, CallEnd> ended;
    Dialog dialog;
    int dialogsOpened = 0;

    // The settings.
    QString savedUserName;
    bool savedRemembered = false;
    bool savedNodeFile = false;
    QString savedNodeFilePath;

    // The keychain and the world around.
    std::optional<QString> entry;
    bool keychainSilent = false;
    QList<Pending> pending;
    Listening listening = Listening::OurAccount;
    QByteArray nodeFilePair;

    // --- the program's rules ---

    static uint ownAccount() { return NodeCredentials::ownAccount(); }
    uint nodeAccountForEntered() const { return confirmed.value_or(ownAccount()); }

    std::optional<uint> listenerUid() const
    {
        switch (listening) {
        case Listening::OurAccount:
            return ownAccount();
        case Listening::Stranger:
            return strangerUid;
        case Listening::Nobody:
            break;
        }
        return std::nullopt;
    }

    bool callsMustWait() const
    {
        return !nodeFileChosen && inUse.fromKeychain && copy == Copy::Awaited;
    }

    CallEnd signing() const
    {
        QByteArray pair;
        uint nodeAccount = ownAccount();
        if (nodeFileChosen) {
            pair = nodeFilePair;
        } else {
            const QString password = !inUse.fromKeychain ? inUse.password
                                     : copy == Copy::Held ? held : QString();
            pair = (inUse.userName + QLatin1Char(':') + password).toLocal8Bit();
            nodeAccount = nodeAccountForEntered();
        }
        const std::optional<uint> uid = listenerUid();
        if (!uid)
            return {{}, QStringLiteral("Connection refused"), nodeAccount};
        if (*uid != nodeAccount)
            return {{},
                    QStringLiteral("Refused to send the call: the program on %1 runs as account %2, "
                                   "not as the node's account %3 (Settings → Node credentials… shows "
                                   "who listens)")
                        .arg(NodeEndpoint::hostAndPort(), NodeListener::accountName(*uid),
                             NodeListener::accountName(nodeAccount)),
                    nodeAccount};
        return {pair, {}, nodeAccount};
    }

    void releaseCalls()
    {
        while (!waitingCalls.isEmpty() && !callsMustWait())
            ended[waitingCalls.takeFirst()] = signing();
    }

    void call(int number)
    {
        waitingCalls.append(number);
        releaseCalls();
    }

    void lookUp()
    {
        if (lookupOut)
            return;
        lookupOut = true;
        Pending read{ScriptedKeychain::Kind::Read, {}, {}, 0, {}, false, changes};
        pending.append(read);
    }

    void fetch()
    {
        if (copy == Copy::Awaited)
            lookUp();
    }

    void keepEntered(const Pair &next)
    {
        inUse = next;
        if (next.fromKeychain || !remembered) {
            savedUserName = next.userName;
            savedRemembered = next.fromKeychain;
        }
        releaseCalls();
    }

    void chooseEntered()
    {
        nodeFileChosen = false;
        savedNodeFile = false;
        savedNodeFilePath = nodeFilePath;
        releaseCalls();
    }

    void useEntered(const Pair &next)
    {
        keepEntered(next);
        chooseEntered();
    }

    void settle(const Pair &next, Generations atStart)
    {
        if (atStart.pair != generations.pair) {
            savedUserName = next.userName;
            savedRemembered = next.fromKeychain;
            return;
        }
        keepEntered(next);
        if (atStart.choice == generations.choice)
            chooseEntered();
    }

    // A pair that leant on the keychain's password keeps it as its own once the keychain's
    // password changes, when the program held it.
    void keychainPasswordReplaced(const std::optional<QString> &before)
    {
        if (!before)
            return;
        if (inUse.fromKeychain)
            inUse = {inUse.userName, *before, false};
        if (wish && wish->pair.fromKeychain)
            wish->pair = {wish->pair.userName, *before, false};
    }

    Pair resolved(const QString &userName, const QString &typed) const
    {
        return typed.isEmpty() ? Pair{userName, inUse.password, inUse.fromKeychain}
                               : Pair{userName, typed, false};
    }

    Generations nextGenerations()
    {
        ++generations.pair;
        ++generations.choice;
        return generations;
    }

    void saveEntered(const QString &userName, const QString &typed, bool remember, int asker)
    {
        const Generations atStart = nextGenerations();
        const Pair next = resolved(userName, typed);
        if (saving) {
            useEntered(next);
            wish = Wish{next, remember, atStart};
            if (asker != 0 && asker == dialog.id)
                dialogHears(Outcome::Saved);
            return;
        }
        startChange(next, remember, asker, atStart);
    }

    void startChange(const Pair &next, bool remember, int asker, Generations atStart)
    {
        if (remember && next.fromKeychain) {
            settleAtOnce(next, atStart);
            saveFinished(asker, Outcome::Saved);
        } else if (remember) {
            store(next, asker, atStart);
        } else if (remembered || removalOwed) {
            remove(next, asker, atStart);
        } else {
            settleAtOnce(next, atStart);
            saveFinished(asker, Outcome::Saved);
        }
    }

    void settleAtOnce(const Pair &next, Generations atStart)
    {
        if (atStart.pair != generations.pair)
            return;
        keepEntered(next);
        if (atStart.choice == generations.choice)
            chooseEntered();
    }

    void useForThisRun(const QString &userName, const QString &typed)
    {
        nextGenerations();
        useEntered(resolved(userName, typed));
    }

    void useNodeFile(const QString &path)
    {
        ++generations.choice;
        nodeFileChosen = true;
        nodeFilePath = path;
        savedNodeFile = true;
        savedNodeFilePath = path;
        releaseCalls();
    }

    void store(const Pair &next, int asker, Generations atStart)
    {
        saving = true;
        ++changes;
        pending.append({ScriptedKeychain::Kind::Write, next.password, next, asker, atStart, false, changes});
    }

    void remove(const Pair &next, int asker, Generations atStart)
    {
        const bool typedInstead = !next.fromKeychain;
        if (!typedInstead && copy != Copy::Held) {
            if (!lookupOut && copy == Copy::NotHandedOver) {
                saveFinished(asker, Outcome::NotHeld);
                return;
            }
            saving = true;
            removalAwaitingLookup = Removal{next, asker, atStart};
            fetch();
            return;
        }
        saving = true;
        ++changes;
        const Pair kept{next.userName, typedInstead ? next.password : held, false};
        pending.append({ScriptedKeychain::Kind::Remove, {}, kept, asker, atStart, copy == Copy::Held, changes});
    }

    void saveFinished(int asker, Outcome outcome)
    {
        fetch();
        if (asker != 0 && asker == dialog.id)
            dialogHears(outcome);
        if (!saving && wish)
            grantWish(*std::exchange(wish, std::nullopt));
    }

    // The last OK's word, once the keychain is free again; nothing is asked of the keychain
    // for a password it already keeps.
    void grantWish(Wish last)
    {
        if (last.remember && !last.pair.fromKeychain && remembered && copy == Copy::Held
            && held == last.pair.password)
            last.pair = {last.pair.userName, QString(), true};
        startChange(last.pair, last.remember, 0, last.generations);
    }

    void dialogHears(Outcome outcome)
    {
        dialog.waiting = false;
        switch (outcome) {
        case Outcome::Saved:
            acceptEntered();
            return;
        case Outcome::Unavailable:
        case Outcome::Refused:
            dialog.memoryOnly = true;
            dialog.remember = false;
            return;
        case Outcome::NotRemoved:
        case Outcome::NotHeld:
        case Outcome::RemovalUnconfirmed:
            return;
        }
    }

    void acceptEntered()
    {
        if (dialog.trustTicked && dialog.shownUid)
            confirmed = *dialog.shownUid == ownAccount() ? std::nullopt : dialog.shownUid;
        dialog = {};
    }

    // --- the keychain's answers ---

    void answered(const Pending &request, PasswordKeychain::Outcome outcome)
    {
        switch (request.kind) {
        case ScriptedKeychain::Kind::Read:
            lookupAnswered(request, outcome);
            return;
        case ScriptedKeychain::Kind::Write:
            storeAnswered(request, outcome);
            return;
        case ScriptedKeychain::Kind::Remove:
            removalAnswered(request, outcome);
            return;
        }
    }

    void lookupAnswered(const Pending &request, PasswordKeychain::Outcome outcome)
    {
        lookupOut = false;
        if (request.changesAtStart != changes) {
            if (!saving || removalAwaitingLookup)
                fetch();
            return;
        }
        if (outcome == PasswordKeychain::Outcome::Done) {
            copy = Copy::Held;
            held = *entry;
        } else if (copy == Copy::Awaited) {
            copy = Copy::NotHandedOver;
        }
        releaseCalls();
        if (!removalAwaitingLookup)
            return;
        const Removal removal = *std::exchange(removalAwaitingLookup, std::nullopt);
        saving = false;
        if (copy == Copy::Held)
            remove(removal.next, removal.asker, removal.generations);
        else
            saveFinished(removal.asker, Outcome::NotHeld);
    }

    void storeAnswered(const Pending &request, PasswordKeychain::Outcome outcome)
    {
        saving = false;
        if (outcome != PasswordKeychain::Outcome::Done) {
            saveFinished(request.asker, outcome == PasswordKeychain::Outcome::NoService
                                            ? Outcome::Unavailable
                                            : Outcome::Refused);
            return;
        }
        const std::optional<QString> before = copy == Copy::Held ? std::optional<QString>(held) : std::nullopt;
        remembered = true;
        copy = Copy::Held;
        held = request.password;
        removalOwed = false;
        keychainPasswordReplaced(before);
        settle({request.next.userName, QString(), true}, request.generations);
        saveFinished(request.asker, Outcome::Saved);
    }

    void removalAnswered(const Pending &request, PasswordKeychain::Outcome outcome)
    {
        saving = false;
        const bool gone = outcome == PasswordKeychain::Outcome::Done
                          || (outcome == PasswordKeychain::Outcome::NotFound && request.heldAtStart);
        if (gone) {
            const std::optional<QString> before = request.heldAtStart ? std::optional<QString>(held) : std::nullopt;
            remembered = false;
            copy = Copy::NotHandedOver;
            held.clear();
            removalOwed = false;
            keychainPasswordReplaced(before);
            settle(request.next, request.generations);
            saveFinished(request.asker, Outcome::Saved);
            return;
        }
        if (outcome == PasswordKeychain::Outcome::NotFound) {
            removalOwed = true;
            settleAtOnce(request.next, request.generations);
            saveFinished(request.asker, Outcome::RemovalUnconfirmed);
            return;
        }
        saveFinished(request.asker, Outcome::NotRemoved);
    }

    // What the scripted keychain does with a request, and what it answers.
    PasswordKeychain::Outcome keychainDoes(const Pending &request, ScriptedKeychain::Response response)
    {
        using Response = ScriptedKeychain::Response;
        using Kind = ScriptedKeychain::Kind;
        switch (response) {
        case Response::Refuses:
            return PasswordKeychain::Outcome::Refused;
        case Response::NoService:
            return PasswordKeychain::Outcome::NoService;
        case Response::NotFound:
            return request.kind == Kind::Write ? PasswordKeychain::Outcome::Refused
                                               : PasswordKeychain::Outcome::NotFound;
        case Response::DeletedElsewhere:
            entry.reset();
            break;
        case Response::AsAsked:
            break;
        }
        switch (request.kind) {
        case Kind::Read:
            return entry ? PasswordKeychain::Outcome::Done : PasswordKeychain::Outcome::NotFound;
        case Kind::Write:
            entry = request.password;
            return PasswordKeychain::Outcome::Done;
        case Kind::Remove:
            if (!entry)
                return PasswordKeychain::Outcome::NotFound;
            entry.reset();
            return PasswordKeychain::Outcome::Done;
        }
        return PasswordKeychain::Outcome::Refused;
    }

    // --- the user at the dialog ---

    bool okEnabled() const
    {
        return dialog.fileRadio || !saving || dialog.waiting;
    }

    void openDialog()
    {
        if (dialog.id != 0)
            return;
        dialog = {};
        dialog.id = ++dialogsOpened;
        dialog.shownUid = listenerUid();
        dialog.trustShown = dialog.shownUid && *dialog.shownUid != nodeAccountForEntered();
        dialog.callsListenerTheNode = dialog.shownUid && !dialog.trustShown;
        if (remembered && copy == Copy::NotHandedOver)
            lookUp();
        dialog.userName = inUse.userName;
        dialog.remember = inUse.fromKeychain;
        dialog.fileRadio = nodeFileChosen;
    }

    void endProgram()
    {
        dialog = {};
        waitingCalls.clear();
        pending.clear();
    }

    void startProgram()
    {
        nodeFileChosen = savedNodeFile;
        nodeFilePath = savedNodeFilePath;
        inUse = {savedUserName, QString(), savedRemembered};
        remembered = savedRemembered;
        copy = remembered ? Copy::Awaited : Copy::NotHandedOver;
        held.clear();
        lookupOut = false;
        changes = 0;
        saving = false;
        removalAwaitingLookup.reset();
        wish.reset();
        removalOwed = false;
        generations = {};
        fetch();
    }
};

// The program, the world around it and what should be: each happening is done to both, then
// the program is compared with the prediction.
class World
{
public:
    // What an earlier run may have left behind, and who listens at the start.
    struct Start
    {
        bool rememberedEarlier = false;
        bool strangerTrustedEarlier = false;
        bool nodeFileChosenEarlier = false;
        Listening listening = Listening::OurAccount;
    };

    // Settings cleared, or as an earlier run left them with heidi's password remembered.
    explicit World(bool rememberedEarlier)
        : World(Start{rememberedEarlier})
    {
    }

    explicit World(const Start &start)
        : node([this] { return expected.listenerUid(); })
    {
        QSettings().clear();
        NodeEndpoint::setPortForTesting(node.port());
        rewriteNodeFile(0);
        expected.listening = start.listening;
        if (start.rememberedEarlier) {
            CredentialStore::recordEntered(earlierUserName, true);
            keychain.holdFromAnEarlierRun(earlierPassword);
            expected.entry = earlierPassword;
            expected.savedUserName = earlierUserName;
            expected.savedRemembered = true;
        }
        if (start.strangerTrustedEarlier) {
            CredentialStore::recordConfirmedNodeAccount(strangerUid);
            expected.confirmed = strangerUid;
        }
        if (start.nodeFileChosenEarlier) {
            CredentialStore::recordChoice({CredentialChoice::NodeFile, nodeFilePath()});
            expected.savedNodeFile = true;
            expected.savedNodeFilePath = nodeFilePath();
        }
        startProgram();
    }
    ~World()
    {
        endProgram();
        NodeEndpoint::setPortForTesting(0);
    }
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // --- what happens ---

    void openDialog()
    {
        if (dialog)
            return;
        expected.openDialog();
        dialog = new CredentialsDialog(owner, window.get());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
        settle();
        if (auto *label = field<QLabel>("nodeAccountLabel"))
            dialogCallsListenerTheNode = label->text().startsWith(QLatin1String("The node on"));
    }

    void typeUserName(const QString &userName)
    {
        openDialog();
        if (expected.dialog.fileRadio)
            return;
        expected.dialog.userName = userName;
        if (auto *edit = field<QLineEdit>("userNameEdit"))
            edit->setText(userName);
    }

    void typePassword(const QString &password)
    {
        openDialog();
        if (expected.dialog.fileRadio)
            return;
        expected.dialog.password = password;
        if (auto *edit = field<QLineEdit>("passwordEdit"))
            edit->setText(password);
    }

    void setRemember(bool remember)
    {
        openDialog();
        if (expected.dialog.fileRadio || expected.dialog.memoryOnly)
            return;
        expected.dialog.remember = remember;
        auto *box = field<QCheckBox>("rememberCheckBox");
        if (box && box->isChecked() != remember)
            click(box);
    }

    void tickTrust()
    {
        openDialog();
        if (expected.dialog.fileRadio || !expected.dialog.trustShown)
            return;
        expected.dialog.trustTicked = true;
        auto *box = field<QCheckBox>("trustListenerCheckBox");
        if (box && !box->isChecked())
            click(box);
    }

    void pickNodeFile()
    {
        openDialog();
        expected.dialog.fileRadio = true;
        if (auto *radio = field<QRadioButton>("fileRadio")) {
            click(radio);
            field<QLineEdit>("credentialsFileEdit")->setText(nodeFilePath());
        }
    }

    void pickEntered()
    {
        openDialog();
        expected.dialog.fileRadio = false;
        if (auto *radio = field<QRadioButton>("enteredRadio"))
            click(radio);
    }

    void pressOk()
    {
        openDialog();
        if (!expected.okEnabled())
            return;
        pressOkOnTheModel();
        if (QPushButton *ok = button(QDialogButtonBox::Ok))
            QTest::mouseClick(ok, Qt::LeftButton);
        settle();
    }

    void pressCancel()
    {
        expected.dialog = {};
        if (QPushButton *cancel = button(QDialogButtonBox::Cancel))
            QTest::mouseClick(cancel, Qt::LeftButton);
        settle();
    }

    void answerKeychain(int which, ScriptedKeychain::Response response)
    {
        if (expected.keychainSilent || expected.pending.isEmpty())
            return;
        const int index = which < 0 ? int(expected.pending.size()) - 1 : which % int(expected.pending.size());
        const Expected::Pending request = expected.pending.takeAt(index);
        // A keychain that handed the password over in this run is unlocked: "not found" on a
        // removal then means someone deleted it; only a locked one hides it.
        if (response == ScriptedKeychain::Response::NotFound && request.heldAtStart)
            response = ScriptedKeychain::Response::DeletedElsewhere;
        expected.answered(request, expected.keychainDoes(request, response));
        if (index < keychain.pendingRequests().size())
            keychain.answer(index, response);
        settle();
    }

    void keychainFallsSilent() { expected.keychainSilent = true; }
    std::optional<QString> keychainHolds() const { return keychain.held(); }

    void rewriteNodeFile(int which)
    {
        expected.nodeFilePair = nodeFilePairs.at(which);
        QFile file(nodeFilePath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write the node file");
        file.write(expected.nodeFilePair + '\n');
    }

    void makeCall()
    {
        const int call = callsMade++;
        expected.call(call);
        client->sendRPCRequest(QStringLiteral("getbalance"), QJsonArray{call});
        settle();
    }

    void setListening(Listening now) { expected.listening = now; }

    void restart()
    {
        endProgram();
        keychain.forgetPending();
        keychain.programRestarted();
        startProgram();
    }

    // --- the comparison ---

    // What differs between the program and the prediction, one line each; empty when nothing.
    QStringList differences()
    {
        waitForCallsToEnd();
        QStringList found;
        compareSigning(found);
        compareCalls(found);
        compareKeychainAndSettings(found);
        compareDialog(found);
        return found;
    }

    void check()
    {
        const QStringList found = differences();
        RC_ASSERT(found.join(QLatin1Char('\n')).toStdString() == std::string());
    }

private:
    template<typename T>
    T *field(const char *name) const
    {
        return dialog ? dialog->findChild<T *>(QLatin1String(name)) : nullptr;
    }

    QPushButton *button(QDialogButtonBox::StandardButton which) const
    {
        auto *buttons = field<QDialogButtonBox>("buttonBox");
        return buttons ? buttons->button(which) : nullptr;
    }

    static void click(QAbstractButton *button)
    {
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, button->height() / 2));
        settle();
    }

    QString nodeFilePath() const { return scratch.filePath(QStringLiteral(".rpc-credentials")); }

    void pressOkOnTheModel()
    {
        Expected::Dialog &shown = expected.dialog;
        if (shown.fileRadio) {
            expected.useNodeFile(nodeFilePath());
            shown = {};
            return;
        }
        if (shown.memoryOnly && !shown.waiting) {
            expected.useForThisRun(shown.userName, shown.password);
            expected.acceptEntered();
            return;
        }
        expected.saveEntered(shown.userName, shown.password, shown.remember, shown.id);
        if (expected.dialog.id != 0 && expected.saving)
            expected.dialog.waiting = true;
    }

    void startProgram()
    {
        window = std::make_unique<QWidget>();
        owner = new NodeCredentials(window.get(), &keychain, [this] { return listener(); });
        client = new RPCClient(window.get());
        client->setCredentials(owner);
        QObject::connect(client, &RPCClient::rpcResponseReceived, client,
                         [this](const QJsonObject &response) {
                             answeredCalls.append(response.value(QLatin1String("result")).toInt(-1));
                         });
        QObject::connect(client, &RPCClient::rpcErrorOccurred, client,
                         [this](const QString &error) { refusals.append(error); });
        expected.startProgram();
        window->show();
        owner->fetchAfterFirstFrameOf(window.get());
        settle();
    }

    void endProgram()
    {
        expected.endProgram();
        window.reset();
        settle();
    }

    ListenerOwner listener() const
    {
        const std::optional<uint> uid = expected.listenerUid();
        if (!uid)
            return {ListenerOwner::Nobody, 0, {}};
        return {ListenerOwner::Account, *uid, {}};
    }

    // Calls that should have ended by now have had the time to.
    void waitForCallsToEnd()
    {
        int expectedAnswers = 0;
        int expectedRefusals = 0;
        for (const auto &[call, end] : expected.ended)
            ++(end.problem.isEmpty() ? expectedAnswers : expectedRefusals);
        const QDeadlineTimer deadline(5000);
        while ((answeredCalls.size() < expectedAnswers || refusals.size() < expectedRefusals
                || node.requests().size() < expectedAnswers)
               && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        settle();
    }

    // What a call made now would be signed with, asked of the owner directly.
    void compareSigning(QStringList &found)
    {
        QObject probe;
        std::optional<CallCredentials> signedWith;
        owner->signCall(&probe, [&signedWith](const CallCredentials &credentials) {
            signedWith = credentials;
        });
        if (expected.callsMustWait()) {
            if (signedWith)
                found.append(QStringLiteral("a call was signed while it should wait for the keychain"));
            return;
        }
        if (!signedWith) {
            found.append(QStringLiteral("a call waits that should leave"));
            return;
        }
        const Expected::CallEnd should = expected.signing();
        if (signedWith->userColonPassword != should.userColonPassword || signedWith->problem != should.problem)
            found.append(QStringLiteral("a call now would be signed %1 / refused \"%2\"; expected %3 / \"%4\"")
                             .arg(QString::fromLocal8Bit(signedWith->userColonPassword), signedWith->problem,
                                  QString::fromLocal8Bit(should.userColonPassword), should.problem));
    }

    void compareCalls(QStringList &found)
    {
        QList<RecordingNode::Request> requests = node.requests();
        std::sort(requests.begin(), requests.end(),
                  [](const auto &a, const auto &b) { return a.call < b.call; });
        QList<int> expectedAnswered;
        QStringList expectedRefusals;
        qsizetype next = 0;
        for (const auto &[call, end] : expected.ended) {
            if (!end.problem.isEmpty()) {
                expectedRefusals.append(end.problem);
                continue;
            }
            expectedAnswered.append(call);
            const RecordingNode::Request *request = next < requests.size() ? &requests.at(next) : nullptr;
            if (!request || request->call != call) {
                found.append(QStringLiteral("call %1 never reached the node").arg(call));
                continue;
            }
            ++next;
            if (request->authorization != "Basic " + end.userColonPassword.toBase64())
                found.append(QStringLiteral("call %1 was signed %2; expected %3")
                                 .arg(call)
                                 .arg(QString::fromLatin1(QByteArray::fromBase64(request->authorization.mid(6))),
                                      QString::fromLocal8Bit(end.userColonPassword)));
            if (request->connectionAccount != end.nodeAccount)
                found.append(QStringLiteral("call %1, checked against account %2, came on a connection "
                                            "to %3")
                                 .arg(call)
                                 .arg(end.nodeAccount)
                                 .arg(request->connectionAccount ? QString::number(*request->connectionAccount)
                                                                 : QStringLiteral("nobody")));
        }
        for (; next < requests.size(); ++next)
            found.append(QStringLiteral("call %1 reached the node, signed %2; it should not have")
                             .arg(requests.at(next).call)
                             .arg(QString::fromLatin1(QByteArray::fromBase64(requests.at(next).authorization.mid(6)))));
        QList<int> answered = answeredCalls;
        std::sort(answered.begin(), answered.end());
        if (answered != expectedAnswered)
            found.append(QStringLiteral("answered calls differ from the prediction"));
        if (refusals != expectedRefusals)
            found.append(QStringLiteral("refusals \"%1\"; expected \"%2\"")
                             .arg(refusals.join(QLatin1String("\", \"")),
                                  expectedRefusals.join(QLatin1String("\", \""))));
    }

    void compareKeychainAndSettings(QStringList &found)
    {
        if (keychain.held() != expected.entry)
            found.append(QStringLiteral("the keychain holds %1; expected %2")
                             .arg(keychain.held().value_or(QStringLiteral("nothing")),
                                  expected.entry.value_or(QStringLiteral("nothing"))));
        QStringList asked;
        for (const auto &request : keychain.pendingRequests())
            asked.append(describe(request.kind, request.password));
        QStringList shouldAsk;
        for (const auto &request : expected.pending)
            shouldAsk.append(describe(request.kind, request.password));
        if (asked != shouldAsk)
            found.append(QStringLiteral("the keychain was asked [%1]; expected [%2]")
                             .arg(asked.join(QLatin1String(", ")), shouldAsk.join(QLatin1String(", "))));

        const bool remembered = CredentialStore::isPasswordRemembered();
        if (remembered != keychain.held().has_value())
            found.append(QStringLiteral("the settings say remembered=%1 while the keychain holds %2")
                             .arg(int(remembered))
                             .arg(keychain.held().value_or(QStringLiteral("nothing"))));
        const QString savedUserName = CredentialStore::savedUserName();
        if (savedUserName != expected.savedUserName || remembered != expected.savedRemembered)
            found.append(QStringLiteral("the settings say %1 remembered=%2; expected %3 remembered=%4")
                             .arg(savedUserName)
                             .arg(int(remembered))
                             .arg(expected.savedUserName)
                             .arg(int(expected.savedRemembered)));
        const CredentialChoice choice = CredentialStore::savedChoice();
        if ((choice.source == CredentialChoice::NodeFile) != expected.savedNodeFile)
            found.append(QStringLiteral("the settings say the source is %1")
                             .arg(choice.source == CredentialChoice::NodeFile ? QStringLiteral("the node's file") : QStringLiteral("entered")));

        if (owner->enteredUserName() != expected.inUse.userName
            || owner->isPasswordRemembered() != expected.inUse.fromKeychain
            || (owner->choice().source == CredentialChoice::NodeFile) != expected.nodeFileChosen)
            found.append(QStringLiteral("in use: %1 remembered=%2 node file=%3; expected %4 %5 %6")
                             .arg(owner->enteredUserName())
                             .arg(int(owner->isPasswordRemembered()))
                             .arg(int(owner->choice().source == CredentialChoice::NodeFile))
                             .arg(expected.inUse.userName)
                             .arg(int(expected.inUse.fromKeychain))
                             .arg(int(expected.nodeFileChosen)));
    }

    static QString describe(ScriptedKeychain::Kind kind, const QString &password)
    {
        switch (kind) {
        case ScriptedKeychain::Kind::Read:
            return QStringLiteral("lookup");
        case ScriptedKeychain::Kind::Write:
            return QStringLiteral("store %1").arg(password);
        case ScriptedKeychain::Kind::Remove:
            break;
        }
        return QStringLiteral("removal");
    }

    void compareDialog(QStringList &found)
    {
        const bool open = dialog && dialog->isVisible();
        if (open != (expected.dialog.id != 0)) {
            found.append(open ? QStringLiteral("the dialog is open; expected closed")
                              : QStringLiteral("the dialog is closed; expected open"));
            return;
        }
        if (!open)
            return;
        if (dialogCallsListenerTheNode != expected.dialog.callsListenerTheNode)
            found.append(QStringLiteral("the dialog says \"%1\"").arg(field<QLabel>("nodeAccountLabel")->text()));
        if (field<QLineEdit>("userNameEdit")->text() != expected.dialog.userName
            || field<QCheckBox>("rememberCheckBox")->isChecked() != expected.dialog.remember
            || field<QCheckBox>("trustListenerCheckBox")->isVisibleTo(dialog) != expected.dialog.trustShown)
            found.append(QStringLiteral("the dialog shows %1 remember=%2 trust box=%3; expected %4 %5 %6")
                             .arg(field<QLineEdit>("userNameEdit")->text())
                             .arg(int(field<QCheckBox>("rememberCheckBox")->isChecked()))
                             .arg(int(field<QCheckBox>("trustListenerCheckBox")->isVisibleTo(dialog)))
                             .arg(expected.dialog.userName)
                             .arg(int(expected.dialog.remember))
                             .arg(int(expected.dialog.trustShown)));
        const QPushButton *ok = button(QDialogButtonBox::Ok);
        if (ok->isEnabled() != expected.okEnabled())
            found.append(ok->isEnabled() ? QStringLiteral("OK is enabled") : QStringLiteral("OK is disabled"));
    }

    // What a user's action sets off runs from the event loop: paint, deferred deletion,
    // timers of no delay.
    static void settle()
    {
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }

    Expected expected;
    ScratchDirectory scratch;
    ScriptedKeychain keychain;
    RecordingNode node;
    std::unique_ptr<QWidget> window;
    NodeCredentials *owner = nullptr;
    RPCClient *client = nullptr;
    QPointer<CredentialsDialog> dialog;
    bool dialogCallsListenerTheNode = false;
    int callsMade = 0;
    QList<int> answeredCalls;
    QStringList refusals;
};

// The world holds both the program and its prediction; RapidCheck's model is not needed.
struct Model
{
};

using Command = rc::state::Command<Model, World>;

template<typename Act>
struct Step : Command
{
    void run(const Model &, World &world) const override
    {
        static_cast<const Act *>(this)->act(world);
        world.check();
    }
};

struct OpenDialog : Step<OpenDialog>
{
    void act(World &world) const { world.openDialog(); }
    void show(std::ostream &out) const override { out << "open the dialog"; }
};

struct TypeUserName : Step<TypeUserName>
{
    QString userName = *rc::gen::element(userNames.at(0), userNames.at(1));
    void act(World &world) const { world.typeUserName(userName); }
    void show(std::ostream &out) const override { out << "type user name " << userName; }
};

struct TypePassword : Step<TypePassword>
{
    QString password = *rc::gen::element(passwords.at(0), passwords.at(1), QString());
    void act(World &world) const { world.typePassword(password); }
    void show(std::ostream &out) const override { out << "type password " << password; }
};

struct SetRemember : Step<SetRemember>
{
    bool remember = *rc::gen::arbitrary<bool>();
    void act(World &world) const { world.setRemember(remember); }
    void show(std::ostream &out) const override { out << (remember ? "tick" : "untick") << " remember"; }
};

struct TickTrust : Step<TickTrust>
{
    void act(World &world) const { world.tickTrust(); }
    void show(std::ostream &out) const override { out << "tick the trust box"; }
};

struct PickNodeFile : Step<PickNodeFile>
{
    void act(World &world) const { world.pickNodeFile(); }
    void show(std::ostream &out) const override { out << "pick the node's file"; }
};

struct PickEntered : Step<PickEntered>
{
    void act(World &world) const { world.pickEntered(); }
    void show(std::ostream &out) const override { out << "pick entered credentials"; }
};

struct PressOk : Step<PressOk>
{
    void act(World &world) const { world.pressOk(); }
    void show(std::ostream &out) const override { out << "OK"; }
};

struct PressCancel : Step<PressCancel>
{
    void act(World &world) const { world.pressCancel(); }
    void show(std::ostream &out) const override { out << "Cancel"; }
};

struct KeychainAnswers : Step<KeychainAnswers>
{
    // The oldest request is most often a lookup, the newest a change.
    int which = *rc::gen::weightedElement<int>({{3, 0}, {3, -1}, {1, 1}});
    ScriptedKeychain::Response response = *rc::gen::weightedElement<ScriptedKeychain::Response>(
        {{4, ScriptedKeychain::Response::AsAsked},
         {3, ScriptedKeychain::Response::NotFound},
         {1, ScriptedKeychain::Response::Refuses},
         {1, ScriptedKeychain::Response::NoService}});
    void act(World &world) const { world.answerKeychain(which, response); }
    void show(std::ostream &out) const override
    {
        static const char *const names[] = {"as asked", "not found", "refusing", "no service",
                                            "deleted elsewhere"};
        out << "keychain answers " << (which < 0 ? "the newest request" : which == 0 ? "the oldest request" : "request 1")
            << ' ' << names[int(response)];
    }
};

struct KeychainFallsSilent : Step<KeychainFallsSilent>
{
    void act(World &world) const { world.keychainFallsSilent(); }
    void show(std::ostream &out) const override { out << "the keychain falls silent for good"; }
};

struct RewriteNodeFile : Step<RewriteNodeFile>
{
    int which = *rc::gen::inRange(0, 2);
    void act(World &world) const { world.rewriteNodeFile(which); }
    void show(std::ostream &out) const override { out << "node rewrites its file: " << nodeFilePairs.at(which).constData(); }
};

struct MakeCall : Step<MakeCall>
{
    void act(World &world) const { world.makeCall(); }
    void show(std::ostream &out) const override { out << "a call"; }
};

struct ListenerChanges : Step<ListenerChanges>
{
    Listening now = *rc::gen::element(Listening::OurAccount, Listening::Stranger, Listening::Nobody);
    void act(World &world) const { world.setListening(now); }
    void show(std::ostream &out) const override
    {
        static const char *const names[] = {"the node", "a stranger", "nobody"};
        out << "listening now: " << names[int(now)];
    }
};

struct Restart : Step<Restart>
{
    void act(World &world) const { world.restart(); }
    void show(std::ostream &out) const override { out << "program restarts"; }
};

template<typename Happening>
rc::Gen<std::shared_ptr<const Command>> one(const Model &model)
{
    return rc::state::gen::execOneOfWithArgs<Happening>()(model);
}

} // namespace

class TestCredentialsModel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void programFollowsTheModelWhateverHappens();
    void untickAfterARefusedStoreEndsOnceTheLookupAnswers();
    void aStoreFinishingLateNeverUndoesAPairUsedForThisRun();
    void tickingAgainWhileTheRemovalWaitsKeepsThePassword();
    void untickingWhileAStoreWaitsLeavesNothingRemembered();
    void removalALockedKeyringCouldNotDoIsNotRecorded();
    void aConnectionOpenedForOneAccountNeverCarriesAnothers();
    void aLateStoreNeverSwitchesBackFromTheNodeFile();
};

namespace {

QtMessageHandler testlibHandler = nullptr;

// The offscreen platform says at every dialog that it cannot pass size hints on; thousands
// of dialogs would bury the report.
void dropSizeHintNotes(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!message.contains(QLatin1String("propagateSizeHints")))
        testlibHandler(type, context, message);
}

} // namespace

void TestCredentialsModel::initTestCase()
{
    // Nearly every step writes the settings, and each write waits for the disk: settings and
    // node file kept in memory let a few hundred sequences run within CI's time.
    if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
        qputenv("TMPDIR", "/dev/shm");
    isolateSettings();
    testlibHandler = qInstallMessageHandler(dropSizeHintNotes);
}

void TestCredentialsModel::programFollowsTheModelWhateverHappens()
{
    const bool held = rc::check("the credentials owner does what the model predicts", [] {
        World::Start start;
        start.rememberedEarlier = *rc::gen::arbitrary<bool>();
        start.strangerTrustedEarlier = *rc::gen::weightedElement<bool>({{3, false}, {1, true}});
        start.nodeFileChosenEarlier = *rc::gen::weightedElement<bool>({{3, false}, {1, true}});
        start.listening = *rc::gen::weightedElement<Listening>({{3, Listening::OurAccount}, {1, Listening::Stranger}});
        World world(start);
        world.check();
        rc::state::check(Model{}, world, [](const Model &model) {
            return rc::gen::weightedOneOf<std::shared_ptr<const Command>>(
                {{1, one<OpenDialog>(model)},
                 {2, one<TypeUserName>(model)},
                 {3, one<TypePassword>(model)},
                 {4, one<SetRemember>(model)},
                 {1, one<TickTrust>(model)},
                 {2, one<PickNodeFile>(model)},
                 {2, one<PickEntered>(model)},
                 {6, one<PressOk>(model)},
                 {1, one<PressCancel>(model)},
                 {7, one<KeychainAnswers>(model)},
                 {1, one<KeychainFallsSilent>(model)},
                 {1, one<RewriteNodeFile>(model)},
                 {3, one<MakeCall>(model)},
                 {2, one<ListenerChanges>(model)},
                 {1, one<Restart>(model)}});
        });
    });
    QVERIFY(held);
}

// A store the keychain refused while the lookup of the remembered password was out sets that
// lookup's answer aside; an untick made then waits for the lookup, and must still end when it
// answers, and the calls waiting with it must leave.
void TestCredentialsModel::untickAfterARefusedStoreEndsOnceTheLookupAnswers()
{
    World world(true);
    world.typePassword(passwords.at(0));
    world.pressOk();
    world.answerKeychain(1, ScriptedKeychain::Response::Refuses);
    world.pressCancel();
    world.setRemember(false);
    world.pressOk();
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    world.makeCall();
    QCOMPARE(world.differences(), QStringList());
}

// While the keychain takes one pair, the waiting dialog's OK puts another in use "until the
// program closes"; the store finishing afterwards must not bring the first pair back.
void TestCredentialsModel::aStoreFinishingLateNeverUndoesAPairUsedForThisRun()
{
    World world(false);
    world.typeUserName(userNames.at(1));
    world.typePassword(passwords.at(0));
    world.setRemember(true);
    world.pressOk();
    world.typeUserName(userNames.at(0));
    world.typePassword(passwords.at(1));
    world.setRemember(false);
    world.pressOk();
    world.makeCall();
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    world.makeCall();
    QCOMPARE(world.differences(), QStringList());
}

// Untick, OK (the dialog waits for the keychain), tick again, OK: the last OK said
// "remember", so the password the program holds is stored again once the removal is done.
void TestCredentialsModel::tickingAgainWhileTheRemovalWaitsKeepsThePassword()
{
    World world(true);
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    world.setRemember(false);
    world.pressOk();
    world.setRemember(true);
    world.pressOk();
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    QCOMPARE(world.differences(), QStringList());
    QCOMPARE(world.keychainHolds(), std::optional<QString>(earlierPassword));
    QVERIFY(CredentialStore::isPasswordRemembered());
}

// A locked keyring hides its items and answers a removal "not found"; the program never had
// the password, so it cannot tell, and the settings go on saying it is remembered.
// The last OK said "do not remember": the password the store under way puts in the keychain
// is removed again once it is there, and the next start does not sign with it.
void TestCredentialsModel::untickingWhileAStoreWaitsLeavesNothingRemembered()
{
    World world(false);
    world.typeUserName(QStringLiteral("bob"));
    world.typePassword(QStringLiteral("pw-one"));
    world.setRemember(true);
    world.pressOk();
    world.setRemember(false);
    world.typePassword(QStringLiteral("pw-two"));
    world.pressOk();
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    QCOMPARE(world.keychainHolds(), std::nullopt);
    QVERIFY(!CredentialStore::isPasswordRemembered());
    QCOMPARE(CredentialStore::savedUserName(), QStringLiteral("bob"));
    QCOMPARE(world.differences(), QStringList());
}

void TestCredentialsModel::removalALockedKeyringCouldNotDoIsNotRecorded()
{
    World world(true);
    world.answerKeychain(0, ScriptedKeychain::Response::NotFound);
    world.typePassword(passwords.at(0));
    world.setRemember(false);
    world.pressOk();
    world.answerKeychain(-1, ScriptedKeychain::Response::NotFound);
    QCOMPARE(world.differences(), QStringList());
    QCOMPARE(world.keychainHolds(), std::optional<QString>(earlierPassword));
    QVERIFY(CredentialStore::isPasswordRemembered());
}

// The node's file, owned by our account, signs a call; then the account the user trusted
// earlier takes the port and entered credentials are chosen: their call must not go down the
// idle connection our account's listener accepted.
void TestCredentialsModel::aConnectionOpenedForOneAccountNeverCarriesAnothers()
{
    World::Start start;
    start.strangerTrustedEarlier = true;
    start.nodeFileChosenEarlier = true;
    World world(start);
    world.makeCall();
    // The call has reached the node, on a connection our account's listener accepted.
    QCOMPARE(world.differences(), QStringList());
    world.setListening(Listening::Stranger);
    world.pickEntered();
    world.pressOk();
    world.makeCall();
    QCOMPARE(world.differences(), QStringList());
}

// The node's file chosen while the keychain still stores a typed password: once the store
// ends, the password is remembered, and the node's file stays the source.
void TestCredentialsModel::aLateStoreNeverSwitchesBackFromTheNodeFile()
{
    World world(true);
    world.typePassword(passwords.at(1));
    world.pressOk();
    world.pickNodeFile();
    world.pressOk();
    world.answerKeychain(-1, ScriptedKeychain::Response::AsAsked);
    QCOMPARE(world.differences(), QStringList());
    QCOMPARE(CredentialStore::savedChoice().source, CredentialChoice::NodeFile);
}

QTEST_MAIN(TestCredentialsModel)
#include "tst_credentialsmodel.moc"
