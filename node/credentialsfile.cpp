#include "credentialsfile.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int passwordBytes = 32;
constexpr int pairLength = int(sizeof CredentialsFile::userName) - 1 + 1 + 2 * passwordBytes;

QString randomPassword()
{
    QByteArray bytes(passwordBytes, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(bytes.toHex());
}

bool isPairThisNodeWrites(const QByteArray &contents)
{
    static const QRegularExpression form(
        QStringLiteral("\\A%1:[0-9a-f]{%2}\\z").arg(QLatin1String(CredentialsFile::userName)).arg(2 * passwordBytes));
    return form.match(QString::fromLatin1(contents)).hasMatch();
}

// The whole file, if it is a regular file of exactly a pair's length.
QByteArray pairSizedContents(int descriptor, struct stat &status)
{
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != pairLength)
        return QByteArray();
    QByteArray contents(pairLength, Qt::Uninitialized);
    if (::read(descriptor, contents.data(), pairLength) != pairLength)
        return QByteArray();
    return contents;
}

bool sameFile(const struct stat &status, dev_t device, ino_t inode)
{
    return status.st_dev == device && status.st_ino == inode;
}

} // namespace

CredentialsFile::CredentialsFile(const QString &path)
    : path(path)
    , encodedPath(QFile::encodeName(path))
{
}

CredentialsFile::~CredentialsFile()
{
    if (!writtenPair.isEmpty() && pathHoldsTheWrittenPair())
        ::unlink(encodedPath.constData());
}

bool CredentialsFile::writeFresh(QString &problem)
{
    if (!removeLeftPair(problem))
        return false;
    freshPassword = randomPassword();
    const QByteArray pair = QByteArray(userName) + ':' + freshPassword.toLatin1();
    // Creating anew with O_EXCL never follows a link planted in its place, and gives the
    // file its mode from the start.
    const int descriptor = ::open(encodedPath.constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool complete = descriptor >= 0 && ::write(descriptor, pair.constData(), size_t(pair.size())) == pair.size();
    const int error = errno;
    if (descriptor >= 0)
        complete = ::close(descriptor) == 0 && complete;
    if (complete) {
        writtenPair = pair;
        return true;
    }
    if (descriptor >= 0)
        ::unlink(encodedPath.constData()); // half written, and ours: it was created just now
    problem = QStringLiteral("cannot write the credentials file %1: %2")
        .arg(path, QString::fromLocal8Bit(std::strerror(error)));
    return false;
}

// A pair left by a node that was killed goes first. Anything else at the path belongs to
// someone else and stays as it is, and the node does not start.
bool CredentialsFile::removeLeftPair(QString &problem) const
{
    const int descriptor = ::open(encodedPath.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0 && errno == ENOENT)
        return true;
    struct stat status;
    const bool leftPair = descriptor >= 0 && isPairThisNodeWrites(pairSizedContents(descriptor, status));
    if (descriptor >= 0)
        ::close(descriptor);
    struct stat atPathNow;
    // The inode check keeps a file swapped in meanwhile from going in the pair's place.
    if (!leftPair || ::lstat(encodedPath.constData(), &atPathNow) != 0
        || !sameFile(atPathNow, status.st_dev, status.st_ino)) {
        problem = QStringLiteral("%1 holds something other than a credentials file this node "
                                 "wrote; it is left as it is, choose another path")
                      .arg(path);
        return false;
    }
    if (::unlink(encodedPath.constData()) != 0 && errno != ENOENT) {
        problem = QStringLiteral("cannot replace the credentials file %1: %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

// Someone may have put a file of their own in its place while the node ran; an inode
// number alone would not tell, since a new file may get the one just freed.
bool CredentialsFile::pathHoldsTheWrittenPair() const
{
    const int descriptor = ::open(encodedPath.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    struct stat status;
    const bool ours = pairSizedContents(descriptor, status) == writtenPair;
    ::close(descriptor);
    return ours;
}
