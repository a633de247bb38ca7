#ifndef ONESHOTBODY_H
#define ONESHOTBODY_H

#include <QByteArray>
#include <QIODevice>

#include <cstring>

// The body of a call, readable once. The toolkit sends a request again when a connection
// drops before an answer, or when the answer is not HTTP; for a send that could mean paying
// twice, since the node may have carried out the first. A body that cannot be rewound makes
// such a replay fail with an error instead.
class OneShotBody : public QIODevice
{
public:
    explicit OneShotBody(const QByteArray &body, QObject *parent = nullptr)
        : QIODevice(parent)
        , body(body)
    {
        open(QIODevice::ReadOnly);
    }

    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    qint64 bytesAvailable() const override
    {
        return body.size() - sent + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, qint64(body.size()) - sent);
        std::memcpy(data, body.constData() + sent, size_t(count));
        sent += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray body;
    qint64 sent = 0;
};

#endif // ONESHOTBODY_H
