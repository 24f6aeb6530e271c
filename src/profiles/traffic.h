#pragma once

#include "profiles/profile.h"

#include <QDateTime>
#include <QObject>
#include <QPointF>
#include <QString>

#include <deque>
#include <vector>

namespace tessaway {

// One point of a connection's traffic history: the bytes moved since the previous point and
// the engine's running totals at this point.
struct TrafficSample
{
    QDateTime time;
    qint64 bytesSent = 0;
    qint64 bytesReceived = 0;
    qint64 bytesSentTotal = 0;
    qint64 bytesReceivedTotal = 0;

    bool operator==(const TrafficSample &) const = default;
};

// The last two minutes of traffic of the connection a detail screen shows, oldest first: at
// most `capacity` samples, one per status answer. Starts with one all-zero sample made at
// creation and is never empty. changed() follows every change.
class SampleHistory : public QObject
{
    Q_OBJECT

public:
    static constexpr int capacity = 120;

    explicit SampleHistory(QObject *parent = nullptr);

    const std::deque<TrafficSample> &samples() const { return m_samples; }
    const TrafficSample &latest() const { return m_samples.back(); }

    // Adds the sample one "Stat" object of a status report gives. Nothing when `stat` is not
    // an object with integer "bytesSent" and "bytesReceived". The amounts are the growth of
    // the totals since the newest sample: 0 when that sample's total is 0, and 0 when the
    // total fell. The oldest sample goes when there are more than `capacity`.
    // Returns whether a sample was added.
    bool addSample(const Json &stat);
    // One status answer: its "Stat" object goes to addSample; an answer that is not JSON or
    // has no "Stat" object is dropped. Returns whether a sample was added.
    bool addStatusReport(const QString &statusText);

    // The largest received amount in the history.
    qint64 largestReceived() const;

Q_SIGNALS:
    void changed();

private:
    std::deque<TrafficSample> m_samples;
};

// A byte count for people: "0 B" for 0 or less, else the count in the largest unit of 1024
// it reaches (B, KB, ... YB) with two decimals: 1536 gives "1.50 KB", 1048575 "1024.00 KB".
QString formatBytes(qint64 count);

// A smooth outline through `points` (x ascending): a monotone cubic (Fritsch-Carlson), so it
// neither overshoots nor dips below the lower of two neighbouring values, sampled with
// `steps` segments between neighbours. Fewer than three points are returned as they are.
std::vector<QPointF> smoothOutline(const std::vector<QPointF> &points, int steps = 8);

} // namespace tessaway
