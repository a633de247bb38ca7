#include "credentialstore.h"
#include "scriptedkeychain.h"
#include "secretservicelisting.h"
#include "systemkeychain.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

// One table of what the keychain is asked and how it stands, and the outcome the credentials
// owner is told, run through the scripted keychain the other tests use and through the
// desktop keychain class over a real gnome-keyring and over the stand-in Secret Service (the
// environment's KEYCHAIN_UNDER_TEST picks one; each runs on a session bus of its own that
// starts no service by itself). Every row must give the same outcome through all three:
// that is what makes the scripted keychain's answers ones the real stack gives.
class TestKeychainContract : public QObject
{
    Q_OBJECT

private slots:
    void sameOutcomeThroughEveryKeychain_data();
    void sameOutcomeThroughEveryKeychain();
};

namespace {

using Outcome = PasswordKeychain::Outcome;

enum class Ask { Lookup, Removal, Store };
// How the keychain stands when asked.
enum class Standing {
    Open,
    // Locked, and its unlock prompt dismissed.
    Locked,
    // Handed the password over to this run, then locked again.
    HandedOverThenLocked,
    Refusing,
    NoService,
    // Answers a second late.
    Slow,
    // Never answers.
    Silent,
};
// What the keychain lists afterwards: the program's one entry or none; unknown where it
// cannot be asked (no service, one that refuses, or one that never answers).
enum class Listed { Entry, Nothing, Unknown, SeveralEntries };

const QString earlierPassword = QStringLiteral("contract-Earlier-7731");
const QString typedPassword = QStringLiteral("contract-Typed-4410");
constexpr int slowDelayMs = 1000;
// A keychain that has not answered by then is taken as silent; a slow one answers well before.
constexpr int silenceMs = 4000;

const QString secretsName = QStringLiteral("org.freedesktop.secrets");

QString nameOf(std::optional<Outcome> outcome)
{
    if (!outcome)
        return QStringLiteral("no answer");
    switch (*outcome) {
    case Outcome::Done:
        return QStringLiteral("done");
    case Outcome::NotFound:
        return QStringLiteral("not found");
    case Outcome::Locked:
        return QStringLiteral("locked");
    case Outcome::Refused:
        return QStringLiteral("refused");
    case Outcome::NoService:
        return QStringLiteral("no service");
    }
    return {};
}

bool secretsNameIs(bool registered)
{
    QElapsedTimer waited;
    waited.start();
    while (QDBusConnection::sessionBus().interface()->isServiceRegistered(secretsName) != registered) {
        if (waited.elapsed() > 10000)
            return false;
        QTest::qWait(20);
    }
    return true;
}

// One keychain behind the seam, set up as a row says, and asked as the program asks.
class KeychainUnderTest
{
public:
    virtual ~KeychainUnderTest() = default;
    // Why this keychain cannot stand so, if it cannot.
    virtual QString cannotStand(Standing) const { return {}; }
    virtual bool start(Standing standing, const std::optional<QString> &entry) = 0;
    virtual bool lock() = 0;
    virtual PasswordKeychain &keychain() = 0;
    // Lets the keychain answer what it was just asked, as it stands.
    virtual void answerAsItStands() {}
    // Whether the entry holds password as QtKeychain, and so an earlier version of the
    // program, would find it, where another program can look.
    virtual bool foundAsQtKeychainWritesIt(const QString &) const { return true; }
    virtual Listed listed() = 0;
};

// The test's own answers, given as the row's keychain would.
class Scripted : public KeychainUnderTest
{
public:
    bool start(Standing standing, const std::optional<QString> &entry) override
    {
        this->standing = standing;
        if (entry)
            scripted.holdFromAnEarlierRun(*entry);
        return true;
    }
    bool lock() override
    {
        standing = Standing::Locked;
        return true;
    }
    PasswordKeychain &keychain() override { return scripted; }
    void answerAsItStands() override
    {
        switch (standing) {
        case Standing::Silent:
            return;
        case Standing::Slow:
            QTimer::singleShot(slowDelayMs, [this] { scripted.answer(0, ScriptedKeychain::Response::AsAsked); });
            return;
        default:
            scripted.answer(0, response());
        }
    }
    Listed listed() override
    {
        if (standing == Standing::NoService || standing == Standing::Silent || standing == Standing::Refusing)
            return Listed::Unknown;
        return scripted.held() ? Listed::Entry : Listed::Nothing;
    }

private:
    ScriptedKeychain::Response response() const
    {
        switch (standing) {
        case Standing::Locked:
        case Standing::HandedOverThenLocked:
            return ScriptedKeychain::Response::Locked;
        case Standing::Refusing:
            return ScriptedKeychain::Response::Refuses;
        case Standing::NoService:
            return ScriptedKeychain::Response::NoService;
        default:
            return ScriptedKeychain::Response::AsAsked;
        }
    }

