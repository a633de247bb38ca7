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
// The user name, a colon where sizeof counts the name's terminating NUL, the hex password.
constexpr int pairLength = int(sizeof CredentialsFile::userName) + 2 * passwordBytes;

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

// What the path holds if it is a regular file, not a link, of exactly a pair's length, else
// nothing; `opened` describes the file read.
QByteArray pairSizedFileAt(const QByteArray &path, struct stat &opened)
{
    const int descriptor = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return QByteArray();
    QByteArray contents(pairLength, Qt::Uninitialized);
    const bool pairSized = ::fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode)
                           && opened.st_size == pairLength
                           && ::read(descriptor, contents.data(), pairLength) == pairLength;
    ::close(descriptor);
    return pairSized ? contents : QByteArray();
}

bool sameFile(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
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
    struct stat atPath;
    if (::lstat(encodedPath.constData(), &atPath) != 0 && errno == ENOENT)
        return true;
    struct stat opened;
    // The inode check keeps a file swapped in meanwhile from going in the pair's place.
    if (!isPairThisNodeWrites(pairSizedFileAt(encodedPath, opened)) || !sameFile(atPath, opened)) {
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
    struct stat opened;
    return pairSizedFileAt(encodedPath, opened) == writtenPair;
}
