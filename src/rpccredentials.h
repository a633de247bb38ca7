#ifndef RPCCREDENTIALS_H
#define RPCCREDENTIALS_H

#include <QByteArray>
#include <QString>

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
// a line saying why there are none, in which case the call must not leave.
struct CallCredentials
{
    QByteArray userColonPassword;
    QString problem;
};

#endif // RPCCREDENTIALS_H
