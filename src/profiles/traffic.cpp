/*
 * Turns the engine's status answers into a bounded traffic history and prepares byte counts and
 * curves for display. addStatusReport parses a text and hands its "Stat" object to addSample,
 * which compares the running totals with the newest stored sample. Formatting and smoothing hold
 * no state.
 */
#include "traffic.h"

#include <cmath>

namespace tessaway {

namespace {

// Leaves `value` untouched on failure. A floating-point number such as 5.0 is refused, and an
// unsigned one above INT64_MAX is cut to INT64_MAX.
bool integerMember(const Json &object, const char *name, qint64 *value)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer())
        return false;
    *value = it->is_number_unsigned() ? qint64(std::min<quint64>(it->get<quint64>(), quint64(INT64_MAX)))
                                      : it->get<qint64>();
    return true;
}

// Totals of 0, 5000, 6500 and 200 in turn give 0, 1500 and 0: the first total is no huge jump, and
// a counter that restarts gives no negative amount.
qint64 growth(qint64 previousTotal, qint64 total)
{
    if (previousTotal == 0)
        return 0;
    return total > previousTotal ? total - previousTotal : 0;
}

} // namespace

SampleHistory::SampleHistory(QObject *parent)
    : QObject(parent)
{
    // addSample and latest() call back() unchecked, so the history must hold a sample from the
    // start.
    m_samples.push_back(TrafficSample{QDateTime::currentDateTime()});
}

bool SampleHistory::addSample(const Json &stat)
{
    if (!stat.is_object() || stat.empty())
        return false;
    qint64 sentTotal = 0;
    qint64 receivedTotal = 0;
    if (!integerMember(stat, "bytesSent", &sentTotal) || !integerMember(stat, "bytesReceived", &receivedTotal))
        return false;
    const TrafficSample &last = m_samples.back();
    TrafficSample sample;
    sample.time = QDateTime::currentDateTime();
    sample.bytesSent = growth(last.bytesSentTotal, sentTotal);
    sample.bytesReceived = growth(last.bytesReceivedTotal, receivedTotal);
    sample.bytesSentTotal = sentTotal;
    sample.bytesReceivedTotal = receivedTotal;
    m_samples.push_back(sample);
    if (m_samples.size() > size_t(capacity))
        m_samples.pop_front();
    Q_EMIT changed();
    return true;
}

bool SampleHistory::addStatusReport(const QString &statusText)
{
    // With exceptions off, text that is not JSON gives a discarded value, which fails the object
    // test below.
    const Json report = Json::parse(statusText.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (!report.is_object())
        return false;
    const auto stat = report.find("Stat");
    if (stat == report.end() || !stat->is_object())
        return false;
    return addSample(*stat);
}

qint64 SampleHistory::largestReceived() const
{
    qint64 largest = 0;
    for (const TrafficSample &sample : m_samples)
        largest = std::max(largest, sample.bytesReceived);
    return largest;
}

QString formatBytes(qint64 count)
{
    static const char *const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    if (count <= 0)
        return QStringLiteral("0 B");
    // The largest qint64 is just under 8 EB, so the index stays at 6 or less.
    const int i = int(std::floor(std::log(double(count)) / std::log(1024.0)));
    const double quotient = double(count) / std::pow(1024.0, i);
    return QString::number(quotient, 'f', 2) + QLatin1Char(' ') + QLatin1String(units[i]);
}

std::vector<QPointF> smoothOutline(const std::vector<QPointF> &points, int steps)
{
    const size_t n = points.size();
    if (n < 3 || steps < 1)
        return points;

    // Secant slopes, then tangents limited so that each segment stays monotone.
    std::vector<double> secant(n - 1);
    for (size_t k = 0; k + 1 < n; ++k) {
        const double dx = points[k + 1].x() - points[k].x();
        secant[k] = dx != 0 ? (points[k + 1].y() - points[k].y()) / dx : 0;
    }
    std::vector<double> tangent(n);
    tangent[0] = secant[0];
    tangent[n - 1] = secant[n - 2];
    // Where the slope changes sign or is flat on one side, a zero tangent keeps the peak or dip at
    // the given point.
    for (size_t k = 1; k + 1 < n; ++k)
        tangent[k] = secant[k - 1] * secant[k] <= 0 ? 0 : (secant[k - 1] + secant[k]) / 2;
    for (size_t k = 0; k + 1 < n; ++k) {
        if (secant[k] == 0) {
            tangent[k] = tangent[k + 1] = 0;
            continue;
        }
        const double a = tangent[k] / secant[k];
        const double b = tangent[k + 1] / secant[k];
        const double length = a * a + b * b;
        // Keeps (a, b) within a circle of radius 3, enough for a monotone segment. For (0,0),
        // (1,1), (2,11) the first segment has a = 1 and b = 5.5, so the tangents shrink to about
        // 0.54 and 2.95.
        if (length > 9) {
            const double scale = 3 / std::sqrt(length);
            tangent[k] = scale * a * secant[k];
            tangent[k + 1] = scale * b * secant[k];
        }
    }

    std::vector<QPointF> outline;
    outline.reserve((n - 1) * size_t(steps) + 1);
    for (size_t k = 0; k + 1 < n; ++k) {
        const QPointF p0 = points[k];
        const QPointF p1 = points[k + 1];
        const double h = p1.x() - p0.x();
        // t stops short of 1 because the next segment starts at that point; the last point is
        // added after the loops.
        for (int s = 0; s < steps; ++s) {
            const double t = double(s) / steps;
            const double t2 = t * t;
            const double t3 = t2 * t;
            const double y = (2 * t3 - 3 * t2 + 1) * p0.y() + (t3 - 2 * t2 + t) * h * tangent[k]
                + (-2 * t3 + 3 * t2) * p1.y() + (t3 - t2) * h * tangent[k + 1];
            outline.emplace_back(p0.x() + t * h, y);
        }
    }
    outline.push_back(points.back());
    return outline;
}

} // namespace tessaway