    ScriptedKeychain scripted;
    Standing standing = Standing::Open;
};

// The desktop keychain class over a Secret Service this test starts, one per row.
class OverSecretService : public KeychainUnderTest
{
public:
    ~OverSecretService() override
    {
        service.kill();
        service.waitForFinished();
        secretsNameIs(false);
    }
    bool start(Standing standing, const std::optional<QString> &entry) override
    {
        this->standing = standing;
        if (standing == Standing::NoService)
            return true;
        return startService(standing, entry) && secretsNameIs(true) && (!entry || storeEarlier(*entry));
    }
    bool lock() override { return SecretServiceListing::lockLoginCollection(); }
    PasswordKeychain &keychain() override { return system; }
    Listed listed() override
    {
        if (standing == Standing::NoService || standing == Standing::Silent || standing == Standing::Refusing)
            return Listed::Unknown;
        const std::optional<int> count = SecretServiceListing::entriesListed();
        if (!count)
            return Listed::Unknown;
        return *count == 0 ? Listed::Nothing : *count == 1 ? Listed::Entry : Listed::SeveralEntries;
    }

protected:
    virtual bool startService(Standing standing, const std::optional<QString> &entry) = 0;
    virtual bool storeEarlier(const QString &) { return true; }

    QProcess service;
    Standing standing = Standing::Open;

private:
    SystemKeychain system;
};

// A real gnome-keyring, its login keyring fresh and unlocked; with no display, its unlock
// prompt fails as one the user dismissed.
class GnomeKeyring : public OverSecretService
{
public:
    QString cannotStand(Standing standing) const override
    {
        switch (standing) {
        case Standing::Refusing:
            return QStringLiteral("gnome-keyring refuses nothing the program asks of an open keyring");
        case Standing::Slow:
        case Standing::Silent:
            return QStringLiteral("gnome-keyring answers at once: only its unlock prompt waits, and "
                                  "without a display that prompt fails at once");
        default:
            return {};
        }
    }

protected:
    bool startService(Standing, const std::optional<QString> &) override
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path());
        environment.insert(QStringLiteral("HOME"), home.path());
        service.setProcessEnvironment(environment);
        service.start(QStringLiteral("gnome-keyring-daemon"),
                      {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                       QStringLiteral("--components=secrets")});
        if (!service.waitForStarted())
            return false;
        // The keyring's own password must not be empty, or it asks for one on screen.
        service.write("test-keyring");
        service.closeWriteChannel();
        return true;
    }

    // As an earlier run of the program left it: the entry exactly as QtKeychain writes it
    // (its label, schema and attributes), written by another program.
    bool storeEarlier(const QString &password) override
    {
        QProcess tool;
        tool.start(QStringLiteral("secret-tool"),
                   QStringList{QStringLiteral("store"), QStringLiteral("--label=") + CredentialStore::keychainService()}
                       + qtKeychainAttributes());
        tool.write(password.toUtf8());
        tool.closeWriteChannel();
        return tool.waitForFinished(10000) && tool.exitCode() == 0;
    }

    bool foundAsQtKeychainWritesIt(const QString &password) const override
    {
        QProcess tool;
        tool.start(QStringLiteral("secret-tool"), QStringList{QStringLiteral("lookup")} + qtKeychainAttributes());
        return tool.waitForFinished(10000) && tool.exitCode() == 0 && tool.readAllStandardOutput() == password.toUtf8();
    }

private:
    static QStringList qtKeychainAttributes()
    {
        return {QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain"),
                QStringLiteral("user"), CredentialStore::keychainKey(),
                QStringLiteral("server"), CredentialStore::keychainService(),
                QStringLiteral("type"), QStringLiteral("plaintext")};
    }

    QTemporaryDir home;
};

