#ifndef STOREELEMENTS_H
#define STOREELEMENTS_H

#include <QByteArray>

// The numbered elements the crash test's writer stores and the test checks afterwards.
inline QByteArray elementKey(qint64 index)
{
    return "key-" + QByteArray::number(index);
}

inline QByteArray elementValue(qint64 index)
{
    return QByteArray::number(index).repeated(int(1 + index % 97));
}

#endif // STOREELEMENTS_H
