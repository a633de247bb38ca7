#ifndef RPCCREDENTIALS_H
#define RPCCREDENTIALS_H

#include <QByteArray>
#include <QString>

#include <optional>

// An RPC user name and password as the user entered them.
struct RpcCredentials
{
    QString userName;
    QString password;
};

// Where the credentials for the node come from: what the user entered, or the file the node
// writes afresh at every start.
struct CredentialChoice
{
    enum Source { Entered, NodeFile };

    Source source = Entered;
    QString nodeFilePath;
};

// What one call is signed with: the "user:password" bytes for its Authorization header, or
// a line saying why there are none, in which case the call must not leave. A call checked
// against the node's account travels only on connections whose far end is that account.
struct CallCredentials
{
    QByteArray userColonPassword;
    QString problem;
    std::optional<uint> nodeAccount;

    static CallCredentials signedWith(const QByteArray &userColonPassword)
    {
        return {userColonPassword, QString(), std::nullopt};
    }
    static CallCredentials refused(const QString &problem) { return {QByteArray(), problem, std::nullopt}; }
};

#endif // RPCCREDENTIALS_H