// The stand-in Secret Service, which can be slow, silent or refusing as well.
class StandIn : public OverSecretService
{
protected:
    bool startService(Standing standing, const std::optional<QString> &entry) override
    {
        QStringList arguments{QStringLiteral("--take-stores")};
        if (entry)
            arguments << QStringLiteral("--remember") << *entry;
        if (standing == Standing::Locked)
            arguments << QStringLiteral("--locked");
        if (standing == Standing::Refusing)
            arguments << QStringLiteral("--refuse");
        if (standing == Standing::Slow)
            arguments << QStringLiteral("--delay") << QString::number(slowDelayMs / 1000.0);
        if (standing == Standing::Silent)
            arguments << QStringLiteral("--delay") << QStringLiteral("-1");
        service.start(QStringLiteral(SLOW_KEYCHAIN_PATH), arguments);
        return service.waitForReadyRead(10000) && service.readAll().contains("ready");
    }
};

std::unique_ptr<KeychainUnderTest> keychainUnderTest()
{
    const QByteArray which = qgetenv("KEYCHAIN_UNDER_TEST");
    if (which == "gnome-keyring")
        return std::make_unique<GnomeKeyring>();
    if (which == "stand-in")
        return std::make_unique<StandIn>();
    return std::make_unique<Scripted>();
}

// Asks once and waits for the answer, or for silence.
std::optional<PasswordKeychain::Answer> ask(KeychainUnderTest &underTest, Ask what)
{
    QObject context;
    std::optional<PasswordKeychain::Answer> answer;
    const auto reply = [&answer](const PasswordKeychain::Answer &given) { answer = given; };
    switch (what) {
    case Ask::Lookup:
        underTest.keychain().read(&context, reply);
        break;
    case Ask::Removal:
        underTest.keychain().remove(&context, reply);
        break;
    case Ask::Store:
        underTest.keychain().write(typedPassword, &context, reply);
        break;
    }
    underTest.answerAsItStands();
    QElapsedTimer waited;
    waited.start();
    while (!answer && waited.elapsed() < silenceMs)
        QTest::qWait(20);
    return answer;
}

} // namespace

Q_DECLARE_METATYPE(Ask)
Q_DECLARE_METATYPE(Standing)
Q_DECLARE_METATYPE(Listed)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<Outcome>)

void TestKeychainContract::sameOutcomeThroughEveryKeychain_data()
{
    QTest::addColumn<std::optional<QString>>("entry");
    QTest::addColumn<Standing>("standing");
    QTest::addColumn<Ask>("ask");
    // No outcome: no answer at all.
    QTest::addColumn<std::optional<Outcome>>("outcome");
    QTest::addColumn<QString>("handedOver");
    QTest::addColumn<Listed>("listedAfter");

    const std::optional<QString> stored = earlierPassword;
    const std::optional<QString> none;
    using O = std::optional<Outcome>;

    QTest::newRow("hit: lookup") << stored << Standing::Open << Ask::Lookup << O(Outcome::Done) << earlierPassword << Listed::Entry;
    QTest::newRow("hit: removal") << stored << Standing::Open << Ask::Removal << O(Outcome::Done) << QString() << Listed::Nothing;
    QTest::newRow("hit: store") << stored << Standing::Open << Ask::Store << O(Outcome::Done) << QString() << Listed::Entry;
    QTest::newRow("miss: lookup") << none << Standing::Open << Ask::Lookup << O(Outcome::NotFound) << QString() << Listed::Nothing;
    QTest::newRow("miss: removal") << none << Standing::Open << Ask::Removal << O(Outcome::NotFound) << QString() << Listed::Nothing;
    QTest::newRow("miss: store") << none << Standing::Open << Ask::Store << O(Outcome::Done) << QString() << Listed::Entry;
    QTest::newRow("locked, prompt dismissed: lookup") << stored << Standing::Locked << Ask::Lookup << O(Outcome::Locked) << QString() << Listed::Entry;
    QTest::newRow("locked, prompt dismissed: removal") << stored << Standing::Locked << Ask::Removal << O(Outcome::Locked) << QString() << Listed::Entry;
    QTest::newRow("locked, prompt dismissed: store") << stored << Standing::Locked << Ask::Store << O(Outcome::Locked) << QString() << Listed::Entry;
    // A locked keychain still lists its entries: it finds none when there is none.
    QTest::newRow("locked, nothing stored: lookup") << none << Standing::Locked << Ask::Lookup << O(Outcome::NotFound) << QString() << Listed::Nothing;
    QTest::newRow("locked, nothing stored: removal") << none << Standing::Locked << Ask::Removal << O(Outcome::NotFound) << QString() << Listed::Nothing;
    QTest::newRow("locked, nothing stored: store") << none << Standing::Locked << Ask::Store << O(Outcome::Locked) << QString() << Listed::Nothing;
    QTest::newRow("handed over then locked: lookup") << stored << Standing::HandedOverThenLocked << Ask::Lookup << O(Outcome::Locked) << QString() << Listed::Entry;
    QTest::newRow("handed over then locked: removal") << stored << Standing::HandedOverThenLocked << Ask::Removal << O(Outcome::Locked) << QString() << Listed::Entry;
    QTest::newRow("refused: lookup") << stored << Standing::Refusing << Ask::Lookup << O(Outcome::Refused) << QString() << Listed::Unknown;
    QTest::newRow("refused: removal") << stored << Standing::Refusing << Ask::Removal << O(Outcome::Refused) << QString() << Listed::Unknown;
    QTest::newRow("refused: store") << none << Standing::Refusing << Ask::Store << O(Outcome::Refused) << QString() << Listed::Unknown;
    QTest::newRow("no service: lookup") << none << Standing::NoService << Ask::Lookup << O(Outcome::NoService) << QString() << Listed::Unknown;
    QTest::newRow("no service: removal") << none << Standing::NoService << Ask::Removal << O(Outcome::NoService) << QString() << Listed::Unknown;
    QTest::newRow("no service: store") << none << Standing::NoService << Ask::Store << O(Outcome::NoService) << QString() << Listed::Unknown;
    QTest::newRow("slow: lookup") << stored << Standing::Slow << Ask::Lookup << O(Outcome::Done) << earlierPassword << Listed::Entry;
    QTest::newRow("slow: removal") << stored << Standing::Slow << Ask::Removal << O(Outcome::Done) << QString() << Listed::Nothing;
    QTest::newRow("silent: lookup") << stored << Standing::Silent << Ask::Lookup << O() << QString() << Listed::Unknown;
    QTest::newRow("silent: removal") << stored << Standing::Silent << Ask::Removal << O() << QString() << Listed::Unknown;
}

