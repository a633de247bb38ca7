#include "rpccredentials.h"

namespace {

RpcCredentials &credentialsInUse()
{
    static RpcCredentials credentials;
    return credentials;
}

} // namespace

RpcCredentials currentRpcCredentials()
{
    return credentialsInUse();
}

void setCurrentRpcCredentials(const RpcCredentials &credentials)
{
    credentialsInUse() = credentials;
}
