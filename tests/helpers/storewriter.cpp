// Writes numbered elements into a wallet store one at a time and acknowledges each on
// standard output once writeElement has returned true; the crash test kills it at random.

#include "storeelements.h"
#include "walletdb.h"

#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    if (argc != 3)
        return 2;
    const qint64 first = std::strtoll(argv[2], nullptr, 10);
    WalletDB store;
    if (!store.open(QString::fromLocal8Bit(argv[1])))
        return 1;
    for (qint64 index = first; index < first + 100000; ++index) {
        if (!store.writeElement(elementKey(index), elementValue(index)))
            return 1;
        std::printf("%lld\n", static_cast<long long>(index));
        std::fflush(stdout);
    }
    return 0;
}