void TestKeychainContract::sameOutcomeThroughEveryKeychain()
{
    QFETCH(std::optional<QString>, entry);
    QFETCH(Standing, standing);
    QFETCH(Ask, ask);
    QFETCH(std::optional<Outcome>, outcome);
    QFETCH(QString, handedOver);
    QFETCH(Listed, listedAfter);

    const std::unique_ptr<KeychainUnderTest> underTest = keychainUnderTest();
    const QString impossible = underTest->cannotStand(standing);
    if (!impossible.isEmpty())
        QSKIP(qPrintable(impossible));
    const bool lockFirst = standing == Standing::Locked || standing == Standing::HandedOverThenLocked;
    QVERIFY(underTest->start(lockFirst ? Standing::Open : standing, entry));
    if (standing == Standing::HandedOverThenLocked) {
        const std::optional<PasswordKeychain::Answer> first = ::ask(*underTest, Ask::Lookup);
        QVERIFY(first);
        QCOMPARE(nameOf(first->outcome), nameOf(Outcome::Done));
        QCOMPARE(first->password, earlierPassword);
    }
    if (lockFirst)
        QVERIFY(underTest->lock());

    QElapsedTimer took;
    took.start();
    const std::optional<PasswordKeychain::Answer> answer = ::ask(*underTest, ask);
    QVERIFY2(nameOf(answer ? std::optional<Outcome>(answer->outcome) : std::nullopt) == nameOf(outcome),
             qPrintable(nameOf(answer ? std::optional<Outcome>(answer->outcome) : std::nullopt) + QStringLiteral(": ") + (answer ? answer->message : QString())));
    if (!answer)
        return;
    QCOMPARE(answer->password, handedOver);
    // What the user is told comes from the keychain; a failure always says something.
    QCOMPARE(answer->message.isEmpty(), answer->outcome == Outcome::Done);
    if (standing == Standing::Slow)
        QVERIFY2(took.elapsed() >= slowDelayMs - 50, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(underTest->listed(), listedAfter);
    // A store replaces what the entry held; the next start finds what it stored.
    if (ask == Ask::Store && answer->outcome == Outcome::Done) {
        const std::optional<PasswordKeychain::Answer> next = ::ask(*underTest, Ask::Lookup);
        QVERIFY(next);
        QCOMPARE(next->password, typedPassword);
        QVERIFY(underTest->foundAsQtKeychainWritesIt(typedPassword));
    }
}

QTEST_GUILESS_MAIN(TestKeychainContract)
#include "tst_keychaincontract.moc"
