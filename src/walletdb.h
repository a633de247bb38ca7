#ifndef WALLETDB_H
#define WALLETDB_H

#include <QByteArray>
#include <QString>

struct sqlite3;

// Byte-string values under byte-string keys, in the table "main" of an SQLite file.
// Every write commits on its own.
class WalletDB
{
public:
    WalletDB();
    ~WalletDB();
    WalletDB(const WalletDB &) = delete;
    WalletDB &operator=(const WalletDB &) = delete;

    bool open(const QString &walletPath);
    void close();

    bool writeElement(const QByteArray &key, const QByteArray &value);
    bool readElement(const QByteArray &key, QByteArray &value);

private:
    bool holdsForeignTables();

    sqlite3 *db;
};

#endif // WALLETDB_H
