/*
 * Keeps one login and one choice of source for the whole process, and builds each call's signature
 * from whichever source is chosen.
 */
#include "rpccredentials.h"

#include "nodecredentialsfile.h"

namespace {

RpcCredentials &enteredInUse()
{
    // Built on first use, so it is ready even during static initialization.
    static RpcCredentials credentials;
    return credentials;
}

CredentialChoice &choiceInUse()
{
    static CredentialChoice choice;
    return choice;
}

} // namespace

RpcCredentials currentRpcCredentials()
{
    return enteredInUse();
}

void setCurrentRpcCredentials(const RpcCredentials &credentials)
{
    enteredInUse() = credentials;
}

CredentialChoice currentCredentialChoice()
{
    return choiceInUse();
}

void setCurrentCredentialChoice(const CredentialChoice &choice)
{
    choiceInUse() = choice;
}

CallCredentials credentialsForNextCall()
{
    // Asked anew per call, since the node rewrites that file at every start.
    if (choiceInUse().source == CredentialChoice::NodeFile)
        return NodeCredentialsFile::read(choiceInUse().nodeFilePath);
    const RpcCredentials &entered = enteredInUse();
    // Empty entries still give ":", and the empty problem lets the call leave.
    return {(entered.userName + QLatin1Char(':') + entered.password).toLocal8Bit(), QString()};
}
