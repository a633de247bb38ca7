// The credentials owner and its dialog, driven by random sequences of what happens in life
// (the user working the dialog, the keychain answering late, wrongly or never, the node's
// file rewritten, calls, strangers on the node's port, restarts), with these invariants
// checked after every step:
//
// 1. Every call that leaves is signed with a pair the user entered as a pair (a user name
//    with a typed password, or with the password in use under the user name the dialog
//    showed), or with the node file's pair at that moment. A user name the user entered may
//    go with an empty password, as calls do when the keychain does not hand over the
//    remembered one.
// 2. No call signed with a secret is let go while another account listens on the port.
// 3. A password is lost only when the user asked for that. The rule: the keychain's
//    password is replaced or removed only when this run of the program was handed it (or
//    wrote it), or the user typed a password in the dialog whose OK asked for the change
//    (or, for a replacement, typed the new one earlier in this run). And the settings say a
//    password is remembered exactly when the keychain holds one.
// 4. Every call made is answered exactly once: signed, or refused with a reason.
//
// RC_PARAMS sets the run: the suite fixes seed and count; for a longer hunt, for example
// RC_PARAMS="max_success=5000" or another seed. A failure prints the shrunk sequence and the
// parameters that reproduce it.

#include "credentialsdialog.h"
#include "credentialstore.h"
#include "nodecredentials.h"
#include "scratchdirectory.h"
#include "scriptedkeychain.h"
#include "testenvironment.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSet>
#include <QTest>

#include <rapidcheck.h>
#include <rapidcheck/state.h>

#include <map>
#include <memory>
#include <ostream>

namespace {

const QStringList userNames{QStringLiteral("heidi"), QStringLiteral("bob")};
const QStringList passwords{QStringLiteral("pw-one"), QStringLiteral("pw-two")};
const QList<QByteArray> nodeFilePairs{"node:file-one", "node:file-two"};
const std::pair<QString, QString> earlierPair{QStringLiteral("heidi"), QStringLiteral("pw-heidi")};
constexpr uint strangerUid = 65534;

enum class Listening { OurAccount, Stranger, Nobody };

using Pair = std::pair<QString, QString>;

std::ostream &operator<<(std::ostream &out, const QString &text)
{
    return out << '"' << text.toStdString() << '"';
}

// Everything the program meets: settings, keychain, node file, listener, a window holding
// the owner, and what the user entered so far. The model of the test.
class World
{
public:
    // Settings cleared, or as an earlier run left them with heidi's password remembered.
    explicit World(bool rememberedEarlier)
    {
        QSettings().clear();
        rewriteNodeFile(0);
        usersEntered.insert(QString());
        enteredPairs.insert({QString(), QString()});
        if (rememberedEarlier) {
            CredentialStore::recordEntered(earlierPair.first, true);
            keychain.holdFromAnEarlierRun(earlierPair.second);
            usersEntered.insert(earlierPair.first);
            enteredPairs.insert(earlierPair);
        }
        startProgram();
    }
    ~World() { endProgram(); }
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // --- what happens ---

    void openDialog()
    {
        if (dialog)
            return;
        dialog = new CredentialsDialog(owner, window.get());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
        shownUserName = field<QLineEdit>("userNameEdit")->text();
        settle();
    }

    void typeUserName(const QString &userName)
    {
        openDialog();
        if (auto *edit = enabledField<QLineEdit>("userNameEdit"))
            edit->setText(userName);
    }

    void typePassword(const QString &password)
    {
        openDialog();
        if (auto *edit = enabledField<QLineEdit>("passwordEdit"))
            edit->setText(password);
    }

    void setRemember(bool remember)
    {
        openDialog();
        auto *box = enabledField<QCheckBox>("rememberCheckBox");
        if (box && box->isChecked() != remember)
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        settle();
    }

    void pickNodeFile()
    {
        openDialog();
        auto *radio = enabledField<QRadioButton>("fileRadio");
        if (!radio)
            return;
        QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(5, radio->height() / 2));
        field<QLineEdit>("credentialsFileEdit")->setText(nodeFilePath());
        settle();
    }

    void pressOk()
    {
        openDialog();
        QPushButton *ok = button(QDialogButtonBox::Ok);
        if (!ok || !ok->isEnabled())
            return;
        noteWhatOkAsksFor();
        QTest::mouseClick(ok, Qt::LeftButton);
        settle();
    }

    void pressCancel()
    {
        if (QPushButton *cancel = button(QDialogButtonBox::Cancel))
            QTest::mouseClick(cancel, Qt::LeftButton);
        settle();
    }

    void answerKeychain(int which, ScriptedKeychain::Response response)
    {
        const QList<ScriptedKeychain::Request> pending = keychain.pendingRequests();
        if (pending.isEmpty())
            return;
        const int index = which % int(pending.size());
        const ScriptedKeychain::Request request = pending.at(index);
        const auto change = keychain.answer(index, response);
        if (change)
            checkChange(*change, request);
        settle();
    }

