#ifndef CREDENTIALSFILE_H
#define CREDENTIALSFILE_H

#include <QString>

// The node's own credentials file, as many nodes keep one: a fresh random pair written at
// every start, readable by this account only, and removed when the node stops.
class CredentialsFile
{
public:
    static constexpr char userName[] = "standin";

    explicit CredentialsFile(const QString &path);
    ~CredentialsFile();
    CredentialsFile(const CredentialsFile &) = delete;
    CredentialsFile &operator=(const CredentialsFile &) = delete;

    // Writes a new pair; false with the system's reason when the file cannot be written.
    bool writeFresh(QString &problem);
    QString password() const { return freshPassword; }

private:
    QString path;
    QString freshPassword;
    bool written = false;
};

#endif // CREDENTIALSFILE_H
