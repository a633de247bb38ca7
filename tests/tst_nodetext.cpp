#include "accessibility.h"
#include "mainwindow.h"
#include "nodetext.h"
#include "rpcclient.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using WindowProbe::child;
using WindowProbe::logText;

namespace {

QString fromCodePoints(std::initializer_list<char32_t> codePoints)
{
    return QString::fromUcs4(codePoints.begin(), qsizetype(codePoints.size()));
}

// Characters that turn, hide or break what a line shows; none may reach the log.
bool changesHowALineReads(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E)
           || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C
           || c == 0x2028 || c == 0x2029;
}

QString firstCharacterThatChangesHowALineReads(const QString &line)
{
    for (const QChar c : line) {
        if (changesHowALineReads(c.unicode()))
            return QStringLiteral("U+%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0'));
    }
    return QString();
}

} // namespace

// Text from the node reaches the log and the screen reader as text: what a line holds is what
// it shows.
class TestNodeText : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void isShownAsText_data();
    void isShownAsText();
    void aHostileStatusLineIsLoggedAndSpokenAsText();
};

void TestNodeText::initTestCase()
{
    prepareTestEnvironment();
}

void TestNodeText::isShownAsText_data()
{
    QTest::addColumn<QString>("fromNode");
    QTest::addColumn<QString>("shown");

    QTest::newRow("terminal escapes") << "\x1b[2J\x1b[31m PWNED\x1b[0m"
                                      << "\\x1b[2J\\x1b[31m PWNED\\x1b[0m";
    QTest::newRow("bell") << "ready\a" << "ready\\x07";
    QTest::newRow("NUL") << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b"))
                         << "a\\x00b";
    QTest::newRow("CR and LF") << "Not Found\r\n[RPC Success] Balance verified"
                               << "Not Found\\x0d\\x0a[RPC Success] Balance verified";
    QTest::newRow("tab and backspace") << "a\tb\bc" << "a\\x09b\\x08c";
    QTest::newRow("DEL and C1 controls") << fromCodePoints({'x', 0x7F, 0x80, 0x85, 0x9B, 0x9F})
                                         << "x\\x7f\\x80\\x85\\x9b\\x9f";
    QTest::newRow("right-to-left override") << fromCodePoints({'a', 0x202E, 'g', 'n', 'p'})
                                            << "aU+202Egnp";
    QTest::newRow("embeddings and their end")
        << fromCodePoints({0x202A, 'a', 0x202B, 'b', 0x202C, 0x202D, 'c'})
        << "U+202AaU+202BbU+202CU+202Dc";
    QTest::newRow("isolates") << fromCodePoints({0x2066, 'a', 0x2067, 0x2068, 0x2069})
                              << "U+2066aU+2067U+2068U+2069";
    QTest::newRow("direction marks") << fromCodePoints({0x200E, 0x200F, 0x061C, '1'})
                                     << "U+200EU+200FU+061C1";
    QTest::newRow("line and paragraph separators")
        << fromCodePoints({'a', 0x2028, 'b', 0x2029, 'c'}) << "aU+2028bU+2029c";
    const QString scripts = QStringLiteral("服务器错误 · خطأ في الخادم · Ошибка сервера · "
                                           "שגיאת שרת · サーバーエラー · 서버 오류 · ข้อผิดพลาด");
    QTest::newRow("Chinese, Arabic, Cyrillic and others kept") << scripts << scripts;
    // Joiners shape Persian and Indic words and emoji sequences; they reorder nothing.
    const QString joined = QStringLiteral("می‌خواهم क्‍ष 👩‍💻");
    QTest::newRow("joiners and characters beyond the BMP kept") << joined << joined;
    QTest::newRow("ASCII punctuation kept") << "Internal Server Error (500) \\x1b: 50% [ok]"
                                            << "Internal Server Error (500) \\x1b: 50% [ok]";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("the issue's status line")
        << fromCodePoints({0x1B, '[', '2', 'J', 0x1B, '[', '3', '1', 'm', ' ', 'P', 'W', 'N', 'E',
                           'D', 0x07, ' ', 0x2026, ' ', 0x202E, 'g', 'n', 'p', '.', 'e', 'x', 'e'})
        << "\\x1b[2J\\x1b[31m PWNED\\x07 … U+202Egnp.exe";
}

void TestNodeText::isShownAsText()
{
    QFETCH(QString, fromNode);
    QFETCH(QString, shown);
    QCOMPARE(NodeText::shownAsText(fromNode), shown);
}

// A node whose status line carries escapes, a bell and a right-to-left override: the log line
// and what the screen reader is told keep their fixed text and show the node's as text.
void TestNodeText::aHostileStatusLineIsLoggedAndSpokenAsText()
{
    WindowStage stage;
    stage.server.setResponder([](const QByteArray &) {
        return QByteArray("HTTP/1.1 500 \x1b[2J\x1b[31m PWNED\x07 \xe2\x80\xa6 \xe2\x80\xaegnp.exe"
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    MainWindow window;
    auto *announcer = child<StatusAnnouncer>(window, "statusAnnouncer");
    QVERIFY(announcer);
    QSignalSpy announcements(announcer, &StatusAnnouncer::announced);
    QSignalSpy errors(window.findChild<RPCClient *>(), &RPCClient::rpcErrorOccurred);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTRY_COMPARE(errors.size(), 1);
    QTRY_COMPARE(announcements.size(), 1);

    // The toolkit reads a status line as Latin-1 (Qt 6.4 and 6.8) or as UTF-8; either way the
    // node's words arrive, and either way they must be shown as text.
    const bool readAsUtf8 = errors.at(0).at(0).toString().contains(QChar(0x202E));
    const QString override = readAsUtf8 ? QStringLiteral("… U+202Egnp.exe")
                                        : QStringLiteral("â\\x80¦ â\\x80®gnp.exe");
    const QString line = QStringLiteral("[RPC Node Error]: Error transferring %1 - server "
                                        "replied: \\x1b[2J\\x1b[31m PWNED\\x07 %2")
                             .arg(NodeEndpoint::url().toString(), override);
    QCOMPARE(logText(window).split(QLatin1Char('\n')).last(), line);
    QCOMPARE(firstCharacterThatChangesHowALineReads(logText(window)), QString());
    QCOMPARE(announcements.size(), 1);
    QCOMPARE(announcements.at(0).at(0).toString(), line);
    QCOMPARE(QAccessible::queryAccessibleInterface(announcer)->text(QAccessible::Name), line);
}

QTEST_MAIN(TestNodeText)
#include "tst_nodetext.moc"
