#ifndef CREDENTIALSFILE_H
#define CREDENTIALSFILE_H

#include <QByteArray>
#include <QString>

// The node's own credentials file, as many nodes keep one: a fresh random pair written at
// every start, readable by this account only, and removed when the node stops. Nothing
// else at its path is ever replaced or removed.
class CredentialsFile
{
public:
    static constexpr char userName[] = "standin";

    explicit CredentialsFile(const QString &path);
    ~CredentialsFile();
    CredentialsFile(const CredentialsFile &) = delete;
    CredentialsFile &operator=(const CredentialsFile &) = delete;

    // Writes a new pair; false with the reason when the path holds something this node did
    // not write or the file cannot be written.
    bool writeFresh(QString &problem);
    QString password() const { return freshPassword; }

private:
    bool removeLeftPair(QString &problem) const;
    bool pathHoldsTheWrittenPair() const;

    QString path;
    QByteArray encodedPath;
    QString freshPassword;
    QByteArray writtenPair; // empty until the whole pair is on disk
};

#endif // CREDENTIALSFILE_H
