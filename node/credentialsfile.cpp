#include "credentialsfile.h"

#include <QFile>
#include <QRandomGenerator>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int passwordBytes = 32;

QString randomPassword()
{
    QByteArray bytes(passwordBytes, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

CredentialsFile::CredentialsFile(const QString &path)
    : path(path)
{
}

CredentialsFile::~CredentialsFile()
{
    if (written)
        ::unlink(QFile::encodeName(path).constData());
}

bool CredentialsFile::writeFresh(QString &problem)
{
    freshPassword = randomPassword();
    const QByteArray pair = QByteArray(userName) + ':' + freshPassword.toLatin1();
    const QByteArray encodedPath = QFile::encodeName(path);
    // A file left by a node that was killed goes first; creating anew with O_EXCL never
    // follows a link planted in its place, and gives the file its mode from the start.
    ::unlink(encodedPath.constData());
    const int descriptor = ::open(encodedPath.constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool complete = descriptor >= 0
                    && ::write(descriptor, pair.constData(), size_t(pair.size())) == pair.size();
    const int error = errno;
    if (descriptor >= 0)
        complete = ::close(descriptor) == 0 && complete;
    written = descriptor >= 0;
    if (!complete)
        problem = QStringLiteral("cannot write the credentials file %1: %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(error)));
    return complete;
}
