#ifndef RPCCREDENTIALS_H
#define RPCCREDENTIALS_H

#include <QString>

// The RPC user name and password that every call to the node is signed with.
struct RpcCredentials
{
    QString userName;
    QString password;
};

// Empty until something sets them, which is what a node without a password expects.
RpcCredentials currentRpcCredentials();
void setCurrentRpcCredentials(const RpcCredentials &credentials);

#endif // RPCCREDENTIALS_H
