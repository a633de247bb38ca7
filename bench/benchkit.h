#ifndef BENCHKIT_H
#define BENCHKIT_H

#include <QJsonArray>
#include <QList>
#include <QNetworkRequest>
#include <QString>

#include <functional>

// How much work each row does: full counts for the figures, small ones to keep them building
// and working in the test run.
struct BenchSize
{
    bool quick = false;
    int pick(int full, int small) const { return quick ? small : full; }
};

// One line of the table: a figure of our code and of the plain way, both from this run.
// The ratio is ours over plain.
struct BenchRow
{
    QString measure;
    QString unit;
    double ours;
    double plain;
    QString goal;
    // Ours over plain in each round, where the row ran both in turn: the ratio column then
    // shows their median and the spread column their range.
    QList<double> roundRatios = {};
};

struct MedianPair
{
    double ours;
    double plain;
    QList<double> roundRatios;
};

// The medians of figures taken in turn, round by round, and each round's ratio.
MedianPair paired(const QList<double> &ours, const QList<double> &plain);

double median(QList<double> values);

// Runs ours and the plain way in turn, round after round after one warm-up round each, so
// that both meet the same machine, and gives the median of each.
MedianPair alternate(int rounds, const std::function<double()> &ours,
                     const std::function<double()> &plain);

// Spins the event loop until done() holds; false (and a noted failure) after timeoutMs.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 120000);

// Any failed call or wrong answer fails the whole run, after the table is printed.
void noteFailure(const QString &what);
bool anyFailure();

// Processor time this process has used so far, user and system, in seconds.
double processorSeconds();

// Bytes the heap holds right now.
double heapBytesInUse();

void printTable(const QList<BenchRow> &rows);

// Keeps up to inFlight calls going until `calls` have ended, and gives calls per second.
// startOne begins a call; whoever sees a call end reports it to callEnded.
class CallPump
{
public:
    CallPump(int calls, int inFlight, std::function<void()> startOne);
    void callEnded(bool succeeded);
    double run();

private:
    int calls;
    int inFlight;
    std::function<void()> startOne;
    int started = 0;
    int ended = 0;
};

// The plain way to call the node: the request and body a caller would write by hand.
QNetworkRequest plainNodeRequest(quint16 port);
QByteArray rpcCallBody(const QString &method, const QJsonArray &params = {});

#endif // BENCHKIT_H