    void rewriteNodeFile(int which)
    {
        nodeFilePair = nodeFilePairs.at(which);
        QFile file(nodeFilePath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            violations.append(QStringLiteral("cannot write the node file"));
        file.write(nodeFilePair + '\n');
    }

    void makeCall()
    {
        const int call = callsMade++;
        answers[call] = 0;
        owner->signCall(window.get(), [this, call](const CallCredentials &credentials) {
            ++answers[call];
            lastSigned = credentials.userColonPassword;
            if (answers[call] > 1)
                violations.append(QStringLiteral("call %1 answered twice").arg(call));
            if (credentials.problem.isEmpty())
                checkSigned(credentials.userColonPassword);
        });
        settle();
    }

    void setListening(Listening now) { listening = now; }

    void restart()
    {
        endProgram();
        keychain.forgetPending();
        keychain.programRestarted();
        startProgram();
    }

    // Every keychain request answered as asked, the node back: each call made in this run
    // must have been answered by then.
    void finish()
    {
        listening = Listening::OurAccount;
        for (int round = 0; round < 10 && !keychain.pendingRequests().isEmpty(); ++round)
            answerKeychain(0, ScriptedKeychain::Response::AsAsked);
        for (const auto &[call, count] : answers) {
            if (call >= firstCallOfThisRun && count != 1)
                violations.append(QStringLiteral("call %1 answered %2 times").arg(call).arg(count));
        }
    }

    // --- the invariants ---

    QString violationsSoFar() const { return violations.join(QLatin1Char('\n')); }
    QByteArray lastCallSignedWith() const { return lastSigned; }

    void checkInvariants() const
    {
        RC_ASSERT(violations.join(QLatin1Char('\n')).toStdString() == std::string());
        const bool settingsSayRemembered = CredentialStore::isPasswordRemembered();
        const bool keychainHolds = keychain.held().has_value();
        RC_ASSERT(settingsSayRemembered == keychainHolds);
    }

private:
    template<typename T>
    T *field(const char *name) const
    {
        return dialog ? dialog->findChild<T *>(QLatin1String(name)) : nullptr;
    }

    template<typename T>
    T *enabledField(const char *name) const
    {
        T *widget = field<T>(name);
        return widget && widget->isEnabled() ? widget : nullptr;
    }

    QPushButton *button(QDialogButtonBox::StandardButton which) const
    {
        auto *buttons = field<QDialogButtonBox>("buttonBox");
        return buttons ? buttons->button(which) : nullptr;
    }

    QString nodeFilePath() const { return scratch.filePath(QStringLiteral(".rpc-credentials")); }

    void startProgram()
    {
        window = std::make_unique<QWidget>();
        owner = new NodeCredentials(window.get(), &keychain, [this] { return listener(); });
        firstCallOfThisRun = callsMade;
        nodeFileChosen = CredentialStore::savedChoice().source == CredentialChoice::NodeFile;
        window->show();
        owner->fetchAfterFirstFrameOf(window.get());
        settle();
    }

    void endProgram()
    {
        window.reset();
        settle();
    }

    ListenerOwner listener() const
    {
        switch (listening) {
        case Listening::OurAccount:
            return {ListenerOwner::Account, NodeCredentials::ownAccount(), {}};
        case Listening::Stranger:
            return {ListenerOwner::Account, strangerUid, {}};
        case Listening::Nobody:
            break;
        }
        return {ListenerOwner::Nobody, 0, {}};
    }

    void noteWhatOkAsksFor()
    {
        if (field<QRadioButton>("fileRadio")->isChecked()) {
            nodeFileChosen = true;
            return;
        }
        const QString userName = field<QLineEdit>("userNameEdit")->text();
        const QString typed = field<QLineEdit>("passwordEdit")->text();
        if (!okUsesForThisRunOnly())
            passwordTypedWithLastOk = typed;
        usersEntered.insert(userName);
        if (!typed.isEmpty()) {
            typedThisRun.insert(typed);
            enteredPairs.insert({userName, typed});
            return;
        }
        // An empty field keeps the password in use, under the user name the dialog showed.
        const QSet<Pair> known = enteredPairs;
        for (const Pair &pair : known) {
            if (pair.first == shownUserName)
                enteredPairs.insert({userName, pair.second});
        }
    }

    // While the dialog waits for the keychain, or says it cannot take the password, OK uses
    // the pair until the program closes and asks nothing of the keychain.
    bool okUsesForThisRunOnly() const
    {
        const auto *notice = field<QLabel>("keychainNoticeLabel");
        return notice->isVisible()
               && (notice->text().startsWith(QLatin1String("Waiting"))
                   || !field<QCheckBox>("rememberCheckBox")->isEnabled());
    }

    void checkSigned(const QByteArray &userColonPassword)
    {
        const QString signedWith = QString::fromLocal8Bit(userColonPassword);
        if (userColonPassword == ":")
            return;
        if (listening != Listening::OurAccount)
            violations.append(
                QStringLiteral("signed %1 let go to a listener that is not the node's").arg(signedWith));
        if (nodeFileChosen && userColonPassword == nodeFilePair)
            return;
        const qsizetype colon = signedWith.indexOf(QLatin1Char(':'));
        const Pair pair{signedWith.left(colon), signedWith.mid(colon + 1)};
        const bool entered = enteredPairs.contains(pair)
                             || (pair.second.isEmpty() && usersEntered.contains(pair.first));
        if (!entered)
            violations.append(QStringLiteral("signed %1: a pair nobody entered").arg(signedWith));
    }

    void checkChange(const ScriptedKeychain::Change &change, const ScriptedKeychain::Request &request)
    {
        if (!change.before || change.beforeWasHandedOver)
            return;
        const bool replacementTyped = change.kind == ScriptedKeychain::Kind::Write
                                      && typedThisRun.contains(change.after);
        if (!replacementTyped && passwordTypedWithLastOk.isEmpty())
            violations.append(QStringLiteral("the keychain's password \"%1\", never handed over, was %2")
                                  .arg(*change.before,
                                       request.kind == ScriptedKeychain::Kind::Write
                                           ? QStringLiteral("overwritten")
                                           : QStringLiteral("removed")));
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

    ScratchDirectory scratch;
    ScriptedKeychain keychain;
    std::unique_ptr<QWidget> window;
    NodeCredentials *owner = nullptr;
    QPointer<CredentialsDialog> dialog;
    QString shownUserName;
    Listening listening = Listening::OurAccount;
    QByteArray nodeFilePair;
    bool nodeFileChosen = false;
    QSet<QString> usersEntered;
    QSet<Pair> enteredPairs;
    QSet<QString> typedThisRun;
    // What the last OK that saved entered credentials had in the password field: a keychain
    // change under way is that OK's.
    QString passwordTypedWithLastOk;
    int callsMade = 0;
    int firstCallOfThisRun = 0;
    std::map<int, int> answers;
    QStringList violations;
    QByteArray lastSigned;
};

// The model holds nothing of its own: the world above is both the model and the program.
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
        world.checkInvariants();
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

struct PickNodeFile : Step<PickNodeFile>
{
    void act(World &world) const { world.pickNodeFile(); }
    void show(std::ostream &out) const override { out << "pick the node's file"; }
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
    int which = *rc::gen::weightedElement<int>({{4, 0}, {1, 1}, {1, 2}});
    ScriptedKeychain::Response response = *rc::gen::weightedElement<ScriptedKeychain::Response>(
        {{4, ScriptedKeychain::Response::AsAsked},
         {1, ScriptedKeychain::Response::NotFound},
         {1, ScriptedKeychain::Response::Refuses},
         {1, ScriptedKeychain::Response::NoService}});
    void act(World &world) const { world.answerKeychain(which, response); }
    void show(std::ostream &out) const override
    {
        static const char *const names[] = {"as asked", "not found", "refusing", "no service"};
        out << "keychain answers request " << which << ' ' << names[int(response)];
    }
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

// What happens next, most often the user at work, the keychain answering and calls. Working
// the dialog opens it first when it is closed.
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
    void invariantsHoldWhateverHappens();
    void untickAfterARefusedStoreEndsOnceTheLookupAnswers();
    void aStoreFinishingLateNeverUndoesAPairUsedForThisRun();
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
    isolateSettings();
    testlibHandler = qInstallMessageHandler(dropSizeHintNotes);
}

void TestCredentialsModel::invariantsHoldWhateverHappens()
{
    const bool held = rc::check("the credentials owner keeps its invariants", [] {
        const bool rememberedEarlier = *rc::gen::arbitrary<bool>();
        RC_TAG(rememberedEarlier ? "heidi's password remembered earlier" : "nothing saved");
        World world(rememberedEarlier);
        rc::state::check(Model{}, world, [](const Model &model) {
            return rc::gen::weightedOneOf<std::shared_ptr<const Command>>(
                {{4, one<OpenDialog>(model)},
                 {2, one<TypeUserName>(model)},
                 {3, one<TypePassword>(model)},
                 {3, one<SetRemember>(model)},
                 {1, one<PickNodeFile>(model)},
                 {5, one<PressOk>(model)},
                 {1, one<PressCancel>(model)},
                 {5, one<KeychainAnswers>(model)},
                 {1, one<RewriteNodeFile>(model)},
                 {3, one<MakeCall>(model)},
                 {1, one<ListenerChanges>(model)},
                 {2, one<Restart>(model)}});
        });
        world.finish();
        world.checkInvariants();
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
    world.finish();
    QVERIFY2(world.violationsSoFar().isEmpty(), qPrintable(world.violationsSoFar()));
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
    world.pressOk();
    world.makeCall();
    QCOMPARE(world.lastCallSignedWith(), QByteArray("heidi:pw-two"));

    world.answerKeychain(0, ScriptedKeychain::Response::AsAsked);
    world.makeCall();
    QCOMPARE(world.lastCallSignedWith(), QByteArray("heidi:pw-two"));
}

QTEST_MAIN(TestCredentialsModel)
#include "tst_credentialsmodel.moc"
