// The credentials owner and its dialog, driven by random sequences of what happens in life
// (the user working the dialog, the keychain answering late, wrongly or never, the node's
// file rewritten, calls, strangers on the node's port, time passing, restarts), against a
// model that predicts after every step:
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
#include <QTimer>

#include <rapidcheck.h>
#include <rapidcheck/state.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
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

// What should be, by the rules docs/credentials.md states, stated as what the user asked for and
// what the world around did: the pair of the OK that took effect last is in use, and once
// the keychain is quiet it holds what the last accepted OK asked of it, unless it said no.
// The World below drives the program and this side by side.
struct Expected
{
    enum class Copy { Awaited, Held, NotHandedOver };
    // What the dialog, or the log once nobody asks, says of a keychain change.
    enum class Said { Nothing, Saving, Waiting, Unavailable, Refused, NotRemoved, NotHeld, RemovalUnconfirmed, LastWordNotStored, NotHandedOver, PasswordLost, AwaitingHandOver, CallsWaiting };
    struct Pair
    {
        QString userName;
        QString password;
        // The password is the keychain's, whatever it holds.
        bool fromKeychain = false;
    };
    // What an OK asked of the keychain, and which OKs came before it.
    struct Word
    {
        Pair pair;
        bool remember = false;
        int asker = 0;
        // Its pair comes into use when the keychain is done, not at once.
        bool waitsForTheKeychain = false;
        int enteredOksBefore = 0;
        int nodeFileOksBefore = 0;
        // It kept the keychain's password, which left the keychain before the program was
        // handed it: the pair has no password, and there is nothing to remember.
        bool passwordLost = false;
    };
    // The keychain change the program has under way, for the OK it carries out.
    struct Change
    {
        enum Kind { Store, Remove, AwaitPassword } kind = Store;
        Word word;
        // The pair that goes into use, or is kept, once the change is done.
        Pair after;
        bool heldWhenAsked = false;
    };
    struct Request
    {
        ScriptedKeychain::Kind kind;
        QString password;
        // How many changes the program had asked the keychain for when it asked this.
        int changesBefore = 0;
        bool heldWhenAsked = false;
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
        bool trustTickedAtOk = false;
        std::optional<uint> shownUid;
        bool callsListenerTheNode = false;
        Said notice = Said::Nothing;
    };

    // What the user chose, and what is in use.
    bool nodeFileChosen = false;
    QString nodeFilePath;
    Pair inUse;
    std::optional<uint> confirmed;
    int enteredOks = 0;
    int nodeFileOks = 0;
    Dialog dialog;
    int dialogsOpened = 0;
    // The last entered OK the program accepted, and what became of what it asked of the
    // keychain: nothing went wrong (true), or the keychain said no or could not confirm.
    std::optional<Word> lastAccepted;
    bool lastAcceptedHeld = true;
    // An OK used a pair until the program closes since.
    bool memoryOnlySince = false;
    QList<Said> log;

    // What the program was handed of the keychain's password in this run.
    Copy copy = Copy::NotHandedOver;
    QString held;
    std::optional<Change> underWay;
    std::optional<Word> lastWord;
    int changesAsked = 0;

    // The settings.
    QString savedUserName;
    bool savedRemembered = false;
    bool savedNodeFile = false;
    QString savedNodeFilePath;

    // The keychain: what it holds, for which user name the program put it there, what it
    // has been asked and not answered.
    std::optional<QString> entry;
    QString entryUserName;
    bool keychainSilent = false;
    QList<Request> pending;
    Listening listening = Listening::OurAccount;
    QByteArray nodeFilePair;
    QList<int> waitingCalls;
    std::map<int, CallEnd> ended;
    // Some call waits for the keychain, and the line saying so is due once time passes: the
    // program says it once for every spell of waiting calls. The comparison's own look at how
    // a call would be signed counts as a call.
    bool callsParked = false;
    bool waitingLineDue = false;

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

    bool keychainBusy() const { return underWay.has_value(); }
    bool quiet() const { return pending.isEmpty(); }

    // --- calls: they wait only for a remembered password the keychain has not answered ---

    bool callsMustWait() const { return !nodeFileChosen && inUse.fromKeychain && copy == Copy::Awaited; }

    QString signingPassword(const Pair &pair) const
    {
        if (!pair.fromKeychain)
            return pair.password;
        return copy == Copy::Held ? held : QString();
    }

