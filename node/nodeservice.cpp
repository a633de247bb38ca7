/*
 * Answers one JSON-RPC request body at a time with a reply body and an HTTP status, keeping a
 * single balance in whole units. handle parses and checks the envelope, dispatch picks the method,
 * and the method's Outcome is turned back into JSON by handle. The balance is the state that calls
 * share, so it is read and changed under the mutex. Addresses and transaction ids are random and
 * are not recorded.
 */
#include "nodeservice.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cmath>

namespace {

// The node's addresses: "vlm1" and forty lowercase hexadecimal digits.
const QString addressPrefix = QStringLiteral("vlm1");
// Must stay even: addresses are made from half as many random bytes, and isNodeAddress checks for
// this same count.
constexpr int addressHexDigits = 40;
constexpr int transactionIdBytes = 32;

// Each byte gives two lowercase digits, so 20 bytes make the 40 digits of an address.
QString randomHex(int byteCount)
{
    QByteArray bytes(byteCount, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(bytes.toHex());
}

// Callers pass null for whichever of result and error does not apply. An undefined id, from a
// request without one, leaves the key out, since QJsonObject drops undefined values; after a parse
// error the id is null.
QByteArray replyText(const QJsonValue &result, const QJsonValue &error, const QJsonValue &id)
{
    QJsonObject reply;
    reply.insert(QStringLiteral("result"), result);
    reply.insert(QStringLiteral("error"), error);
    reply.insert(QStringLiteral("id"), id);
    return QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
}

// Whole units written as coins with every one of their eight decimals, free of any
// rounding a double would bring.
QString coinsText(qint64 units)
{
    // The remainder is padded to eight digits, so 5 units read "0.00000005". This works for
    // amounts that are not negative, and sendToAddress passes only positive ones.
    return QStringLiteral("%1.%2")
        .arg(units / NodeService::unitsPerCoin)
        .arg(units % NodeService::unitsPerCoin, 8, 10, QLatin1Char('0'));
}

} // namespace

NodeService::NodeService(qint64 startBalanceUnits)
    : balanceUnits(startBalanceUnits)
{
}

NodeReply NodeService::handle(const QByteArray &requestBody)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(requestBody, &parseError);
    Outcome outcome;
    QJsonValue id;
    QString methodName;
    if (parseError.error != QJsonParseError::NoError) {
        outcome = failure(400, -32700, QStringLiteral("Parse error"));
    } else {
        // Gives an empty object when the body is an array, so the lookups are harmless before the
        // check below refuses it. The id and method name are taken first so that a refused request
        // still carries them in its reply.
        const QJsonObject request = document.object();
        id = request.value(QStringLiteral("id"));
        const QJsonValue method = request.value(QStringLiteral("method"));
        const QJsonValue params = request.value(QStringLiteral("params"));
        methodName = method.toString();
        if (!document.isObject() || !method.isString()
            || !(params.isArray() || params.isUndefined())) {
            outcome = failure(400, -32600, QStringLiteral("Invalid request"));
        } else {
            // Missing params become an empty array here; null or an object was refused above.
            outcome = dispatch(method.toString(), params.toArray());
        }
    }

    // An error code of 0 stands for success, so each failure needs a nonzero code. The payment is
    // passed on only here; failed calls return an empty one.
    if (outcome.errorCode == 0)
        return {200, replyText(outcome.result, QJsonValue::Null, id), methodName, outcome.payment};

    QJsonObject error;
    error.insert(QStringLiteral("code"), outcome.errorCode);
    error.insert(QStringLiteral("message"), outcome.errorMessage);
    return {outcome.httpStatus, replyText(QJsonValue::Null, error, id), methodName, {}};
}

// Checks the form alone, so any well-formed address passes, whether or not this node handed it
// out. \z, unlike $, also refuses a trailing newline.
bool NodeService::isNodeAddress(const QString &address)
{
    static const QRegularExpression form(QStringLiteral("\\A%1[0-9a-f]{%2}\\z")
                                             .arg(addressPrefix)
                                             .arg(addressHexDigits));
    return form.match(address).hasMatch();
}

NodeService::Outcome NodeService::failure(int httpStatus, int errorCode, const QString &message)
{
    Outcome outcome;
    outcome.httpStatus = httpStatus;
    outcome.errorCode = errorCode;
    outcome.errorMessage = message;
    return outcome;
}

// Names match exactly, including case. Each method checks its own parameters.
NodeService::Outcome NodeService::dispatch(const QString &method, const QJsonArray &params)
{
    if (method == QLatin1String("getbalance"))
        return getBalance(params);
    if (method == QLatin1String("getnewaddress"))
        return getNewAddress(params);
    if (method == QLatin1String("sendtoaddress"))
        return sendToAddress(params);
    return failure(404, -32601, QStringLiteral("Method not found"));
}

NodeService::Outcome NodeService::getBalance(const QJsonArray &params)
{
    if (!params.isEmpty())
        return failure(500, -1, QStringLiteral("getbalance takes no parameters"));

    std::lock_guard<std::mutex> lock(mutex);
    Outcome outcome;
    outcome.result = double(balanceUnits) / unitsPerCoin;
    return outcome;
}

NodeService::Outcome NodeService::getNewAddress(const QJsonArray &params)
{
    if (!params.isEmpty())
        return failure(500, -1, QStringLiteral("getnewaddress takes no parameters"));

    Outcome outcome;
    outcome.result = addressPrefix + randomHex(addressHexDigits / 2);
    return outcome;
}

// Everything that depends on the request alone is checked before the lock is taken.
NodeService::Outcome NodeService::sendToAddress(const QJsonArray &params)
{
    if (params.size() != 2)
        return failure(500, -1, QStringLiteral("sendtoaddress takes an address and an amount"));
    if (!params.at(0).isString() || !params.at(1).isDouble())
        return failure(500, -3, QStringLiteral("Expected a string address and a numeric amount"));
    if (!isNodeAddress(params.at(0).toString()))
        return failure(500, -5, QStringLiteral("Invalid address"));

    const double amount = params.at(1).toDouble();
    if (!(amount > 0))
        return failure(500, -3, QStringLiteral("Amount must be positive"));
    // Anything near the range of the unit counter is more than any balance can hold.
    if (amount >= 9.0e18 / unitsPerCoin)
        return failure(500, -6, QStringLiteral("Insufficient funds"));
    // Rounds because a decimal is rarely exact as a double: 0.29 coins comes out just under
    // 29000000 units, and truncating would lose one. An amount such as 0.000000004 rounds to 0 and
    // is refused next.
    const qint64 amountUnits = std::llround(amount * unitsPerCoin);
    if (amountUnits == 0)
        return failure(500, -3, QStringLiteral("Amount is below the smallest unit"));

    // Held over both the comparison and the subtraction. With 5 units left and two sends of 3 at
    // once, the second sees 2 and fails, so the balance cannot go below zero.
    std::lock_guard<std::mutex> lock(mutex);
    if (amountUnits > balanceUnits)
        return failure(500, -6, QStringLiteral("Insufficient funds"));
    balanceUnits -= amountUnits;

    Outcome outcome;
    outcome.result = randomHex(transactionIdBytes);
    // Reports the rounded amount that was actually deducted, not the number as sent.
    outcome.payment = {params.at(0).toString(), coinsText(amountUnits)};
    return outcome;
}
