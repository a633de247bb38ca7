#ifndef NODECREDENTIALSFILE_H
#define NODECREDENTIALSFILE_H

#include "rpccredentials.h"

#include <QString>

// The small file many nodes write at every start with a fresh "user:password" pair, readable
// only by the account that runs the node, and delete when they stop.
namespace NodeCredentialsFile {

struct Reading
{
    CallCredentials credentials;
    // The account that owns the file: the node's own, since the node wrote it.
    uint ownerUid = 0;
};

// The file's first line as it is at this moment, its bytes untouched, or one line naming
// the file and what is wrong with it. Never blocks: a FIFO or a device is refused, not
// waited on.
Reading read(const QString &path);

} // namespace NodeCredentialsFile

#endif // NODECREDENTIALSFILE_H
