#include "nodecredentialsfile.h"

#include <QCoreApplication>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Far above any "user:password" line; a larger file is not the node's credentials file.
constexpr qint64 maxFileBytes = 4096;

QString tr(const char *text)
{
    return QCoreApplication::translate("NodeCredentialsFile", text);
}

CallCredentials failure(const QString &path, const QString &reason)
{
    return CallCredentials::refused(
        tr("Cannot read the node's credentials file %1: %2").arg(path, reason));
}

QString systemReason(int error)
{
    const QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (error == EACCES || error == EPERM)
        return reason + tr(" (it belongs to the account that runs the node)");
    return reason;
}

QString tooLarge()
{
    return tr("it is larger than 4 KiB");
}

// Reads the whole file behind descriptor into contents, and who owns it; the reason it
// cannot, or empty.
QString readRegularFile(int descriptor, QByteArray &contents, uint &ownerUid)
{
    struct stat status{};
    if (::fstat(descriptor, &status) != 0)
        return systemReason(errno);
    ownerUid = status.st_uid;
    if (!S_ISREG(status.st_mode))
        return tr("it is not a regular file");
    if (status.st_size > maxFileBytes)
        return tooLarge();

    // One byte beyond the limit, so that a file grown since fstat still shows as too large.
    contents.resize(maxFileBytes + 1);
    qsizetype total = 0;
    while (total < contents.size()) {
        const ssize_t count = ::read(descriptor, contents.data() + total, size_t(contents.size() - total));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return systemReason(errno);
        if (count == 0)
            break;
        total += count;
    }
    contents.resize(total);
    return total > maxFileBytes ? tooLarge() : QString();
}

CallCredentials parse(const QString &path, const QByteArray &contents)
{
    if (contents.isEmpty())
        return failure(path, tr("it is empty"));
    const qsizetype lineEnd = contents.indexOf('\n');
    QByteArray line = lineEnd < 0 ? contents : contents.left(lineEnd);
    if (line.endsWith('\r'))
        line.chop(1);
    if (!line.contains(':'))
        return failure(path, tr("its first line is not user:password"));
    return CallCredentials::signedWith(line);
}

} // namespace

NodeCredentialsFile::Reading NodeCredentialsFile::read(const QString &path)
{
    const QByteArray encodedPath = QFile::encodeName(path);
    const int descriptor = ::open(encodedPath.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return {failure(path, systemReason(errno))};

    QByteArray contents;
    Reading reading;
    const QString reason = readRegularFile(descriptor, contents, reading.ownerUid);
    ::close(descriptor);
    reading.credentials = reason.isEmpty() ? parse(path, contents) : failure(path, reason);
    // The pair is wanted for one header only; this copy of it does not outlive the call.
    contents.fill('\0');
    return reading;
}