    CallEnd signing() const
    {
        QByteArray pair = nodeFilePair;
        uint nodeAccount = ownAccount();
        if (!nodeFileChosen) {
            pair = (inUse.userName + QLatin1Char(':') + signingPassword(inUse)).toLocal8Bit();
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
        noteWhetherCallsWait();
    }

    // Calls no longer wait: the program lets them go and stops counting the time.
    void noteWhetherCallsWait()
    {
        if (!callsMustWait()) {
            callsParked = false;
            waitingLineDue = false;
        }
    }

    void call(int number)
    {
        callMade();
        waitingCalls.append(number);
        releaseCalls();
    }

    void callMade()
    {
        if (callsMustWait() && !std::exchange(callsParked, true))
            waitingLineDue = true;
    }

    void timePasses()
    {
        if (std::exchange(waitingLineDue, false))
            log.append(Said::CallsWaiting);
    }

    // --- the keychain's password: asked for while awaited, and when the dialog opens ---

    bool lookupOut() const
    {
        return std::any_of(pending.begin(), pending.end(),
                           [](const Request &request) { return request.kind == ScriptedKeychain::Kind::Read; });
    }

    void lookUp()
    {
        if (!lookupOut())
            ask({ScriptedKeychain::Kind::Read, {}, changesAsked, false});
    }

    void ask(const Request &request) { pending.append(request); }

    void askChange(ScriptedKeychain::Kind kind, const QString &password)
    {
        ++changesAsked;
        ask({kind, password, changesAsked, copy == Copy::Held});
    }

    // --- the user's OKs ---

    Pair typedPair(const QString &userName, const QString &typed) const
    {
        // An empty password field keeps the password in use.
        return typed.isEmpty() ? Pair{userName, inUse.password, inUse.fromKeychain} : Pair{userName, typed, false};
    }

    void putInUse(const Pair &pair, bool chooseEntered)
    {
        inUse = pair;
        // The settings pair a remembered password with its own user name only.
        if (!savedRemembered) {
            savedUserName = pair.userName;
        } else if (pair.fromKeychain) {
            savedUserName = pair.userName;
            entryUserName = pair.userName;
        }
        if (chooseEntered) {
            nodeFileChosen = false;
            savedNodeFile = false;
            savedNodeFilePath = nodeFilePath;
        }
        releaseCalls();
    }

    void pressOkEntered(const QString &userName, const QString &typed, bool remember, int asker)
    {
        Word word{typedPair(userName, typed), remember, asker, false, enteredOks, nodeFileOks};
        ++enteredOks;
        if (keychainBusy()) {
            // A change under way cannot be called back: this OK's pair is in use now, and
            // the keychain does what it asks once the change ends.
            putInUse(word.pair, true);
            lastWord = word;
            accept(word);
            closeDialogAccepted(asker);
            return;
        }
        carryOut(word, true);
    }

    // An OK accepted: what it asked of the keychain is the word that counts from now on.
    void accept(const Word &word)
    {
        lastAccepted = word;
        lastAcceptedHeld = true;
        memoryOnlySince = false;
    }

    void carryOut(Word word, bool fromTheDialog)
    {
        word.waitsForTheKeychain = fromTheDialog;
        if (word.remember && word.passwordLost) {
            // Its pair is in use; what it asked of the keychain cannot be done.
            finishAtOnce(word, word.pair);
            lastAcceptedHeld = false;
            return;
        }
        // Nothing is asked of the keychain for a password it keeps already.
        const bool keychainHasIt = word.pair.fromKeychain
                                   || (!fromTheDialog && savedRemembered && copy == Copy::Held
                                       && held == word.pair.password);
        if (word.remember && keychainHasIt) {
            finishAtOnce(word, {word.pair.userName, {}, true});
            return;
        }
        // An empty field types no password, and the keychain's password is replaced only by a
        // typed one: storing the empty one over a remembered password would lose a password
        // nobody asked to lose. The keychain keeps what it holds, paired with its own user
        // name; the pair is in use without a password, and there is nothing of this OK's for
        // the keychain to hold.
        if (word.remember && word.pair.password.isEmpty() && savedRemembered) {
            finishAtOnce(word, word.pair);
            lastAcceptedHeld = false;
            return;
        }
        if (word.remember) {
            underWay = Change{Change::Store, word, {word.pair.userName, {}, true}, false};
            askChange(ScriptedKeychain::Kind::Write, word.pair.password);
            return;
        }
        if (!savedRemembered) {
            finishAtOnce(word, word.pair);
            return;
        }
        // Only a password the program holds, or one typed in its place, is removed.
        if (word.pair.fromKeychain && copy != Copy::Held) {
            if (copy == Copy::NotHandedOver && !lookupOut()) {
                endChange(word, Said::NotHeld);
                return;
            }
            underWay = Change{Change::AwaitPassword, word, {}, false};
            lookUp();
            return;
        }
        removeFor(word);
    }

    void removeFor(const Word &word)
    {
        const Pair kept{word.pair.userName, word.pair.fromKeychain ? held : word.pair.password, false};
        underWay = Change{Change::Remove, word, kept, copy == Copy::Held};
        askChange(ScriptedKeychain::Kind::Remove, {});
    }

    void finishAtOnce(const Word &word, const Pair &pair)
    {
        if (!anotherOkSince(word)) {
            putInUse(pair, nodeFileOks == word.nodeFileOksBefore);
            accept(word);
        }
        endChange(word, Said::Nothing);
    }

    bool anotherOkSince(const Word &word) const { return enteredOks != word.enteredOksBefore + 1; }

    // The change is done, or half done: its pair comes into use unless another was put in
    // use since, its source unless the node's file was chosen since.
    void changeDone(const Change &change, Said outcome)
    {
        if (!anotherOkSince(change.word)) {
            putInUse(change.after, nodeFileOks == change.word.nodeFileOksBefore);
            accept(change.word);
        }
        endChange(change.word, outcome);
    }

    void endChange(const Word &word, Said outcome)
    {
        underWay.reset();
        // What the last accepted OK asked did not happen.
        if (outcome != Said::Nothing && lastAccepted && lastAccepted->enteredOksBefore == word.enteredOksBefore)
            lastAcceptedHeld = false;
        if (copy == Copy::Awaited)
            lookUp();
        if (!lastWord)
            hideDialogNotice();
        if (word.waitsForTheKeychain && word.asker != 0 && word.asker == dialog.id) {
            dialog.waiting = false;
            if (outcome == Said::Nothing) {
                closeDialogAccepted(word.asker);
            } else {
                dialog.notice = outcome;
                if (outcome == Said::Unavailable || outcome == Said::Refused) {
                    dialog.memoryOnly = true;
                    dialog.remember = false;
                }
            }
        } else if (outcome != Said::Nothing) {
            const bool lastWordNotStored = !word.waitsForTheKeychain
                                           && (outcome == Said::Unavailable || outcome == Said::Refused);
            log.append(lastWordNotStored ? Said::LastWordNotStored : outcome);
        } else if (word.passwordLost) {
            log.append(Said::PasswordLost);
        }
        if (lastWord)
            carryOut(*std::exchange(lastWord, std::nullopt), false);
    }

    void hideDialogNotice()
    {
        if (dialog.id != 0)
            dialog.notice = Said::Nothing;
    }

    void closeDialogAccepted(int asker)
    {
        if (asker == 0 || asker != dialog.id)
            return;
        if (dialog.trustTickedAtOk && dialog.shownUid)
            confirmed = *dialog.shownUid == ownAccount() ? std::nullopt : dialog.shownUid;
        dialog = {};
    }

    // Until the program closes: the settings and the keychain stay exactly as they were.
    void useForThisRun(const QString &userName, const QString &typed)
    {
        ++enteredOks;
        memoryOnlySince = true;
        inUse = typedPair(userName, typed);
        nodeFileChosen = false;
        releaseCalls();
        closeDialogAccepted(dialog.id);
    }

    void useNodeFile(const QString &path)
    {
        ++nodeFileOks;
        nodeFileChosen = true;
        nodeFilePath = path;
        savedNodeFile = true;
        savedNodeFilePath = path;
        dialog = {};
        releaseCalls();
    }

    // --- what the keychain answered ---

    // The keychain's password changed: a pair leaning on it keeps the one the program held,
    // or, never handed one, is left with none; the last word then cannot remember it.
    void keychainPasswordReplaced()
    {
        const QString kept = copy == Copy::Held ? held : QString();
        if (inUse.fromKeychain)
            inUse = {inUse.userName, kept, false};
        if (!lastWord || !lastWord->pair.fromKeychain)
            return;
        lastWord->pair = {lastWord->pair.userName, kept, false};
        lastWord->passwordLost = copy != Copy::Held;
    }

    void answered(const Request &request, PasswordKeychain::Outcome outcome)
    {
        switch (request.kind) {
        case ScriptedKeychain::Kind::Read:
            lookupAnswered(request, outcome);
            return;
        case ScriptedKeychain::Kind::Write:
            storeAnswered(request, outcome);
            return;
        case ScriptedKeychain::Kind::Remove:
            removalAnswered(outcome);
            return;
        }
    }

    void lookupAnswered(const Request &request, PasswordKeychain::Outcome outcome)
    {
        // What a lookup found may be gone if a change was asked for since: it is asked again.
        if (request.changesBefore != changesAsked) {
            if (underWay ? underWay->kind == Change::AwaitPassword : copy == Copy::Awaited)
                lookUp();
            return;
        }
        if (outcome == PasswordKeychain::Outcome::Done) {
            copy = Copy::Held;
            held = *entry;
        } else if (copy == Copy::Awaited) {
            copy = Copy::NotHandedOver;
            log.append(Said::NotHandedOver);
        }
        releaseCalls();
        if (!underWay || underWay->kind != Change::AwaitPassword)
            return;
        const Word word = underWay->word;
        underWay.reset();
        // A later OK overruled the untick before anything but a lookup was asked.
        if (lastWord)
            endChange(word, Said::Nothing);
        else if (copy == Copy::Held)
            removeFor(word);
        else
            endChange(word, Said::NotHeld);
    }

    void storeAnswered(const Request &request, PasswordKeychain::Outcome outcome)
    {
        const Change change = *underWay;
        if (outcome != PasswordKeychain::Outcome::Done) {
            endChange(change.word, outcome == PasswordKeychain::Outcome::NoService ? Said::Unavailable : Said::Refused);
            return;
        }
        keychainPasswordReplaced();
        entry = request.password;
        entryUserName = change.word.pair.userName;
        copy = Copy::Held;
        held = request.password;
        savedRemembered = true;
        savedUserName = change.word.pair.userName;
        changeDone(change, Said::Nothing);
    }

    void removalAnswered(PasswordKeychain::Outcome outcome)
    {
        const Change change = *underWay;
        // "Not found" is gone only where the keychain handed the password over in this run.
        const bool gone = outcome == PasswordKeychain::Outcome::Done
                          || (outcome == PasswordKeychain::Outcome::NotFound && change.heldWhenAsked);
        if (gone) {
            keychainPasswordReplaced();
            copy = Copy::NotHandedOver;
            held.clear();
            savedRemembered = false;
            savedUserName = change.after.userName;
            changeDone(change, Said::Nothing);
            return;
        }
        if (outcome == PasswordKeychain::Outcome::NotFound || outcome == PasswordKeychain::Outcome::Locked) {
            // The settings go on saying remembered, with the user name the keychain's own.
            changeDone(change, Said::RemovalUnconfirmed);
            return;
        }
        endChange(change.word, Said::NotRemoved);
    }

    // What the scripted keychain does with a request: the world's side alone.
    PasswordKeychain::Outcome keychainDoes(const Request &request, ScriptedKeychain::Response response)
    {
        using Response = ScriptedKeychain::Response;
        using Kind = ScriptedKeychain::Kind;
        switch (response) {
        case Response::Refuses:
            return PasswordKeychain::Outcome::Refused;
        case Response::NoService:
            return PasswordKeychain::Outcome::NoService;
        case Response::Locked:
            if (request.kind == Kind::Write || entry)
                return PasswordKeychain::Outcome::Locked;
            break;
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

    // Entered credentials can always be put in use; the node's file is always named here.
    bool okEnabled() const { return true; }

    // What a busy keychain is said to be busy with: an untick may wait for nothing but the
    // remembered password to be handed over.
    Said busyWith(Said changing) const
    {
        return underWay->kind == Change::AwaitPassword ? Said::AwaitingHandOver : changing;
    }

    void openDialog()
    {
        if (dialog.id != 0)
            return;
        dialog = {};
        dialog.id = ++dialogsOpened;
        dialog.shownUid = listenerUid();
        dialog.trustShown = dialog.shownUid && *dialog.shownUid != nodeAccountForEntered();
        dialog.callsListenerTheNode =
            dialog.shownUid && *dialog.shownUid == (nodeFileChosen ? ownAccount() : nodeAccountForEntered());
        // The user may have unlocked the keychain since it last said no.
        if (savedRemembered && copy == Copy::NotHandedOver)
            lookUp();
        dialog.userName = inUse.userName;
        dialog.remember = inUse.fromKeychain;
        dialog.fileRadio = nodeFileChosen;
        if (keychainBusy())
            dialog.notice = busyWith(Said::Saving);
    }

    void pressOk(const QString &nodeFile)
    {
        Dialog &shown = dialog;
        shown.trustTickedAtOk = shown.trustTicked;
        if (shown.fileRadio) {
            useNodeFile(nodeFile);
            return;
        }
        if (shown.memoryOnly && !shown.waiting) {
            useForThisRun(shown.userName, shown.password);
            return;
        }
        pressOkEntered(shown.userName, shown.password, shown.remember, shown.id);
        if (dialog.id != 0 && keychainBusy()) {
            dialog.waiting = true;
            dialog.notice = busyWith(Said::Waiting);
        }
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
        copy = savedRemembered ? Copy::Awaited : Copy::NotHandedOver;
        held.clear();
        changesAsked = 0;
        underWay.reset();
        lastWord.reset();
        log.clear();
        enteredOks = 0;
        nodeFileOks = 0;
        lastAccepted.reset();
        lastAcceptedHeld = true;
        memoryOnlySince = false;
        callsParked = false;
        waitingLineDue = false;
        if (copy == Copy::Awaited)
            lookUp();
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
        setListening(start.listening);
        if (start.rememberedEarlier) {
            CredentialStore::recordEntered(earlierUserName, true);
            keychain.holdFromAnEarlierRun(earlierPassword);
            expected.entry = earlierPassword;
            expected.entryUserName = earlierUserName;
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
        expected.pressOk(nodeFilePath());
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
        const Expected::Request request = expected.pending.takeAt(index);
        expected.answered(request, expected.keychainDoes(request, response));
        if (index < keychain.pendingRequests().size())
            keychain.answer(index, response);
        settle();
    }

    // The keychain answers everything it was asked as asked, the program's further requests
    // too, until nothing waits.
    void keychainAnswersEverything()
    {
        for (int round = 0; round < 8 && !expected.keychainSilent && !expected.pending.isEmpty(); ++round)
            answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    }

    void keychainFallsSilent() { expected.keychainSilent = true; }
    std::optional<QString> keychainHolds() const { return keychain.held(); }
    QStringList log() const { return logLines; }
    QString dialogNotice() const
    {
        const QLabel *notice = field<QLabel>("keychainNoticeLabel");
        return notice && notice->isVisibleTo(dialog) ? notice->text() : QString();
    }
    QStringList callsSignedWith() const
    {
        QStringList pairs;
        for (const RecordingNode::Request &request : node.requests())
            pairs.append(QString::fromLocal8Bit(QByteArray::fromBase64(request.authorization.mid(6))));
        return pairs;
    }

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

    void setListening(Listening now)
    {
        expected.listening = now;
        const std::optional<uint> uid = expected.listenerUid();
        farEndUid = uid ? qint64(*uid) : -1;
    }

    // Long enough for the program to tell why calls wait.
    void timePasses()
    {
        expected.timePasses();
        QTimer *line = waitingLine();
        if (!line->isActive())
            return;
        const int interval = line->interval();
        line->start(0);
        settle();
        line->setInterval(interval);
    }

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
        compareWhatIsSaid(found);
        if (expected.quiet())
            compareWithTheLastWord(found);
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

    QTimer *waitingLine() const { return owner->findChild<QTimer *>(QStringLiteral("callsWaitingNotice")); }

    void startProgram()
    {
        // A new run has a log of its own.
        logLines.clear();
        window = std::make_unique<QWidget>();
        owner = new NodeCredentials(window.get(), &keychain, [this] { return listener(); });
        // The far end of each connection is whoever the world says listens, as for the check.
        client = new RPCClient(window.get(), [this](const QHostAddress &, quint16, const QHostAddress &,
                                                    quint16) { return farEnd(); });
        client->setCredentials(owner);
        QObject::connect(client, &RPCClient::rpcResponseReceived, client,
                         [this](const QJsonObject &response) {
                             answeredCalls.append(response.value(QLatin1String("result")).toInt(-1));
                         });
        QObject::connect(client, &RPCClient::rpcErrorOccurred, client,
                         [this](const QString &error) { refusals.append(error); });
        QObject::connect(owner, &NodeCredentials::notice, owner,
                         [this](const QString &line) { logLines.append(line); });
        // Time passes only when a step says so: the line about waiting calls is never said
        // because a sequence happened to run slowly.
        waitingLine()->setInterval(std::numeric_limits<int>::max());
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

    // The relay asks on a thread of its own, so it reads its own copy of who listens.
    ListenerOwner farEnd() const
    {
        const qint64 uid = farEndUid;
        if (uid < 0)
            return {ListenerOwner::Nobody, 0, {}};
        return {ListenerOwner::Account, uint(uid), {}};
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
        expected.noteWhetherCallsWait();
        expected.callMade();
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

    static QString name(Expected::Said said)
    {
        static const char *const names[] = {"nothing", "still saving", "waiting", "no keychain service",
                                            "did not store", "did not remove", "not handed over, stays",
                                            "removal unconfirmed", "the last OK's password not stored",
                                            "lookup not handed over", "the kept password lost",
                                            "waiting for the hand-over", "calls waiting"};
        return QLatin1String(names[int(said)]);
    }

    // Which of the program's notices a text is; each begins its own way.
    static Expected::Said saidBy(const QString &text)
    {
        using Said = Expected::Said;
        static const std::pair<const char *, Said> beginnings[] = {
            {"The keychain is still saving", Said::Saving},
            {"Waiting for the keychain to hand over", Said::AwaitingHandOver},
            {"Waiting for the keychain", Said::Waiting},
            {"Calls are waiting for the keychain", Said::CallsWaiting},
            {"No keychain service is available", Said::Unavailable},
            {"The keychain did not store the password chosen last", Said::LastWordNotStored},
            {"The keychain did not store", Said::Refused},
            {"The keychain did not remove", Said::NotRemoved},
            {"The keychain has not handed over", Said::NotHeld},
            {"The remembered password stays in the keychain", Said::NotHeld},
            {"The keychain did not confirm that the remembered password was removed", Said::RemovalUnconfirmed},
            {"The keychain did not hand over", Said::NotHandedOver},
            {"The remembered password left the keychain", Said::PasswordLost},
        };
        for (const auto &[beginning, said] : beginnings) {
            if (text.startsWith(QLatin1String(beginning)))
                return said;
        }
        return text.isEmpty() ? Said::Nothing : Said(-1);
    }

    void compareWhatIsSaid(QStringList &found)
    {
        QStringList said;
        for (const QString &line : logLines)
            said.append(name(saidBy(line)));
        QStringList shouldSay;
        for (Expected::Said line : expected.log)
            // The log says a refusal the same way whether a service answered or not.
            shouldSay.append(name(line == Expected::Said::Unavailable ? Expected::Said::Refused : line));
        if (said != shouldSay)
            found.append(QStringLiteral("the log says [%1]; expected [%2]")
                             .arg(said.join(QLatin1String(", ")), shouldSay.join(QLatin1String(", "))));
        if (owner->isSaving() != expected.keychainBusy())
            found.append(owner->isSaving() ? QStringLiteral("the owner says the keychain is saving")
                                           : QStringLiteral("the owner says the keychain is free"));
        if (!dialog || !dialog->isVisible())
            return;
        const QLabel *notice = field<QLabel>("keychainNoticeLabel");
        const Expected::Said shown = notice->isVisibleTo(dialog) ? saidBy(notice->text()) : Expected::Said::Nothing;
        if (shown != expected.dialog.notice)
            found.append(QStringLiteral("the dialog says \"%1\"; expected %2")
                             .arg(notice->isVisibleTo(dialog) ? notice->text() : QString(), name(expected.dialog.notice)));
    }

    // Once the keychain has answered everything, it holds what the last accepted OK asked of
    // it, and the settings say so; where the keychain said no, the settings still say what it
    // holds, with the user name its password was stored for. Nothing waits for an answer
    // nobody was asked.
    void compareWithTheLastWord(QStringList &found)
    {
        if (expected.keychainBusy())
            found.append(QStringLiteral("a keychain change waits, though the keychain was asked nothing"));
        const bool remembered = CredentialStore::isPasswordRemembered();
        const QString savedUserName = CredentialStore::savedUserName();
        const std::optional<QString> holds = keychain.held();
        if (remembered && savedUserName != expected.entryUserName)
            found.append(QStringLiteral("the settings pair %1 with the password stored for %2")
                             .arg(savedUserName, expected.entryUserName));
        if (!expected.lastAccepted || !expected.lastAcceptedHeld)
            return;
        const Expected::Word &word = *expected.lastAccepted;
        const bool asked = word.remember
                               ? holds && remembered && (word.pair.fromKeychain || *holds == word.pair.password)
                               : !holds && !remembered;
        const bool userNameFollows = savedUserName == word.pair.userName;
        if (!asked || !userNameFollows)
            found.append(QStringLiteral("the last OK asked %1 remember=%2; the keychain holds %3, the "
                                        "settings say %4 remembered=%5")
                             .arg(word.pair.userName)
                             .arg(int(word.remember))
                             .arg(holds.value_or(QStringLiteral("nothing")), savedUserName)
                             .arg(int(remembered)));
        if (!expected.memoryOnlySince && owner->enteredUserName() != word.pair.userName)
            found.append(QStringLiteral("in use: %1; the last OK asked %2").arg(owner->enteredUserName(), word.pair.userName));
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
    std::atomic<qint64> farEndUid = -1;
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
    QStringList logLines;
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
         {3, ScriptedKeychain::Response::Locked},
         {1, ScriptedKeychain::Response::Refuses},
         {1, ScriptedKeychain::Response::NoService}});
    void act(World &world) const { world.answerKeychain(which, response); }
    void show(std::ostream &out) const override
    {
        static const char *const names[] = {"as asked", "locked", "refusing", "no service",
                                            "deleted elsewhere"};
        out << "keychain answers " << (which < 0 ? "the newest request" : which == 0 ? "the oldest request" : "request 1")
            << ' ' << names[int(response)];
    }
};

struct KeychainAnswersEverything : Step<KeychainAnswersEverything>
{
    void act(World &world) const { world.keychainAnswersEverything(); }
    void show(std::ostream &out) const override { out << "keychain answers everything as asked"; }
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

struct TimePasses : Step<TimePasses>
{
    void act(World &world) const { world.timePasses(); }
    void show(std::ostream &out) const override { out << "time passes"; }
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
    void anUntickWaitingForASetAsideLookupEnds();
    void aRefusedStoreAfterTheRemovalSaysThePasswordIsNotRemembered();
    void anUnconfirmedRemovalTellsWhatTheNextStartUses();
    void anUnconfirmedRemovalNeverUndoesALaterOk();
    void aPairKeepingTheKeychainsPasswordKeepsItWhenAnEarlierStoreEnds();
    void aLookupSetAsideWhileARefusedStoreRanIsAskedAgain();
    void tickingAgainBeforeTheUntickWasCarriedOutKeepsThePassword();
    void aPasswordRemovedBeforeItWasHandedOverIsNotRemembered();
    void aPasswordReplacedBeforeItWasHandedOverIsNotPairedWithAnother();
    void noticesAfterAnOverruledStoreTellWhatIsInUseAndWhatTheNextStartUses_data();
    void noticesAfterAnOverruledStoreTellWhatIsInUseAndWhatTheNextStartUses();
    void aRefusedStoreALaterOkOverruledSaysTheLaterPairIsInUse();
    void anEmptyFieldTickedNeverStoresOverTheKeychainsPassword();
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
                 {3, one<KeychainAnswersEverything>(model)},
                 {1, one<KeychainFallsSilent>(model)},
                 {1, one<RewriteNodeFile>(model)},
                 {3, one<MakeCall>(model)},
                 {2, one<ListenerChanges>(model)},
                 {2, one<TimePasses>(model)},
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
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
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
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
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
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QCOMPARE(world.keychainHolds(), std::optional<QString>(earlierPassword));
    QVERIFY(CredentialStore::isPasswordRemembered());
}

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
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
}

// A locked keyring removes nothing: the settings go on saying the password is remembered.
void TestCredentialsModel::removalALockedKeyringCouldNotDoIsNotRecorded()
{
    World world(true);
    world.answerKeychain(0, ScriptedKeychain::Response::Locked);
    world.typePassword(passwords.at(0));
    world.setRemember(false);
    world.pressOk();
    world.answerKeychain(-1, ScriptedKeychain::Response::Locked);
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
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
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    world.setListening(Listening::Stranger);
    world.pickEntered();
    world.pressOk();
    world.makeCall();
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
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
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QCOMPARE(CredentialStore::savedChoice().source, CredentialChoice::NodeFile);
}

// The keychain did not hand the password over; the dialog asks again, and a store starts
// while that lookup is out, so its answer is set aside. An untick made meanwhile waits for the
// password: the lookup must be asked again, or the keychain stays busy for good.
void TestCredentialsModel::anUntickWaitingForASetAsideLookupEnds()
{
    World world(true);
    world.answerKeychain(0, ScriptedKeychain::Response::Refuses);
    world.typePassword(passwords.at(0));
    world.setRemember(true);
    world.pressOk();
    world.setRemember(false);
    world.typePassword(QString());
    world.pressOk();
    world.answerKeychain(-1, ScriptedKeychain::Response::Refuses);
    world.keychainAnswersEverything();
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
}

// Untick, OK, tick again, OK: the removal goes ahead, and the keychain then refuses to store
// the password again. Nothing is remembered any more, and the log must say so plainly.
void TestCredentialsModel::aRefusedStoreAfterTheRemovalSaysThePasswordIsNotRemembered()
{
    World world(true);
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    world.setRemember(false);
    world.pressOk();
    world.setRemember(true);
    world.pressOk();
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    world.answerKeychain(0, ScriptedKeychain::Response::Refuses);
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QCOMPARE(world.keychainHolds(), std::nullopt);
    QVERIFY(!CredentialStore::isPasswordRemembered());
    QCOMPARE(world.log().size(), 1);
    QVERIFY2(world.log().constFirst().contains(QLatin1String("so it is not remembered")), qPrintable(world.log().constFirst()));
}

// A locked keyring answers the removal "locked": the settings keep the old pair, so the
// next start signs with it, and the dialog must say so rather than only that the new pair is
// in use.
void TestCredentialsModel::anUnconfirmedRemovalTellsWhatTheNextStartUses()
{
    World world(true);
    world.answerKeychain(0, ScriptedKeychain::Response::Locked);
    world.typeUserName(userNames.at(1));
    world.typePassword(passwords.at(0));
    world.setRemember(false);
    world.pressOk();
    world.answerKeychain(-1, ScriptedKeychain::Response::Locked);
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QVERIFY2(world.dialogNotice().contains(QLatin1String("the next start signs with the remembered user name and password again")),
             qPrintable(world.dialogNotice()));
    world.pressCancel();
    world.restart();
    world.keychainAnswersEverything();
    world.makeCall();
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QCOMPARE(world.callsSignedWith(), QStringList{earlierUserName + QLatin1Char(':') + earlierPassword});
}

// The keychain, locked, answers the first untick's removal "locked" after a second OK put
// another pair in use: the second pair stays in use while the keychain does what it asks.
void TestCredentialsModel::anUnconfirmedRemovalNeverUndoesALaterOk()
{
    World world(true);
    world.answerKeychain(0, ScriptedKeychain::Response::Locked);
    world.typePassword(passwords.at(0));
    world.setRemember(false);
    world.pressOk();
    world.typeUserName(userNames.at(1));
    world.typePassword(passwords.at(1));
    world.pressOk();
    world.answerKeychain(-1, ScriptedKeychain::Response::Locked);
    world.makeCall();
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QCOMPARE(world.callsSignedWith(), QStringList{userNames.at(1) + QLatin1Char(':') + passwords.at(1)});
}

// A second OK with the password field empty keeps the password the keychain handed over,
// while the first OK's store is still under way; once that store puts another password in
// the keychain, the second OK's pair must still sign with the one it kept.
void TestCredentialsModel::aPairKeepingTheKeychainsPasswordKeepsItWhenAnEarlierStoreEnds()
{
    World world(true);
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    world.typePassword(passwords.at(0));
    world.pressOk();
    world.typeUserName(userNames.at(1));
    world.typePassword(QString());
    world.setRemember(false);
    world.pressOk();
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    world.makeCall();
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QCOMPARE(world.callsSignedWith(), QStringList{userNames.at(1) + QLatin1Char(':') + earlierPassword});
}

// The lookup at the start answers while a store runs, so its answer is set aside; the store
// is refused. Calls wait for the remembered password: it must be asked for again, or they
// wait for good.
void TestCredentialsModel::aLookupSetAsideWhileARefusedStoreRanIsAskedAgain()
{
    World world(true);
    world.makeCall();
    world.typePassword(passwords.at(0));
    world.pressOk();
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    world.answerKeychain(0, ScriptedKeychain::Response::Refuses);
    world.keychainAnswersEverything();
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QCOMPARE(world.callsSignedWith(), QStringList{earlierUserName + QLatin1Char(':') + earlierPassword});
}

// Untick, OK: the dialog waits for the keychain to hand the remembered password over. Tick
// again, OK: the last OK says "remember", and nothing had been asked of the keychain but a
// lookup, so once it answers nothing is removed.
void TestCredentialsModel::tickingAgainBeforeTheUntickWasCarriedOutKeepsThePassword()
{
    World world(true);
    world.setRemember(false);
    world.pressOk();
    world.setRemember(true);
    world.pressOk();
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    world.keychainAnswersEverything();
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QCOMPARE(world.keychainHolds(), std::optional<QString>(earlierPassword));
    QVERIFY(CredentialStore::isPasswordRemembered());
}

// The locked keychain never handed the remembered password over. A typed password, unticked,
// has it removed; the waiting dialog's next OK keeps "the password there is", ticked. Once
// the removal is done there is no such password: nothing may be called remembered, and the
// log says the pair in use has no password.
void TestCredentialsModel::aPasswordRemovedBeforeItWasHandedOverIsNotRemembered()
{
    World world(true);
    world.answerKeychain(0, ScriptedKeychain::Response::Locked);
    world.typePassword(passwords.at(0));
    world.setRemember(false);
    world.pressOk();
    world.typePassword(QString());
    world.setRemember(true);
    world.pressOk();
    world.answerKeychain(-1, ScriptedKeychain::Response::AsAsked);
    world.keychainAnswersEverything();
    world.makeCall();
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QCOMPARE(world.keychainHolds(), std::nullopt);
    QVERIFY(!CredentialStore::isPasswordRemembered());
    QCOMPARE(world.callsSignedWith(), QStringList{earlierUserName + QLatin1Char(':')});
    QCOMPARE(world.log().size(), 2);
    QVERIFY2(world.log().constLast().contains(QLatin1String("\"heidi\" without a password")),
             qPrintable(world.log().constLast()));
}

// The locked keychain never handed heidi's password over. bob's typed password is stored for
// the first OK; the waiting dialog's next OK names heidi with "the password there is". bob's
// password must not sign heidi's calls, nor be saved as heidi's; the log says what the next
// start uses.
void TestCredentialsModel::aPasswordReplacedBeforeItWasHandedOverIsNotPairedWithAnother()
{
    World world(true);
    world.answerKeychain(0, ScriptedKeychain::Response::Locked);
    world.typeUserName(userNames.at(1));
    world.typePassword(passwords.at(0));
    world.setRemember(true);
    world.pressOk();
    world.typeUserName(earlierUserName);
    world.typePassword(QString());
    world.pressOk();
    world.answerKeychain(-1, ScriptedKeychain::Response::AsAsked);
    world.keychainAnswersEverything();
    world.makeCall();
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QCOMPARE(world.keychainHolds(), std::optional<QString>(passwords.at(0)));
    QCOMPARE(CredentialStore::savedUserName(), userNames.at(1));
    QCOMPARE(world.callsSignedWith(), QStringList{earlierUserName + QLatin1Char(':')});
    QCOMPARE(world.log().size(), 2);
    QVERIFY2(world.log().constLast().contains(QLatin1String("the next start signs as \"bob\" with the password the keychain keeps")),
             qPrintable(world.log().constLast()));
}

void TestCredentialsModel::noticesAfterAnOverruledStoreTellWhatIsInUseAndWhatTheNextStartUses_data()
{
    QTest::addColumn<bool>("rememberLast");
    QTest::addColumn<QString>("says");
    QTest::newRow("the removal the last OK asked is refused")
        << false << QStringLiteral("The keychain did not remove");
    QTest::newRow("the store the last OK asked is refused")
        << true << QStringLiteral("The keychain did not store the password chosen last");
}

// bob's password is being stored when a second OK puts heidi's typed pair in use; the keychain
// stores bob's, then refuses what the second OK asks. heidi's pair is in use, and the next
// start signs with bob's: the log must say both.
void TestCredentialsModel::noticesAfterAnOverruledStoreTellWhatIsInUseAndWhatTheNextStartUses()
{
    QFETCH(bool, rememberLast);
    QFETCH(QString, says);
    World world(false);
    world.typeUserName(userNames.at(1));
    world.typePassword(passwords.at(0));
    world.setRemember(true);
    world.pressOk();
    world.typeUserName(earlierUserName);
    world.typePassword(passwords.at(1));
    world.setRemember(rememberLast);
    world.pressOk();
    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    world.answerKeychain(0, ScriptedKeychain::Response::Refuses);
    world.makeCall();
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QCOMPARE(world.callsSignedWith(), QStringList{earlierUserName + QLatin1Char(':') + passwords.at(1)});
    QCOMPARE(world.log().size(), 1);
    const QString line = world.log().constFirst();
    QVERIFY2(line.startsWith(says), qPrintable(line));
    QVERIFY2(!line.contains(QLatin1String("unchanged")), qPrintable(line));
    QVERIFY2(line.contains(QLatin1String("\"heidi\" with the password chosen last is in use until the program closes")),
             qPrintable(line));
    QVERIFY2(line.contains(QLatin1String("the next start signs as \"bob\" with the password the keychain keeps")),
             qPrintable(line));
}

// The keychain refuses the store a second OK overruled, whose dialog is gone: the log must not
// say the credentials in use are unchanged, as the second OK's pair has been in use since.
void TestCredentialsModel::aRefusedStoreALaterOkOverruledSaysTheLaterPairIsInUse()
{
    World world(false);
    world.typeUserName(userNames.at(1));
    world.typePassword(passwords.at(0));
    world.setRemember(true);
    world.pressOk();
    world.typeUserName(earlierUserName);
    world.typePassword(passwords.at(1));
    world.setRemember(false);
    world.pressOk();
    world.answerKeychain(0, ScriptedKeychain::Response::Refuses);
    world.makeCall();
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QCOMPARE(world.callsSignedWith(), QStringList{earlierUserName + QLatin1Char(':') + passwords.at(1)});
    QCOMPARE(world.log().size(), 1);
    QVERIFY2(world.log().constFirst().contains(QLatin1String("the credentials chosen later are in use")),
             qPrintable(world.log().constFirst()));
}

// heidi's remembered password is not handed over yet when an OK has pw-one stored for her; a
// second OK, from a dialog opened afresh, keeps "the password there is", which the store then
// replaces: the pair in use has none. A dialog opened before the store ended still shows the
// box ticked; its OK with the field empty types no password, so nothing is stored over pw-one
// and the dialog closes at once.
void TestCredentialsModel::anEmptyFieldTickedNeverStoresOverTheKeychainsPassword()
{
    World world(true);
    world.typePassword(passwords.at(0));
    world.pressOk();
    world.pressCancel();
    world.pressOk();
    world.openDialog();
    world.keychainAnswersEverything();
    world.pressOk();
    world.makeCall();
    QCOMPARE(world.differences().join(QLatin1Char('\n')), QString());
    QCOMPARE(world.keychainHolds(), std::optional<QString>(passwords.at(0)));
    QVERIFY(CredentialStore::isPasswordRemembered());
    QCOMPARE(CredentialStore::savedUserName(), earlierUserName);
    QCOMPARE(world.callsSignedWith(), QStringList{earlierUserName + QLatin1Char(':')});
}

QTEST_MAIN(TestCredentialsModel)
#include "tst_credentialsmodel.moc"
